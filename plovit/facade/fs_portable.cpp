// The portable file access: the same checks as the Unix one, made by path
// through Qt. A directory is its path; a name is looked at (links not
// followed) before each step, which leaves a window between look and use
// that descriptors close on Unix.

#include "fs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <plovit/entry_stream.h>

#include <atomic>
#include <cstdio>

namespace PlovitFacade {

namespace {

// Each fetch_add gives its caller a number of its own, so threads making files at once do not draw
// the same name.
std::atomic<unsigned> tempCounter{0};

// In process 812 the first names are .plovit-812-0 and .plovit-812-1. A name may still be taken,
// say by a leftover of an earlier process with the same id, so callers check and draw again.
QString nextTempName() {
    return QStringLiteral(".plovit-%1-%2")
        .arg(QCoreApplication::applicationPid())
        .arg(tempCounter.fetch_add(1));
}

const int attempts = 100;

QString childPath(const Dir &dir, const QString &name) {
    return dir.path + QLatin1Char('/') + name;
}

// No file system takes a longer name; Qt would warn about each look at one.
bool tooLong(const QString &name) {
    // The limit is on encoded bytes, not characters: in UTF-8, 200 letters é make 400 bytes and
    // are too long, while 255 ASCII letters just pass.
    return QFile::encodeName(name).size() > 255;
}

} // namespace

// isDir() follows links, so a link to a directory is accepted here, while openChild refuses one.
bool openDir(const QString &path, Dir *dir) {
    if (!QFileInfo(path).isDir())
        return false;
    dir->fd = -1;
    dir->path = path;
    return true;
}

void closeDir(Dir *) {}

bool duplicateDir(const Dir &dir, Dir *copy) {
    *copy = dir;
    return true;
}

Step openChild(const Dir &parent, const QString &name, Dir *child) {
    if (tooLong(name))
        return Step::Failed;
    const QFileInfo info(childPath(parent, name));
    // The link test comes first because exists() and isDir() look through a link: asked before it,
    // they would open a linked directory and call a broken link missing.
    if (info.isSymLink())
        return Step::Link;
    if (!info.exists())
        return Step::Missing;
    if (!info.isDir())
        return Step::NotADirectory;
    child->fd = -1;
    child->path = info.filePath();
    return Step::Opened;
}

QByteArray dirId(const Dir &dir) {
    return fileId(dir.path);
}

bool openParent(const Dir &dir, const QByteArray &id, Dir *parent) {
    const QString path = QFileInfo(dir.path).absolutePath();
    // The parent is found by cutting the path's text, so its id must match the one expected. At
    // the root absolutePath() gives the root again, which is no parent.
    if (path == dir.path || fileId(path) != id)
        return false;
    parent->fd = -1;
    parent->path = path;
    return true;
}

MadeDir makeChildDir(const Dir &parent, const QString &name, Dir *child) {
    if (tooLong(name))
        return MadeDir::Failed;
    // mkdir() also fails when the name exists, so its result alone decides nothing: openChild then
    // accepts a directory already there as Existed and turns a file or a link into Failed.
    const bool made = QDir(parent.path).mkdir(name);
    if (openChild(parent, name, child) != Step::Opened)
        return MadeDir::Failed;
    return made ? MadeDir::Made : MadeDir::Existed;
}

// What stood at to is moved aside and then to from's name: Qt renames
// nothing over an existing name.
Placed placeChild(const Dir &dir, const QString &from, const QString &to, bool replace) {
    const QString target = childPath(dir, to);
    const QString source = childPath(dir, from);
    const QFileInfo info(target);
    // exists() is false for a broken link though the name is taken, hence the second test.
    if (!info.exists() && !info.isSymLink())
        return QFile::rename(source, target) ? Placed::New : Placed::Failed;
    if (!replace)
        return Placed::Taken;
    // With from .plovit-812-4 and to a.txt, the old a.txt becomes .plovit-812-5, .plovit-812-4
    // becomes a.txt, and .plovit-812-5 becomes .plovit-812-4. After Exchanged the old item
    // therefore stands under from, and the caller has to deal with it.
    for (int i = 0; i < attempts; ++i) {
        const QString aside = childPath(dir, nextTempName());
        if (QFileInfo::exists(aside) || QFileInfo(aside).isSymLink())
            continue;
        if (!QFile::rename(target, aside))
            return Placed::Failed;
        if (!QFile::rename(source, target)) {
            QFile::rename(aside, target);
            return Placed::Failed;
        }
        // Undone in reverse order: the new item must leave target before the old one can return to
        // it.
        if (!QFile::rename(aside, source)) {
            QFile::rename(target, source);
            QFile::rename(aside, target);
            return Placed::Failed;
        }
        return Placed::Exchanged;
    }
    return Placed::Failed;
}

// Qt sets the permissions of every file made here exactly as asked, so a
// mode set later takes no mask either.
int creationMask() {
    return 0;
}

Node nodeOf(const Dir &parent, const QString &name) {
    Node node;
    if (tooLong(name)) {
        node.kind = Node::Failed;
        return node;
    }
    const QFileInfo info(childPath(parent, name));
    if (info.isSymLink()) {
        node.kind = Node::Link;
        // A link is identified by its own absolute path; the canonical path would be that of its
        // target, or empty for a broken link.
        node.id = QFile::encodeName(info.absoluteFilePath());
        return node;
    }
    if (!info.exists())
        return node;
    node.kind = info.isDir() ? Node::Directory : info.isFile() ? Node::File : Node::Other;
    // The same form as fileId gives, so ids from here, fileId and dirId can be compared. An id is
    // a path: an item that is renamed gets another one.
    node.id = QFile::encodeName(info.canonicalFilePath());
    return node;
}

QByteArray fileId(const QString &path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QByteArray() : QFile::encodeName(canonical);
}

QByteArray openedFileId(const QFile &file) {
    return fileId(file.fileName());
}

// Qt tells no limit; this is the smallest a common system sets.
int descriptorLimit() {
    return 256;
}

// The result of close() is lost here; a caller that must know whether the last bytes were written
// calls close() first.
NewFile::~NewFile() {
    close();
}

namespace {

// Mode 0644 gives read and write for the owner and read for group and others. Bits above 0777 have
// no row and are dropped.
QFile::Permissions permissionsOf(int mode) {
    QFile::Permissions permissions;
    const struct {
        int bit;
        QFile::Permissions permission;
    } table[] = {{0400, QFile::ReadOwner | QFile::ReadUser},
                 {0200, QFile::WriteOwner | QFile::WriteUser},
                 {0100, QFile::ExeOwner | QFile::ExeUser},
                 {040, QFile::ReadGroup},
                 {020, QFile::WriteGroup},
                 {010, QFile::ExeGroup},
                 {04, QFile::ReadOther},
                 {02, QFile::WriteOther},
                 {01, QFile::ExeOther}};
    for (const auto &row : table) {
        if (mode & row.bit)
            permissions |= row.permission;
    }
    return permissions;
}

} // namespace

bool NewFile::createNamed(const Dir &dir, const QString &name, int mode) {
    if (tooLong(name))
        return false;
    auto *file = new QFile(childPath(dir, name));
    // NewOnly makes open() fail on an existing name, so nothing already there is truncated.
    if (QFileInfo(file->fileName()).isSymLink() ||
        !file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        delete file;
        return false;
    }
    file->setPermissions(permissionsOf(mode));
    // The object owns the QFile from here on; close() deletes it.
    m_file = file;
    return true;
}

bool NewFile::create(const Dir &dir, int mode, QString *name) {
    for (int i = 0; i < attempts; ++i) {
        const QString candidate = nextTempName();
        auto *file = new QFile(childPath(dir, candidate));
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file->setPermissions(permissionsOf(mode));
            m_file = file;
            *name = candidate;
            return true;
        }
        // A name that exists was taken, and the next number is tried. If nothing stands there, the
        // directory itself refused, and further names would fail alike.
        const bool taken = file->exists();
        delete file;
        if (!taken)
            return false;
    }
    return false;
}

// Like writeAll, flush and setModified, this needs a successful create or createNamed before it
// and no close since: m_file is used without a null check.
bool NewFile::setMode(int mode) {
    return static_cast<QFile *>(m_file)->setPermissions(permissionsOf(mode));
}

bool NewFile::writeAll(const char *bytes, qint64 size) {
    // A short write counts as failure. QFile buffers, so true means only that the bytes were
    // accepted; an error in storing them may first show in flush() or close().
    return static_cast<QFile *>(m_file)->write(bytes, size) == size;
}

void NewFile::preallocate(qint64 size) {
    Q_UNUSED(size);
}

bool NewFile::flush() {
    return static_cast<QFile *>(m_file)->flush();
}

// Buffered bytes written out later may move the time again, so flush() belongs before this call.
bool NewFile::setModified(qint64 seconds) {
    auto *file = static_cast<QFile *>(m_file);
    return file->setFileTime(QDateTime::fromSecsSinceEpoch(seconds),
                             QFileDevice::FileModificationTime);
}

// Qt sets times on open files only and opens no directory by name, but it
// takes a stream the C library opened, which on most systems may be a
// directory; where it may not, the directory keeps its time.
bool setDirModified(const Dir &dir, qint64 seconds) {
    // fopen() would follow a link and the time would land on a directory elsewhere.
    if (QFileInfo(dir.path).isSymLink())
        return false;
    FILE *stream = std::fopen(QFile::encodeName(dir.path).constData(), "r");
    if (!stream)
        return false;
    bool set = false;
    {
        // The inner block ends the QFile before the stream it uses is closed, and DontCloseHandle
        // leaves that closing to fclose below, so it happens once.
        QFile file;
        set = file.open(stream, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) &&
              file.setFileTime(QDateTime::fromSecsSinceEpoch(seconds),
                               QFileDevice::FileModificationTime);
    }
    std::fclose(stream);
    return set;
}

bool NewFile::close() {
    auto *file = static_cast<QFile *>(m_file);
    if (!file)
        return true;
    // Flushed separately because QFile::close() returns nothing; a failed flush must still make
    // the result false.
    const bool flushed = file->flush();
    file->close();
    const bool closed = flushed && file->error() == QFileDevice::NoError;
    delete file;
    // With m_file null a second close(), or the destructor, does nothing and returns true, so only
    // the first call reports a failure.
    m_file = nullptr;
    return closed;
}

bool makeLink(const Dir &dir, const QByteArray &text, QString *name) {
    for (int i = 0; i < attempts; ++i) {
        const QString candidate = nextTempName();
        if (QFileInfo(childPath(dir, candidate)).exists() ||
            QFileInfo(childPath(dir, candidate)).isSymLink())
            continue;
        // The link gets text as its target whether or not that exists. It stands under a temporary
        // name until the caller moves it.
        if (!QFile::link(QFile::decodeName(text), childPath(dir, candidate)))
            return false;
        *name = candidate;
        return true;
    }
    return false;
}

// QFile::rename never replaces: what stands at to goes first.
bool renameChild(const Dir &dir, const QString &from, const QString &to) {
    const QString target = childPath(dir, to);
    const QFileInfo info(target);
    // A broken link also blocks the rename, but only isSymLink() sees it.
    if ((info.exists() || info.isSymLink()) && !QFile::remove(target))
        return false;
    return QFile::rename(childPath(dir, from), target);
}

bool removeChild(const Dir &dir, const QString &name) {
    return QFile::remove(childPath(dir, name));
}

bool removeChildDir(const Dir &dir, const QString &name) {
    return QDir(dir.path).rmdir(name);
}

bool removeChildDirIf(const Dir &dir, const QString &name, const QByteArray &id) {
    const Node node = nodeOf(dir, name);
    // nodeOf follows no link, so a link put in the directory's place has another kind and stays.
    // Removal is tried only once kind and id both match.
    return node.kind == Node::Directory && node.id == id && removeChildDir(dir, name);
}

bool createTempIn(const QString &dirPath, QString *path) {
    for (int i = 0; i < attempts; ++i) {
        QFile file(dirPath + QLatin1Char('/') + nextTempName());
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            *path = file.fileName();
            // The empty file stays behind to hold the name; the QFile closes it on return.
            return true;
        }
        if (!file.exists())
            return false;
    }
    return false;
}

bool replaceFile(const QString &from, const QString &to) {
    if (QFileInfo::exists(to) && !QFile::remove(to))
        return false;
    return QFile::rename(from, to);
}

bool listDirectory(const QString &dirPath, QList<DirItem> *dirs, QList<DirItem> *files, bool hidden,
                   QList<SkippedItem> *skipped) {
    const QDir dir(dirPath);
    // Only a path that is no existing directory gives false. The lists are appended to, not
    // cleared.
    if (!dir.exists())
        return false;
    const QDir::Filters extra = hidden ? QDir::Hidden : QDir::Filters();
    for (const QFileInfo &info :
         dir.entryInfoList(QDir::AllDirs | QDir::NoDotAndDotDot | extra, QDir::NoSort))
        dirs->append(DirItem{info.fileName(), info.isSymLink(), QString()});
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files | extra, QDir::NoSort))
        files->append(DirItem{info.fileName(), info.isSymLink(), QString()});
    // QDir::System alone lists what is neither a directory nor a file: broken
    // links, and special files (through links too).
    if (skipped) {
        for (const QFileInfo &info : dir.entryInfoList(QDir::System | extra, QDir::NoSort))
            skipped->append(
                SkippedItem{info.fileName(), info.isSymLink() && !info.exists(), QString()});
    }
    return true;
}

SourceDirectory::~SourceDirectory() = default;

SourceFile::SourceFile(const QString &path) : m_path(path) {}

SourceFile::~SourceFile() {
    close();
}

bool SourceFile::inspect(bool open) {
    if (open)
        return this->open();
    const QFileInfo info(m_path);
    m_size = info.size();
    return info.exists() && !info.isDir();
}

// QFile opens by path alone.
bool SourceFile::openIn(SourceDirectory *) {
    return open();
}

bool SourceFile::open() {
    m_file.reset(new QFile(m_path));
    m_size = m_file->size();
    return m_file->open(QIODevice::ReadOnly);
}

void SourceFile::stamp(PlovitNewInfo *info) const {
    // The whole of info is replaced, so its name is saved first; other fields set before the call
    // are lost.
    const QString name = info->name;
    *info = PlovitNewInfo(name, m_path);
    info->setFilePermissions(m_path);
}

qint64 SourceFile::read(char *buffer, qint64 size) {
    // After close() a read opens the file again at its beginning with m_position 0, so a caller
    // that wants to go on from where it was must note the offset first and seek.
    if (!isOpen() && !openDescriptor())
        return -1;
    const qint64 count = m_file->read(buffer, size);
    if (count > 0)
        m_position += count;
    return count;
}

bool SourceFile::seek(qint64 offset) {
    return m_file->seek(offset);
}

void SourceFile::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The QFile is closed but kept, and openDescriptor opens the same object again.
    if (m_file)
        m_file->close();
}

bool SourceFile::isOpen() const {
    return m_file && m_file->isOpen();
}

bool SourceFile::openDescriptor() {
    m_position = 0;
    if (!m_file)
        m_file.reset(new QFile(m_path));
    m_file->setFileName(m_path);
    return m_file->open(QIODevice::ReadOnly);
}

qint64 sizeOfFile(const QString &path) {
    // A missing file gives 0 as well, so 0 does not prove that an empty file exists.
    return QFileInfo(path).size();
}

// Qt reads the time zone anew for each conversion.
void followTimeZone() {}

} // namespace PlovitFacade
