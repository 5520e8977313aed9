#include "fs.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
#include <QTextCodec>
#endif

#include <algorithm>
#include <atomic>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <plovit/engine/zip_attributes.h>
#include <plovit/entry_stream.h>

namespace PlovitFacade {

namespace {

// Whether the local 8-bit encoding takes ASCII as it is: always in Qt 6,
// which reads it as UTF-8 on Unix; in Qt 5 for UTF-8 and Latin-1.
bool localTakesAscii() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return true;
#else
    const int mib = QTextCodec::codecForLocale()->mibEnum();
    return mib == 106 || mib == 4;
#endif
}

bool isAsciiText(const QString &text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

// A name as the system takes it. Paths are mostly ASCII, which is its own
// encoding: taken as Latin-1, without the local encoder's set-up.
QByteArray nativeName(const QString &name) {
    if (isAsciiText(name) && localTakesAscii())
        return name.toLatin1();
    return QFile::encodeName(name);
}

std::atomic<unsigned> tempCounter{0};

// A name no one else uses by chance: hidden, short enough beside any name,
// and tried again under the next number when it is taken.
QByteArray nextTempName() {
    return ".plovit-" + QByteArray::number(qint64(getpid())) + "-" +
           QByteArray::number(tempCounter.fetch_add(1));
}

const int attempts = 100;

QByteArray id(const struct stat &st) {
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
}

} // namespace

bool openDir(const QString &path, Dir *dir) {
    int fd;
    do
        fd = ::open(nativeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    dir->fd = fd;
    dir->path = path;
    return true;
}

void closeDir(Dir *dir) {
    if (dir->fd >= 0)
        ::close(dir->fd);
    dir->fd = -1;
}

bool duplicateDir(const Dir &dir, Dir *copy) {
    const int fd = fcntl(dir.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    copy->fd = fd;
    copy->path = dir.path;
    return true;
}

Step openChild(const Dir &parent, const QString &name, Dir *child) {
    const QByteArray native = nativeName(name);
    int fd;
    do
        fd = openat(parent.fd, native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        child->fd = fd;
        child->path = parent.path + QLatin1Char('/') + name;
        return Step::Opened;
    }
    if (errno == ENOENT)
        return Step::Missing;
    if (errno == EMFILE || errno == ENFILE)
        return Step::NoDescriptor;
    if (errno != ELOOP && errno != ENOTDIR)
        return Step::Failed;
    // Both errors may mean either: the status says which.
    struct stat st;
    if (fstatat(parent.fd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Step::Failed;
    return S_ISLNK(st.st_mode) ? Step::Link : Step::NotADirectory;
}

QByteArray dirId(const Dir &dir) {
    struct stat st;
    if (dir.fd < 0 || fstat(dir.fd, &st) != 0)
        return QByteArray();
    return id(st);
}

bool openParent(const Dir &dir, const QByteArray &parentId, Dir *parent) {
    int fd;
    do
        fd = openat(dir.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    Dir opened;
    opened.fd = fd;
    if (dirId(opened) != parentId) {
        ::close(fd);
        return false;
    }
    const int slash = dir.path.lastIndexOf(QLatin1Char('/'));
    opened.path = slash > 0 ? dir.path.left(slash) : QStringLiteral("/");
    *parent = opened;
    return true;
}

// The directory is opened by the name just made; whatever stands there by
// then must be a directory (no link is followed) of our own.
MadeDir makeChildDir(const Dir &parent, const QString &name, Dir *child) {
    const QByteArray native = nativeName(name);
    bool made = mkdirat(parent.fd, native.constData(), 0777) == 0;
    if (!made && errno != EEXIST)
        return MadeDir::Failed;
    if (openChild(parent, name, child) != Step::Opened)
        return MadeDir::Failed;
    struct stat st;
    if (made && (fstat(child->fd, &st) != 0 || st.st_uid != geteuid())) {
        closeDir(child);
        return MadeDir::Failed;
    }
    return made ? MadeDir::Made : MadeDir::Existed;
}

namespace {

int renameFlags(const Dir &dir, const QByteArray &from, const QByteArray &to, unsigned flags) {
    return renameat2(dir.fd, from.constData(), dir.fd, to.constData(), flags);
}

// For file systems without renameat2's flags: what stands at to is moved
// aside and then to from's name, leaving a moment in which to is missing.
Placed placeBySteps(const Dir &dir, const QByteArray &from, const QByteArray &to, bool replace) {
    struct stat st;
    if (fstatat(dir.fd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return Placed::Failed;
        return renameat(dir.fd, from.constData(), dir.fd, to.constData()) == 0 ? Placed::New
                                                                               : Placed::Failed;
    }
    if (!replace)
        return Placed::Taken;
    for (int i = 0; i < attempts; ++i) {
        const QByteArray aside = nextTempName();
        if (fstatat(dir.fd, aside.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        if (renameat(dir.fd, to.constData(), dir.fd, aside.constData()) != 0)
            return Placed::Failed;
        if (renameat(dir.fd, from.constData(), dir.fd, to.constData()) != 0) {
            renameat(dir.fd, aside.constData(), dir.fd, to.constData());
            return Placed::Failed;
        }
        if (renameat(dir.fd, aside.constData(), dir.fd, from.constData()) != 0) {
            // The old file cannot take from's name: put everything back.
            renameat(dir.fd, to.constData(), dir.fd, from.constData());
            renameat(dir.fd, aside.constData(), dir.fd, to.constData());
            return Placed::Failed;
        }
        return Placed::Exchanged;
    }
    return Placed::Failed;
}

} // namespace

Placed placeChild(const Dir &dir, const QString &from, const QString &to, bool replace) {
    const QByteArray nativeFrom = nativeName(from);
    const QByteArray nativeTo = nativeName(to);
    if (renameFlags(dir, nativeFrom, nativeTo, RENAME_NOREPLACE) == 0)
        return Placed::New;
    if (errno == EINVAL || errno == ENOSYS)
        return placeBySteps(dir, nativeFrom, nativeTo, replace);
    if (errno != EEXIST)
        return Placed::Failed;
    if (!replace)
        return Placed::Taken;
    if (renameFlags(dir, nativeFrom, nativeTo, RENAME_EXCHANGE) == 0)
        return Placed::Exchanged;
    if (errno == EINVAL || errno == ENOSYS)
        return placeBySteps(dir, nativeFrom, nativeTo, replace);
    return Placed::Failed;
}

// Read from the kernel's status of the process where it tells (Linux): the
// only other way, setting a mask and putting it back, would change it for a
// moment under every other thread.
int creationMask() {
    FILE *status = fopen("/proc/self/status", "re");
    if (status) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, status))
            found = sscanf(line, "Umask: %o", &mask) == 1;
        fclose(status);
        if (found)
            return int(mask & 0777);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return int(mask);
}

Node nodeOf(const Dir &parent, const QString &name) {
    Node node;
    struct stat st;
    if (fstatat(parent.fd, nativeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        node.kind = errno == ENOENT ? Node::Missing : Node::Failed;
        return node;
    }
    node.id = id(st);
    if (S_ISREG(st.st_mode))
        node.kind = Node::File;
    else if (S_ISDIR(st.st_mode))
        node.kind = Node::Directory;
    else if (S_ISLNK(st.st_mode))
        node.kind = Node::Link;
    else
        node.kind = Node::Other;
    return node;
}

QByteArray fileId(const QString &path) {
    struct stat st;
    if (stat(nativeName(path).constData(), &st) != 0)
        return QByteArray();
    return id(st);
}

QByteArray openedFileId(const QFile &file) {
    struct stat st;
    if (file.handle() < 0 || fstat(file.handle(), &st) != 0)
        return QByteArray();
    return id(st);
}

int descriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 16;
    return int(std::min<rlim_t>(limit.rlim_cur, 1 << 16));
}

NewFile::~NewFile() {
    close();
}

bool NewFile::create(const Dir &dir, int mode, QString *name) {
    for (int i = 0; i < attempts; ++i) {
        const QByteArray candidate = nextTempName();
        do
            m_fd = openat(dir.fd, candidate.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        while (m_fd < 0 && errno == EINTR);
        if (m_fd >= 0) {
            *name = QString::fromLatin1(candidate);
            return true;
        }
        m_lackedDescriptor = errno == EMFILE || errno == ENFILE;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool NewFile::createNamed(const Dir &dir, const QString &name, int mode) {
    const QByteArray native = nativeName(name);
    do
        m_fd = openat(dir.fd, native.constData(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    while (m_fd < 0 && errno == EINTR);
    m_lackedDescriptor = m_fd < 0 && (errno == EMFILE || errno == ENFILE);
    return m_fd >= 0;
}

bool NewFile::writeAll(const char *bytes, qint64 size) {
    while (size > 0) {
        const ssize_t count = ::write(m_fd, bytes, size_t(size));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes += count;
        size -= count;
    }
    return true;
}

void NewFile::preallocate(qint64 size) {
#ifdef FALLOC_FL_KEEP_SIZE
    // A file system that cannot preallocate simply allocates as it writes.
    if (size > 0)
        (void)fallocate(m_fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
#else
    Q_UNUSED(size);
#endif
}

bool NewFile::setMode(int mode) {
    return fchmod(m_fd, mode_t(mode)) == 0;
}

namespace {

// The access time stays; only the modification time is set.
bool setModifiedOf(int fd, qint64 seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = 0;
    return futimens(fd, times) == 0;
}

} // namespace

bool NewFile::flush() {
    // Written with plain system calls: nothing is held back.
    return true;
}

bool NewFile::setModified(qint64 seconds) {
    return setModifiedOf(m_fd, seconds);
}

bool setDirModified(const Dir &dir, qint64 seconds) {
    return dir.fd >= 0 && setModifiedOf(dir.fd, seconds);
}

bool NewFile::close() {
    if (m_fd < 0)
        return true;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    return closed;
}

bool makeLink(const Dir &dir, const QByteArray &text, QString *name) {
    for (int i = 0; i < attempts; ++i) {
        const QByteArray candidate = nextTempName();
        if (symlinkat(text.constData(), dir.fd, candidate.constData()) == 0) {
            *name = QString::fromLatin1(candidate);
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool renameChild(const Dir &dir, const QString &from, const QString &to) {
    return renameat(dir.fd, nativeName(from).constData(), dir.fd, nativeName(to).constData()) == 0;
}

bool removeChild(const Dir &dir, const QString &name) {
    return unlinkat(dir.fd, nativeName(name).constData(), 0) == 0;
}

bool removeChildDir(const Dir &dir, const QString &name) {
    return unlinkat(dir.fd, nativeName(name).constData(), AT_REMOVEDIR) == 0;
}

bool removeChildDirIf(const Dir &dir, const QString &name, const QByteArray &expected) {
    const Node node = nodeOf(dir, name);
    return node.kind == Node::Directory && node.id == expected && removeChildDir(dir, name);
}

bool createTempIn(const QString &dirPath, QString *path) {
    for (int i = 0; i < attempts; ++i) {
        const QString candidate = dirPath + QLatin1Char('/') + QString::fromLatin1(nextTempName());
        int fd;
        do
            fd = ::open(nativeName(candidate).constData(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            ::close(fd);
            *path = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool replaceFile(const QString &from, const QString &to) {
    return ::rename(nativeName(from).constData(), nativeName(to).constData()) == 0;
}

namespace {

// QDir's listing with QDir::NoSort takes the QDir's own sorting, by name
// ignoring case; ties keep the system's order.
template <typename Item> void sortAsQDir(QList<Item> *items) {
    for (Item &item : *items)
        item.sortKey = item.name.toLower();
    std::stable_sort(items->begin(), items->end(),
                     [](const Item &a, const Item &b) { return a.sortKey.compare(b.sortKey) < 0; });
}

// What a name read from a directory is once links are followed; Gone: it
// went away while the directory was read.
enum class ItemKind { Directory, File, BrokenLink, Other, Gone };

// Only a link, or a name on a file system that keeps no types in its
// directories, costs a status call.
ItemKind kindOf(const QByteArray &nativeDir, const struct dirent *item, bool *isLink) {
    *isLink = item->d_type == DT_LNK;
    if (item->d_type == DT_DIR)
        return ItemKind::Directory;
    if (item->d_type == DT_REG)
        return ItemKind::File;
    if (!*isLink && item->d_type != DT_UNKNOWN)
        return ItemKind::Other;
    const QByteArray path = nativeDir + '/' + item->d_name;
    struct stat st;
    if (!*isLink) {
        if (lstat(path.constData(), &st) != 0)
            return ItemKind::Gone;
        *isLink = S_ISLNK(st.st_mode);
    }
    if (*isLink && stat(path.constData(), &st) != 0)
        return ItemKind::BrokenLink;
    if (S_ISDIR(st.st_mode))
        return ItemKind::Directory;
    return S_ISREG(st.st_mode) ? ItemKind::File : ItemKind::Other;
}

// The name of a directory item: most are ASCII, read as Latin-1 without the
// local decoder's set-up, which costs more than the name.
QString decodedName(const char *name) {
    size_t length = 0;
    bool ascii = true;
    for (; name[length] != '\0'; ++length)
        ascii = ascii && static_cast<unsigned char>(name[length]) < 0x80;
    if (ascii && localTakesAscii())
        return QString::fromLatin1(name, int(length));
    return QFile::decodeName(name);
}

} // namespace

bool listDirectory(const QString &dirPath, QList<DirItem> *dirs, QList<DirItem> *files, bool hidden,
                   QList<SkippedItem> *skipped) {
    const QByteArray nativeDir = nativeName(dirPath);
    DIR *dir = opendir(nativeDir.constData());
    if (dir == nullptr)
        return QFileInfo(dirPath).isDir(); // a directory we may not read lists nothing
    while (const struct dirent *item = readdir(dir)) {
        if (item->d_name[0] == '.' &&
            (!hidden || qstrcmp(item->d_name, ".") == 0 || qstrcmp(item->d_name, "..") == 0))
            continue; // hidden unless asked for, and "." and ".." always
        bool isLink = false;
        const ItemKind kind = kindOf(nativeDir, item, &isLink);
        if (kind == ItemKind::Directory || kind == ItemKind::File)
            (kind == ItemKind::Directory ? dirs : files)
                ->append(DirItem{decodedName(item->d_name), isLink, QString()});
        else if (skipped && kind != ItemKind::Gone)
            skipped->append(
                SkippedItem{decodedName(item->d_name), kind == ItemKind::BrokenLink, QString()});
    }
    closedir(dir);
    sortAsQDir(dirs);
    sortAsQDir(files);
    if (skipped)
        sortAsQDir(skipped);
    return true;
}

namespace {

// Local wall-clock time and Unix mode, as PlovitNewInfo(name, file) and
// setFilePermissions(file) take them, from a stat of the open file. The time
// is held at its fixed offset from UTC: its fields are the DOS time and its
// instant the extended one, and a local QDateTime costs a time-zone lookup each.
bool stampFromStatus(qint64 modified, quint32 mode, PlovitNewInfo *info) {
    const time_t seconds = time_t(modified);
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return false;
    info->dateTime = QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                               QTime(local.tm_hour, local.tm_min, local.tm_sec), Qt::OffsetFromUTC,
                               int(local.tm_gmtoff));
    // As setFilePermissions takes them: type, then owner, group and other bits.
    const quint32 type = S_ISDIR(mode) ? ZATTR_DIRECTORY : ZATTR_REGULAR;
    info->externalAttr = zattr_from_unix_mode(type | (mode & ZATTR_PERMISSIONS));
    return true;
}

} // namespace

SourceDirectory::~SourceDirectory() {
    if (m_fd >= 0)
        ::close(m_fd);
}

SourceFile::SourceFile(const QString &path) : m_path(path) {}

SourceFile::~SourceFile() {
    close();
}

namespace {

// The fields a source file keeps of its status; false for a directory.
bool takeStatus(const struct stat &st, qint64 *size, qint64 *modified, quint32 *mode) {
    *size = qint64(st.st_size);
    *modified = qint64(st.st_mtime);
    *mode = quint32(st.st_mode);
    return !S_ISDIR(st.st_mode);
}

} // namespace

bool SourceFile::inspect(bool open) {
    if (open)
        return this->open();
    struct stat st;
    return ::stat(nativeName(m_path).constData(), &st) == 0 &&
           takeStatus(st, &m_size, &m_modified, &m_mode);
}

bool SourceFile::open() {
    struct stat st;
    return openDescriptor() && fstat(m_fd, &st) == 0 &&
           takeStatus(st, &m_size, &m_modified, &m_mode);
}

// Files come a directory at a time, so one held directory spares every open
// the walk down its path. It is held by O_PATH, which asks nothing of the
// directory itself: the file opens, or fails to, as by its path. The path is
// cut at its last slash where its bytes hold '/' for nothing else.
bool SourceFile::openIn(SourceDirectory *directory) {
#ifdef O_PATH
    if (!localTakesAscii())
        return open();
    const QByteArray native = nativeName(m_path);
    const int slash = int(native.lastIndexOf('/'));
    if (slash <= 0 || slash + 1 == int(native.size()))
        return open();
    const bool held = directory->m_fd >= 0 && int(directory->m_path.size()) == slash &&
                      memcmp(directory->m_path.constData(), native.constData(), size_t(slash)) == 0;
    if (!held) {
        if (directory->m_fd >= 0)
            ::close(directory->m_fd);
        directory->m_path = native.left(slash);
        do
            directory->m_fd =
                ::open(directory->m_path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (directory->m_fd < 0 && errno == EINTR);
        if (directory->m_fd < 0)
            return false;
    }
    m_position = 0;
    do
        m_fd = ::openat(directory->m_fd, native.constData() + slash + 1, O_RDONLY | O_CLOEXEC);
    while (m_fd < 0 && errno == EINTR);
    struct stat st;
    return m_fd >= 0 && fstat(m_fd, &st) == 0 && takeStatus(st, &m_size, &m_modified, &m_mode);
#else
    (void)directory;
    return open();
#endif
}

void SourceFile::stamp(PlovitNewInfo *info) const {
    if (stampFromStatus(m_modified, m_mode, info))
        return;
    const QString name = info->name;
    *info = PlovitNewInfo(name, m_path);
    info->setFilePermissions(m_path);
}

qint64 SourceFile::read(char *buffer, qint64 size) {
    if (!isOpen() && !openDescriptor())
        return -1;
    ssize_t count;
    do
        count = ::read(m_fd, buffer, size_t(size));
    while (count < 0 && errno == EINTR);
    if (count > 0)
        m_position += count;
    return count;
}

bool SourceFile::seek(qint64 offset) {
    return ::lseek(m_fd, off_t(offset), SEEK_SET) == off_t(offset);
}

void SourceFile::close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool SourceFile::isOpen() const {
    return m_fd >= 0;
}

bool SourceFile::openDescriptor() {
    m_position = 0;
    const QByteArray name = nativeName(m_path);
    do
        m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    while (m_fd < 0 && errno == EINTR);
    return m_fd >= 0;
}

qint64 sizeOfFile(const QString &path) {
    struct stat st;
    if (stat(nativeName(path).constData(), &st) != 0)
        return 0;
    return qint64(st.st_size);
}

void followTimeZone() {
    tzset();
}

} // namespace PlovitFacade
