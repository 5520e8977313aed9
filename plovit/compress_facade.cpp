#include "compress_facade.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTextCodec>

#include <memory>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <time.h>
#endif

#include <plovit/archive.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

namespace {

// Data moves through a buffer of this size; a call per byte costs many times
// more for the same bytes.
const qint64 copyBlockSize = 64 * 1024;

bool isWritingMode(Plovit::Mode mode) {
    return mode == Plovit::mdCreate || mode == Plovit::mdAppend || mode == Plovit::mdAdd;
}

bool isDirectoryName(const QString &name) {
    return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
}

// Directories are reported with a trailing "/", as the archive names them.
QString directoryResult(const QString &path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return clean.endsWith(QLatin1Char('/')) ? clean : clean + QLatin1Char('/');
}

// True when path resolves to the walk's base or to a directory between the
// base and path; descending into it again would never end.
bool isOnWalkPath(const QString &baseDir, const QString &path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    const QString base = QDir::cleanPath(QDir(baseDir).absolutePath());
    QString ancestor = QDir::cleanPath(path);
    while (ancestor != base) {
        const QString parent = QFileInfo(ancestor).absolutePath();
        if (parent == ancestor)
            return false; // reached the root without meeting the base
        ancestor = parent;
        if (QFileInfo(ancestor).canonicalFilePath() == canonical)
            return true;
    }
    return false;
}

// archiveCanonical is the archive's canonical path, found once per directory.
bool isArchiveItself(const QFileInfo &file, const QString &archiveName,
                     const QString &archiveCanonical) {
    if (file.absoluteFilePath() == archiveName)
        return true;
    // The tree may be reached through a link while the archive is named directly.
    if (archiveCanonical.isEmpty())
        return false;
    // Resolving a path costs a system call per component, so it is done only
    // for a file that can resolve to the archive: a link, or a file of the
    // archive's own name (compared loosely, for file systems that ignore case).
    if (!file.isSymLink() &&
        file.fileName().compare(QFileInfo(archiveCanonical).fileName(), Qt::CaseInsensitive) != 0)
        return false;
    const QString canonical = file.canonicalFilePath();
    return !canonical.isEmpty() && canonical == archiveCanonical;
}

// The modification time and mode that PlovitNewInfo(name, file) and
// setFilePermissions(file) take from the file, here from one fstat of the
// open file instead of two lookups of its path. The time is the local wall
// clock, which is all the entry stream reads of it (the DOS time); held as
// UTC it needs no time-zone conversion, which costs a system call each.
// False where there is no fstat, and the caller asks the path.
bool stampFromOpenFile(QFile &source, PlovitNewInfo *info) {
#ifdef Q_OS_UNIX
    struct stat st;
    if (source.handle() < 0 || fstat(source.handle(), &st) != 0)
        return false;
    const time_t seconds = st.st_mtime;
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return false;
    info->dateTime = QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                               QTime(local.tm_hour, local.tm_min, local.tm_sec), Qt::UTC);
    // As setFilePermissions maps them: type, then owner, group and other bits.
    const bool directory = S_ISDIR(st.st_mode);
    const quint32 mode = (directory ? 0040000u : 0100000u) | (quint32(st.st_mode) & 0777u);
    info->externalAttr = (mode << 16) | (directory ? 0x10u : 0u);
    return true;
#else
    Q_UNUSED(source);
    Q_UNUSED(info);
    return false;
#endif
}

// Adds one file as ZeCompress::compressFile does; stamp is a record to start
// from, so that a directory of files needs only one.
bool addFile(Plovit *archive, const QString &sourcePath, const QString &entryName,
             const PlovitNewInfo &stamp) {
    if (!archive || !isWritingMode(archive->getMode()))
        return false;
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    PlovitNewInfo info = stamp;
    info.name = entryName;
    if (!stampFromOpenFile(source, &info)) {
        info = PlovitNewInfo(entryName, source.fileName());
        info.setFilePermissions(source.fileName());
    }
    PlovitFile entry(archive);
    if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, 8, -1, false, -15, 8, 0))
        return false;
    QByteArray buffer(int(copyBlockSize), Qt::Uninitialized);
    for (;;) {
        const qint64 count = source.read(buffer.data(), copyBlockSize);
        // A read error is not the end of the file: a truncated copy must not
        // be archived as if it were whole.
        if (count < 0)
            return false;
        if (count == 0)
            break;
        if (entry.write(buffer.constData(), count) != count)
            return false;
    }
    if (entry.getZipError() != ZA_OK)
        return false;
    entry.close();
    if (entry.getZipError() != ZA_OK)
        return false;
    source.close();
    return true;
}

std::unique_ptr<Plovit> createArchive(const QString &archivePath) {
    const QFileInfo location(archivePath);
    std::unique_ptr<Plovit> archive(new Plovit(location.absoluteFilePath()));
    QDir().mkpath(location.absolutePath());
    if (!archive->open(Plovit::mdCreate)) {
        archive.reset();
        QFile::remove(archivePath);
    }
    return archive;
}

bool abandonArchive(std::unique_ptr<Plovit> &archive, const QString &archivePath) {
    archive.reset();
    QFile::remove(archivePath);
    return false;
}

bool finishArchive(std::unique_ptr<Plovit> &archive, const QString &archivePath) {
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return abandonArchive(archive, archivePath);
    archive.reset();
    return true;
}

std::unique_ptr<Plovit> openForReading(const QString &archivePath) {
    std::unique_ptr<Plovit> archive(new Plovit(QFileInfo(archivePath).absoluteFilePath()));
    if (!archive->open(Plovit::mdUnzip))
        archive.reset();
    return archive;
}

// Appends path to the list of files that a failed call removes again; a path
// written twice is listed once, so the removal does not stop at it. The set
// holds the same paths, so that the check does not search the whole list.
void noteWritten(QStringList &written, QSet<QString> &listed, const QString &path) {
    if (listed.contains(path))
        return;
    listed.insert(path);
    written.append(path);
}

// The current entry's whole name as getCurrentFileInfo reports it, from the
// same reads of the record, but without building the rest of it: its local
// time alone costs a time-zone lookup per entry. False when the record
// cannot be read, exactly when getCurrentFileInfo fails.
bool readCurrentName(Plovit *archive, QString *name) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    const uint32_t size = 1024;
    zr_entry_info record;
    char nameBytes[size];
    char extraBytes[size];
    char commentBytes[size];
    if (zr_get_entry_info(reader, &record, nameBytes, size, extraBytes, size, commentBytes, size) !=
        ZA_OK)
        return false;
    if (record.name_size <= size && record.extra_size <= size && record.comment_size <= size) {
        *name = archive->getFileNameCodec()->toUnicode(
            QByteArray::fromRawData(nameBytes, int(record.name_size)));
        return true;
    }
    QByteArray whole(int(record.name_size), '\0');
    QByteArray extra(int(record.extra_size), '\0');
    QByteArray comment(int(record.comment_size), '\0');
    if (zr_get_entry_info(reader, nullptr, whole.isEmpty() ? nullptr : whole.data(),
                          record.name_size, extra.isEmpty() ? nullptr : extra.data(),
                          record.extra_size, comment.isEmpty() ? nullptr : comment.data(),
                          record.comment_size) != ZA_OK)
        return false;
    *name = archive->getFileNameCodec()->toUnicode(whole);
    return true;
}

// The entry names in directory order; false when an entry's record cannot be read.
bool collectNames(Plovit *archive, QStringList *names) {
    QString name;
    for (bool more = archive->goToFirstFile(); more; more = archive->goToNextFile()) {
        if (!readCurrentName(archive, &name))
            return false;
        names->append(name);
    }
    return true;
}

} // namespace

// A backslash counts as a separator, as archives made on DOS-like systems use
// it; read literally it would hide ".." components from the check.
QString ZeCompress::containedPath(QString destDir, QString entryName) {
    QString relative = entryName;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    const QString base = QDir::cleanPath(QDir(destDir).absolutePath());
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    const QString target = QDir::cleanPath(prefix + relative);
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return QString();
    return target;
}

bool ZeCompress::compressFile(QString archivePath, QString sourcePath) {
    std::unique_ptr<Plovit> archive = createArchive(archivePath);
    if (!archive)
        return false;
    if (!compressFile(archive.get(), sourcePath, QFileInfo(sourcePath).fileName()))
        return abandonArchive(archive, archivePath);
    return finishArchive(archive, archivePath);
}

bool ZeCompress::compressFiles(QString archivePath, QStringList sourcePaths) {
    std::unique_ptr<Plovit> archive = createArchive(archivePath);
    if (!archive)
        return false;
    QFileInfo source;
    for (const QString &path : std::as_const(sourcePaths)) {
        source.setFile(path);
        if (!source.exists() || !compressFile(archive.get(), path, source.fileName()))
            return abandonArchive(archive, archivePath);
    }
    return finishArchive(archive, archivePath);
}

bool ZeCompress::compressDir(QString archivePath, QString sourceDir, bool recurse) {
    std::unique_ptr<Plovit> archive = createArchive(archivePath);
    if (!archive)
        return false;
    if (!compressSubDir(archive.get(), sourceDir, sourceDir, recurse))
        return abandonArchive(archive, archivePath);
    return finishArchive(archive, archivePath);
}

bool ZeCompress::compressFile(Plovit *archive, QString sourcePath, QString entryName) {
    return addFile(archive, sourcePath, entryName, PlovitNewInfo(entryName));
}

bool ZeCompress::compressSubDir(Plovit *archive, QString dirPath, QString baseDir, bool recurse) {
    if (!archive || !isWritingMode(archive->getMode()))
        return false;
    const QDir dir(dirPath);
    if (!dir.exists())
        return false;
    if (recurse) {
        const QFileInfoList subDirs =
            dir.entryInfoList(QDir::AllDirs | QDir::NoDotAndDotDot, QDir::NoSort);
        for (const QFileInfo &subDir : subDirs) {
            const QString path = subDir.absoluteFilePath();
            // A link back to an ancestor would make the walk endless.
            if (isOnWalkPath(baseDir, path))
                continue;
            if (!compressSubDir(archive, path, baseDir, recurse))
                return false;
        }
    }
    const QDir base(baseDir);
    const QString archiveName = archive->getZipName();
    const QString archiveCanonical = QFileInfo(archiveName).canonicalFilePath();
    const QFileInfoList files = dir.entryInfoList(QDir::Files, QDir::NoSort);
    if (files.isEmpty())
        return true;
#ifdef Q_OS_UNIX
    // The local times below follow the time zone as it is now.
    tzset();
#endif
    const PlovitNewInfo stamp{QString()};
    for (const QFileInfo &file : files) {
        if (!file.isFile() || isArchiveItself(file, archiveName, archiveCanonical))
            continue;
        const QString path = file.absoluteFilePath();
        if (!addFile(archive, path, base.relativeFilePath(path), stamp))
            return false;
    }
    return true;
}

QStringList ZeCompress::getFileList(QString archivePath) {
    std::unique_ptr<Plovit> archive = openForReading(archivePath);
    if (!archive)
        return QStringList();
    QStringList names;
    if (!collectNames(archive.get(), &names))
        return QStringList();
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return QStringList();
    return names;
}

QString ZeCompress::extractFile(QString archivePath, QString entryName, QString destPath) {
    std::unique_ptr<Plovit> archive = openForReading(archivePath);
    if (!archive)
        return QString();
    if (destPath.isEmpty()) {
        // The name comes from the caller but must not climb out of the
        // current directory either.
        destPath = containedPath(QDir::currentPath(), entryName);
        if (destPath.isEmpty())
            return QString();
    }
    if (!extractFile(archive.get(), entryName, destPath))
        return QString();
    const bool directory = isDirectoryName(entryName);
    archive->close();
    if (archive->getZipError() != ZA_OK) {
        archive.reset();
        if (!directory)
            removeFile(QStringList(destPath));
        return QString();
    }
    return directory ? directoryResult(destPath) : QFileInfo(destPath).absoluteFilePath();
}

QStringList ZeCompress::extractFiles(QString archivePath, QStringList entryNames, QString destDir) {
    std::unique_ptr<Plovit> archive = openForReading(archivePath);
    if (!archive)
        return QStringList();
    return extractNames(archive.get(), entryNames, destDir);
}

QStringList ZeCompress::extractDir(QString archivePath, QString destDir) {
    std::unique_ptr<Plovit> archive = openForReading(archivePath);
    if (!archive)
        return QStringList();
    // The names come from the archive already open, as a second reader of the
    // same file would list them; reading the directory twice gains nothing.
    QStringList names;
    if (!collectNames(archive.get(), &names))
        names.clear();
    if (names.isEmpty()) {
        archive->close();
        return QStringList();
    }
    const QString root = QDir(destDir).absolutePath();
    return extractNames(archive.get(), names, root);
}

namespace {

// Copies one entry to destPath, as ZeCompress::extractFile does. madeDir, when
// given, names the directory this extraction last made (or found) for a
// file; the next file in it skips making it again.
bool copyEntry(Plovit *archive, const QString &entryName, const QString &destPath,
               QString *madeDir) {
    if (!archive || archive->getMode() != Plovit::mdUnzip)
        return false;
    if (!archive->setCurrentFile(entryName, Plovit::csDefault))
        return false;
    // Folder entries carry no data; the folder is made and never removed again.
    if (isDirectoryName(entryName))
        return QDir().mkpath(destPath);
    PlovitFile entry(archive);
    if (!entry.open(QIODevice::ReadOnly) || entry.getZipError() != ZA_OK)
        return false;
    const QString parent = QFileInfo(destPath).absolutePath();
    if (!madeDir || *madeDir != parent) {
        if (QDir().mkpath(parent) && madeDir)
            *madeDir = parent;
    }
    QFile dest(destPath);
    if (!dest.open(QIODevice::WriteOnly))
        return false;
    QByteArray buffer(int(copyBlockSize), Qt::Uninitialized);
    bool copied = true;
    for (;;) {
        const qint64 count = entry.read(buffer.data(), copyBlockSize);
        if (count <= 0)
            break;
        if (dest.write(buffer.constData(), count) != count) {
            copied = false;
            break;
        }
    }
    copied = copied && dest.flush();
    if (!copied || entry.getZipError() != ZA_OK) {
        dest.close();
        QFile::remove(destPath);
        return false;
    }
    entry.close();
    if (entry.getZipError() != ZA_OK) {
        dest.close();
        QFile::remove(destPath);
        return false;
    }
    dest.close();
    return true;
}

} // namespace

// Extracts each name below destDir in turn and closes the archive; on any
// failure it removes every file written so far and returns an empty list.
QStringList ZeCompress::extractNames(Plovit *archive, const QStringList &names,
                                     const QString &destDir) {
    QStringList results;
    QStringList written;
    QSet<QString> listed;
    QString madeDir;
    for (const QString &name : names) {
        const QString dest = containedPath(destDir, name);
        if (dest.isEmpty() || !copyEntry(archive, name, dest, &madeDir)) {
            archive->close();
            removeFile(written);
            return QStringList();
        }
        if (isDirectoryName(name)) {
            results.append(directoryResult(dest));
        } else {
            results.append(dest);
            noteWritten(written, listed, dest);
        }
    }
    archive->close();
    if (archive->getZipError() != ZA_OK) {
        removeFile(written);
        return QStringList();
    }
    return results;
}

bool ZeCompress::extractFile(Plovit *archive, QString entryName, QString destPath) {
    return copyEntry(archive, entryName, destPath, nullptr);
}

bool ZeCompress::removeFile(QStringList paths) {
    bool removed = true;
    for (int i = 0; removed && i < paths.size(); ++i)
        removed = QFile::remove(paths.at(i));
    return removed;
}
