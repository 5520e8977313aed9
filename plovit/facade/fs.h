#ifndef PLOVIT_FACADE_FS_H
#define PLOVIT_FACADE_FS_H

// The facade's file-system access, for compression and extraction, one
// implementation per platform: fs_unix.cpp works on descriptors and never
// follows a link below the directory it starts from; fs_portable.cpp does
// the same checks by path through Qt, for systems without those calls. Only
// these three files branch on the platform. Nothing here is exported from
// the library.

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>
#include <utility>

// Which implementation is built: the portable one reaches files through Qt
// alone, as systems without the Unix calls do.
#if defined(Q_OS_UNIX) && !defined(PLOVIT_PORTABLE_FS)
#define PLOVIT_UNIX_FILES 1
#else
#define PLOVIT_UNIX_FILES 0
#endif

struct PlovitNewInfo;
class QFile;

namespace PlovitFacade {

// A directory opened for creating, renaming and removing its own children.
struct Dir {
    int fd = -1;
    QString path; // absolute, clean; for the portable implementation and messages
};

// What a name in a directory is, links not followed; id tells two names of
// one file apart from two files.
struct Node {
    enum Kind { Missing, File, Directory, Link, Other, Failed };
    Kind kind = Missing;
    QByteArray id;
};

// Opens the directory at an absolute path, following links on the way: the
// caller chose it.
bool openDir(const QString &path, Dir *dir);
void closeDir(Dir *dir);
// A second handle on the same directory, closed on its own.
bool duplicateDir(const Dir &dir, Dir *copy);

// NoDescriptor: the process has no file descriptor left.
enum class Step { Opened, Missing, NotADirectory, Link, NoDescriptor, Failed };
// Opens child name of parent as a directory, refusing a link.
Step openChild(const Dir &parent, const QString &name, Dir *child);
// The identity of an open directory, as Node::id gives it; empty when unknown.
QByteArray dirId(const Dir &dir);
// Opens the directory above dir, which must still be the one of identity id:
// a directory moved elsewhere meanwhile is not followed there.
bool openParent(const Dir &dir, const QByteArray &id, Dir *parent);

// Made: the call made the directory, and it is one of the effective user's;
// Existed: a directory stood there already (another process may have made
// it a moment ago). Anything else, a link included, fails.
enum class MadeDir { Made, Existed, Failed };
// Makes child name of parent as a directory (mode 0777 less the umask) and
// opens it at once, never through a link.
MadeDir makeChildDir(const Dir &parent, const QString &name, Dir *child);

// How placeChild left the names. New: nothing stood at to, and from is there
// now. Exchanged: what stood at to now stands at from, so that it can be put
// back. Taken: something stands at to and replacing was not asked for.
enum class Placed { New, Exchanged, Taken, Failed };
// Moves from to to within dir, keeping whatever stood at to recoverable.
Placed placeChild(const Dir &dir, const QString &from, const QString &to, bool replace);
// The process's file-mode creation mask, read without changing it.
int creationMask();
Node nodeOf(const Dir &parent, const QString &name);
// The identity of the file at path, links followed; empty when there is none.
QByteArray fileId(const QString &path);
// The identity of the file an open QFile reads, as fileId() gives it.
QByteArray openedFileId(const QFile &file);
// How many descriptors the process may hold at once, for bounding how many
// files a call keeps open.
int descriptorLimit();

// A new file written from the start, created exclusively under a name of its
// own choosing in dir, with mode (less the umask).
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;
    // An open file moves to the thread that writes it.
    NewFile(NewFile &&other) noexcept { swap(other); }
    NewFile &operator=(NewFile &&other) noexcept {
        if (this != &other) {
            close();
            swap(other);
        }
        return *this;
    }

    bool create(const Dir &dir, int mode, QString *name);
    // Creates the file name in dir exclusively, never through a link.
    bool createNamed(const Dir &dir, const QString &name, int mode);
    bool writeAll(const char *bytes, qint64 size);
    // Asks the file system for room for size bytes ahead of the writes, which
    // then need not allocate it piece by piece; the file's size stays as
    // written. Nothing happens where the system has no such call.
    void preallocate(qint64 size);
    // Sets the permission bits exactly as given (no umask applied).
    bool setMode(int mode);
    // False when the bytes written so far cannot reach the file; before
    // setModified, whose time a later write would change again.
    bool flush();
    // Seconds since the epoch, as the modification time.
    bool setModified(qint64 seconds);
    // False when the last bytes could not be written.
    bool close();
    // Whether the last create failed for want of a file descriptor.
    bool lackedDescriptor() const { return m_lackedDescriptor; }

private:
    void swap(NewFile &other) noexcept {
        std::swap(m_fd, other.m_fd);
        std::swap(m_file, other.m_file);
        std::swap(m_lackedDescriptor, other.m_lackedDescriptor);
    }

    // Each implementation uses one of the two.
    [[maybe_unused]] int m_fd = -1;
    [[maybe_unused]] void *m_file = nullptr; // the portable implementation's QFile
    bool m_lackedDescriptor = false;
};

// Gives the directory (opened, so never reached through a link) the
// modification time, in seconds since the epoch. The portable implementation
// returns false where the C library opens no directory.
bool setDirModified(const Dir &dir, qint64 seconds);

// A link holding text, made under a name of its own choosing in dir.
bool makeLink(const Dir &dir, const QByteArray &text, QString *name);
// Renames from to to within dir, replacing a file or link at to.
bool renameChild(const Dir &dir, const QString &from, const QString &to);
bool removeChild(const Dir &dir, const QString &name);
bool removeChildDir(const Dir &dir, const QString &name);
// Removes the empty directory name of dir when it is still the one of identity id.
bool removeChildDirIf(const Dir &dir, const QString &name, const QByteArray &id);

// One name found in a directory by listDirectory.
struct DirItem {
    QString name;
    bool isLink;
    QString sortKey; // the name in lower case
};

// A name listDirectory passes over: a link that leads nowhere, or what is
// neither a directory nor a file once links are followed (a FIFO, a socket,
// a device).
struct SkippedItem {
    QString name;
    bool brokenLink;
    QString sortKey; // the name in lower case
};

// The subdirectories and the files of dirPath, as entryInfoList lists them
// with QDir::AllDirs | QDir::NoDotAndDotDot and with QDir::Files: no hidden
// names (unless hidden), nothing that is neither a directory nor a file once
// links are followed, sorted by name ignoring case. False where dirPath is no
// directory. On Unix the directory is read once with readdir, whose entry
// types spare a status call for every name that is no link. With skipped,
// the names passed over (hidden ones only with hidden) go there, sorted
// alike; without it, finding them costs nothing.
bool listDirectory(const QString &dirPath, QList<DirItem> *dirs, QList<DirItem> *files, bool hidden,
                   QList<SkippedItem> *skipped = nullptr);

// A source file for compression. On Unix it is reached with the plain system
// calls: QFile adds status calls, an extra read and a copy through its buffer
// to each file, which for a tree of small files costs as much as compressing
// them. A file to be read in blocks is inspected first and opened by the
// first block's read, so that only files being read hold a descriptor; reads
// at an offset may come from several threads and take turns.
// The directory a one-thread call's files are opened in, held while they
// come from it: each open then resolves the file's name alone, not its
// whole path. Closed when the call is done with it.
class SourceDirectory {
public:
    SourceDirectory() = default;
    ~SourceDirectory();
    SourceDirectory(const SourceDirectory &) = delete;
    SourceDirectory &operator=(const SourceDirectory &) = delete;

private:
    friend class SourceFile;
    QByteArray m_path; // as the system takes it
    [[maybe_unused]] int m_fd = -1;
};

class SourceFile {
public:
    explicit SourceFile(const QString &path);
    ~SourceFile();
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // Finds the size and stamp of an existing file that is not a directory;
    // with open, through the descriptor its reads then use.
    bool inspect(bool open);
    // Opens an existing file that is not a directory (QFile refuses one too)
    // and takes its size and stamp.
    bool open();
    // As open, the file's name taken in directory where that holds the
    // file's directory (which it then holds), else by its whole path.
    bool openIn(SourceDirectory *directory);
    // Fills in an entry's time and attributes from the inspected or open file.
    void stamp(PlovitNewInfo *info) const;
    qint64 size() const { return m_size; }
    // Bytes read from where the last read ended, 0 at the end, -1 on an error.
    qint64 read(char *buffer, qint64 size);

    enum Outcome { Whole, Ended, Failed };
    // Reads exactly length bytes at offset. A file read in order from its
    // start is never sought, as a single read of it would not be.
    Outcome readAt(qint64 offset, char *buffer, qint64 length);
    void close();

private:
    bool isOpen() const;
    bool openDescriptor();
    bool seek(qint64 offset);

    QString m_path;
    std::mutex m_mutex;
    qint64 m_position = 0;
    qint64 m_size = 0;
    // Each implementation uses its own: a descriptor and the modification
    // time and mode of its status, or a QFile.
    [[maybe_unused]] int m_fd = -1;
    [[maybe_unused]] qint64 m_modified = 0;
    [[maybe_unused]] quint32 m_mode = 0;
    std::unique_ptr<QFile> m_file;
};

// The size of the file at path, for the progress totals; 0 when it cannot be
// found (its entry then fails or brings its own size when opened).
qint64 sizeOfFile(const QString &path);

// Makes the entries' local times follow the time zone as it is now.
void followTimeZone();

// Forgets a directory's path where its descriptor is all a step needs, so
// that paths kept along a deep tree do not grow with the square of its depth.
inline void dropPath(Dir *dir) {
#if PLOVIT_UNIX_FILES
    dir->path = QString();
#else
    Q_UNUSED(dir);
#endif
}

// Creates a new empty file of a name of its own choosing in the directory at
// dirPath, exclusively (mode 0666 less the umask), and closes it again.
bool createTempIn(const QString &dirPath, QString *path);
// Moves the file from onto to, replacing the file there.
bool replaceFile(const QString &from, const QString &to);

} // namespace PlovitFacade

#endif
