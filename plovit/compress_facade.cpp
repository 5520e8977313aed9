#include "compress_facade.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextCodec>

#include "facade/fs.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#if PLOVIT_UNIX_FILES
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include <plovit/archive.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "archive_p.h"
#include "facade/extraction_stage.h"
#include "facade/parallel_compressor.h"
#include "facade/worker_pool.h"

using namespace PlovitFacade;

namespace {

bool isDirectoryName(const QString &name) {
    return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
}

// Directories are reported with a trailing "/", as the archive names them.
QString directoryResult(const QString &path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return clean.endsWith(QLatin1Char('/')) ? clean : clean + QLatin1Char('/');
}

// The canonical paths of each directory from the walk's base (or from the
// root, when the base is not above dirPath) down to dirPath, which comes
// last: a link below dirPath that resolves to one of them leads back up.
QStringList walkChain(const QString &baseDir, const QString &dirPath) {
    const QString base = QDir::cleanPath(QDir(baseDir).absolutePath());
    QString ancestor = QDir::cleanPath(QDir(dirPath).absolutePath());
    QStringList chain{QFileInfo(ancestor).canonicalFilePath()};
    while (ancestor != base) {
        const QString parent = QFileInfo(ancestor).absolutePath();
        if (parent == ancestor)
            break;
        ancestor = parent;
        chain.prepend(QFileInfo(ancestor).canonicalFilePath());
    }
    return chain;
}

// One name found in a directory by listDirectory.
struct DirItem {
    QString name;
    bool isLink;
    QString sortKey; // the name in lower case
};

#if PLOVIT_UNIX_FILES
// QDir's listing with QDir::NoSort takes the QDir's own sorting, by name
// ignoring case; ties keep the system's order.
void sortAsQDir(QList<DirItem> *items) {
    for (DirItem &item : *items)
        item.sortKey = item.name.toLower();
    std::stable_sort(items->begin(), items->end(), [](const DirItem &a, const DirItem &b) {
        return a.sortKey.compare(b.sortKey) < 0;
    });
}
#endif

// The subdirectories and the files of dirPath, as entryInfoList lists them
// with QDir::AllDirs | QDir::NoDotAndDotDot and with QDir::Files: no hidden
// names, nothing that is neither a directory nor a file once links are
// followed. False where dirPath is no directory. On Unix the directory is
// read once with readdir, whose entry types spare a status call for every
// name that is no link.
bool listDirectory(const QString &dirPath, QList<DirItem> *dirs, QList<DirItem> *files,
                   bool hidden) {
#if PLOVIT_UNIX_FILES
    const QByteArray nativeDir = QFile::encodeName(dirPath);
    DIR *dir = opendir(nativeDir.constData());
    if (dir == nullptr)
        return QFileInfo(dirPath).isDir(); // a directory we may not read lists nothing
    while (const struct dirent *item = readdir(dir)) {
        if (item->d_name[0] == '.' &&
            (!hidden || qstrcmp(item->d_name, ".") == 0 || qstrcmp(item->d_name, "..") == 0))
            continue; // hidden unless asked for, and "." and ".." always
        bool isDir = item->d_type == DT_DIR;
        bool isFile = item->d_type == DT_REG;
        const bool isLink = item->d_type == DT_LNK;
        if (isLink || item->d_type == DT_UNKNOWN) {
            const QByteArray path = nativeDir + '/' + item->d_name;
            struct stat st;
            if (stat(path.constData(), &st) != 0)
                continue; // a broken link
            isDir = S_ISDIR(st.st_mode);
            isFile = S_ISREG(st.st_mode);
        }
        if (isDir || isFile) {
            const bool link =
                isLink || (item->d_type == DT_UNKNOWN &&
                           QFileInfo(dirPath + QLatin1Char('/') + QFile::decodeName(item->d_name))
                               .isSymLink());
            (isDir ? dirs : files)
                ->append(DirItem{QFile::decodeName(item->d_name), link, QString()});
        }
    }
    closedir(dir);
    sortAsQDir(dirs);
    sortAsQDir(files);
    return true;
#else
    const QDir dir(dirPath);
    if (!dir.exists())
        return false;
    const QDir::Filters extra = hidden ? QDir::Hidden : QDir::Filters();
    for (const QFileInfo &info :
         dir.entryInfoList(QDir::AllDirs | QDir::NoDotAndDotDot | extra, QDir::NoSort))
        dirs->append(DirItem{info.fileName(), info.isSymLink(), QString()});
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files | extra, QDir::NoSort))
        files->append(DirItem{info.fileName(), info.isSymLink(), QString()});
    return true;
#endif
}

// path below a directory path that is absolute and clean.
QString childPath(const QString &dirPath, const QString &name) {
    return dirPath.endsWith(QLatin1Char('/')) ? dirPath + name : dirPath + QLatin1Char('/') + name;
}

// The canonical path of subdirectory item of the directory whose canonical
// path is parentCanonical. A subdirectory that is no link resolves to the
// parent's path and its own name, without the system call per component
// that resolving the whole path costs.
QString canonicalOfSubDir(const QString &path, const DirItem &item,
                          const QString &parentCanonical) {
    if (parentCanonical.isEmpty() || item.isLink)
        return QFileInfo(path).canonicalFilePath();
    return childPath(parentCanonical, item.name);
}

// archiveCanonical is the archive's canonical path and archiveFileName its
// last component, found once per walk.
bool isArchiveItself(const QString &path, const DirItem &item, const QString &archiveName,
                     const QString &archiveCanonical, const QString &archiveFileName) {
    if (path == archiveName)
        return true;
    // The tree may be reached through a link while the archive is named directly.
    if (archiveCanonical.isEmpty())
        return false;
    // Resolving a path costs a system call per component, so it is done only
    // for a file that can resolve to the archive: a link, or a file of the
    // archive's own name (compared loosely, for file systems that ignore case).
    if (!item.isLink && item.name.compare(archiveFileName, Qt::CaseInsensitive) != 0)
        return false;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() && canonical == archiveCanonical;
}

// The cleaned absolute form of destDir with a "/" behind it, which every
// contained destination starts with; found once for a whole extraction.
QString containerPrefix(const QString &destDir) {
    const QString base = QDir::cleanPath(QDir(destDir).absolutePath());
    return base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
}

// ZeCompress::containedPath below a prefix from containerPrefix.
QString containedBelow(const QString &prefix, const QString &entryName) {
    QString relative = entryName;
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (relative.isEmpty() || relative.startsWith(QLatin1Char('/')))
        return QString();
    const QString target = QDir::cleanPath(prefix + relative);
    if (!target.startsWith(prefix) || target.size() == prefix.size())
        return QString();
    return target;
}

// Where a new archive is written: a temporary beside the file it is to
// replace, so that a failed call leaves whatever was there as it was.
struct ArchiveTarget {
    QString name;      // absolute, as the caller named it
    QString finalPath; // the file replaced: a link at the name is written through
    QString tempPath;
    bool existed = false;
};

bool prepareTarget(const QString &archivePath, ArchiveTarget *target) {
    const QFileInfo location(archivePath);
    QDir().mkpath(location.absolutePath());
    target->name = location.absoluteFilePath();
    QFileInfo info(target->name);
    target->finalPath = info.isSymLink() ? info.symLinkTarget() : target->name;
    info.setFile(target->finalPath);
    target->existed = info.exists() || info.isSymLink();
    // A file we may not write stays untouched, and so does anything that is no file.
    if (target->existed && (!info.isFile() || !info.isWritable()))
        return false;
    return PlovitFacade::createTempIn(info.absolutePath(), &target->tempPath);
}

std::unique_ptr<Plovit> createArchive(const QString &archivePath, ArchiveTarget *target) {
    if (!prepareTarget(archivePath, target))
        return nullptr;
    std::unique_ptr<Plovit> archive(new Plovit(target->tempPath));
    if (!archive->open(Plovit::mdCreate)) {
        archive.reset();
        QFile::remove(target->tempPath);
    }
    return archive;
}

bool abandonArchive(std::unique_ptr<Plovit> &archive, const ArchiveTarget &target) {
    archive.reset();
    QFile::remove(target.tempPath);
    return false;
}

bool finishArchive(std::unique_ptr<Plovit> &archive, const ArchiveTarget &target) {
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return abandonArchive(archive, target);
    archive.reset();
    // The archive replaced keeps its permissions, as when it was rewritten in place.
    if (target.existed)
        QFile::setPermissions(target.tempPath, QFile::permissions(target.finalPath));
    if (!PlovitFacade::replaceFile(target.tempPath, target.finalPath)) {
        QFile::remove(target.tempPath);
        return false;
    }
    return true;
}

std::unique_ptr<Plovit> openForReading(const QString &archivePath) {
    std::unique_ptr<Plovit> archive(new Plovit(QFileInfo(archivePath).absoluteFilePath()));
    if (!archive->open(Plovit::mdUnzip))
        archive.reset();
    return archive;
}

void fillRecord(const zr_entry_info &info, EntryRecord *record) {
    record->madeBy = info.version_made_by;
    record->flags = info.flags;
    record->externalAttr = info.external_attributes;
    record->size = qint64(info.uncompressed_size64);
    record->hasTime = false;
}

// The name as the archive object decodes it, and the time as an extended
// timestamp gives it, else as the DOS stamp does.
void fillText(Plovit *archive, const zr_entry_info &info, bool wantTime, const char *name,
              const char *extra, EntryRecord *record) {
    record->name = plovitDecodeEntryText(*archive, false, name, int(info.name_size), info.flags,
                                         extra, info.extra_size);
    record->dosDate = QDate();
    if (!wantTime)
        return;
    record->hasTime = plovitExtendedTime(extra, info.extra_size, &record->modified);
    if (!record->hasTime) {
        const zr_date &d = info.date;
        record->dosDate = QDate(int(d.year), int(d.month + 1), int(d.day));
        record->dosTime = QTime(int(d.hour), int(d.minute), int(d.second));
    }
}

// The current entry's whole name and the fields extraction decides by, from
// the same reads of the record as getCurrentFileInfo, but without building
// the rest of it: its local time alone costs a time-zone lookup per entry.
// False when the record cannot be read, exactly when getCurrentFileInfo fails.
bool readCurrentRecord(Plovit *archive, bool wantTime, EntryRecord *record) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    const uint32_t size = 1024;
    zr_entry_info info;
    char nameBytes[size];
    char extraBytes[size];
    char commentBytes[size];
    if (zr_get_entry_info(reader, &info, nameBytes, size, extraBytes, size, commentBytes, size) !=
        ZA_OK)
        return false;
    fillRecord(info, record);
    if (info.name_size <= size && info.extra_size <= size && info.comment_size <= size) {
        fillText(archive, info, wantTime, nameBytes, extraBytes, record);
        return true;
    }
    QByteArray whole(int(info.name_size), '\0');
    QByteArray extra(int(info.extra_size), '\0');
    QByteArray comment(int(info.comment_size), '\0');
    if (zr_get_entry_info(reader, nullptr, whole.isEmpty() ? nullptr : whole.data(), info.name_size,
                          extra.isEmpty() ? nullptr : extra.data(), info.extra_size,
                          comment.isEmpty() ? nullptr : comment.data(), info.comment_size) != ZA_OK)
        return false;
    fillText(archive, info, wantTime, whole.constData(), extra.constData(), record);
    return true;
}

// A walk is whole only when it ends at the end of the list; an archive
// without entries may end it before the first entry with a status of its own.
bool walkEndedCleanly(Plovit *archive, int visited) {
    if (archive->getZipError() == ZA_OK)
        return true;
    return visited == 0 && archive->getEntriesCount() == 0;
}

// Calls visit(index, record) for each entry in directory order; false when a
// record cannot be read, visit says so, or the walk ends on a damaged header.
template <typename Visit> bool walkEntries(Plovit *archive, bool wantTime, Visit visit) {
    EntryRecord record;
    int index = 0;
    for (bool more = archive->goToFirstFile(); more; more = archive->goToNextFile(), ++index) {
        if (!readCurrentRecord(archive, wantTime, &record) || !visit(index, record))
            return false;
    }
    return walkEndedCleanly(archive, index);
}

// For each wanted name, the index of the entry it selects: the last of
// exactly that name, or else the last that matches ignoring case; -1 for a
// name no entry has. The last, because extracting the whole archive leaves
// the last of two entries on one path, as every common tool does. False
// when the directory cannot be read to its end.
bool selectEntries(Plovit *archive, const QStringList &wanted, std::vector<int> *chosen,
                   std::vector<qint64> *sizes = nullptr) {
    QHash<QString, int> exact;
    QHash<QString, int> folded;
    const bool walked = walkEntries(archive, false, [&](int index, const EntryRecord &record) {
        if (sizes)
            sizes->push_back(record.size);
        exact.insert(record.name, index);
        folded.insert(record.name.toLower(), index);
        return true;
    });
    if (!walked)
        return false;
    chosen->clear();
    for (const QString &name : wanted)
        chosen->push_back(exact.value(name, folded.value(name.toLower(), -1)));
    return true;
}

QString cleanRoot(const QString &destDir) {
    return QDir::cleanPath(QDir(destDir).absolutePath());
}

// The entries of the directory and their uncompressed bytes, read from the
// fixed fields alone; false when a header cannot be read.
bool directoryTotals(Plovit *archive, qint64 *entries, qint64 *bytes) {
    auto *reader = static_cast<zr_handle *>(archive->getUnzFile());
    if (!reader)
        return false;
    *entries = 0;
    *bytes = 0;
    zr_entry_info info;
    int status = zr_go_to_first_entry(reader);
    for (; status == ZA_OK; status = zr_go_to_next_entry(reader)) {
        if (zr_get_entry_info(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0) != ZA_OK)
            return false;
        ++*entries;
        *bytes += qint64(info.uncompressed_size64);
    }
    return status == ZA_END_OF_LIST;
}

// What the reader noted at open about an archive it could still read: the
// caller's callback hears it, or else it is printed after the call's name.
void passOnWarnings(const Plovit &archive, const std::function<void(const QString &)> &onWarning,
                    const char *call) {
    for (const QString &warning : archive.warnings()) {
        if (onWarning)
            onWarning(warning);
        else
            qWarning("ZeCompress::%s(): %s", call, qPrintable(warning));
    }
}

// One extraction call: the archive it reads and the stage it writes to.
class ExtractCall {
public:
    ExtractCall(const char *call, const QString &archivePath,
                const ZeCompress::ExtractOptions &options, QString *error)
        : m_call(call), m_archivePath(QFileInfo(archivePath).absoluteFilePath()),
          m_options(options), m_stage(options), m_error(error), m_threads(options.threads) {
        if (m_error)
            m_error->clear();
    }

    bool open() {
        archive = openForReading(m_archivePath);
        if (!archive)
            return fail(QStringLiteral("cannot open %1 as a ZIP archive").arg(m_archivePath));
        passOnWarnings(*archive, m_options.onWarning, m_call);
        m_stage.setArchive(m_archivePath);
        return true;
    }
    void setRoot(const QString &root) {
        m_root = root;
        m_stage.setRoot(root);
    }
    // Workers for up to entries entries: no more than there are to write.
    void setWork(qint64 entries) {
        m_stage.setThreads(int(std::min<qint64>(facadeThreadCount(m_threads), entries)));
    }
    void setTotals(qint64 entries, qint64 bytes) { m_stage.setTotals(entries, bytes); }
    void skipped(const EntryRecord &record) { m_stage.entryDone(record.name, record.size); }
    // Stages the current entry at name below the root; skipped is set for a
    // name that names the root itself.
    bool stageAs(const EntryRecord &record, const QString &name, QString *path, bool *skipped) {
        QStringList parts;
        bool directory = false;
        const NameCheck check = splitEntryName(name, &parts, &directory);
        *skipped = check == NameCheck::Skip;
        if (check == NameCheck::Refused)
            return fail(QStringLiteral("refusing entry \"%1\": it would be written outside %2")
                            .arg(name, m_root));
        return *skipped || m_stage.stage(archive.get(), record, parts, directory, path);
    }
    bool stageParts(const EntryRecord &record, const QStringList &parts, bool directory,
                    QString *path) {
        return m_stage.stage(archive.get(), record, parts, directory, path);
    }
    // Every entry is read: the archive must close cleanly before anything moves.
    bool finish() {
        archive->close();
        if (archive->getZipError() != ZA_OK)
            return fail(QStringLiteral("%1: damaged archive").arg(m_archivePath));
        archive.reset();
        return m_stage.commit() || fail(m_stage.error);
    }
    bool fail(const QString &message) {
        if (m_error && m_error->isEmpty())
            *m_error = m_stage.error.isEmpty() ? message : m_stage.error;
        return false;
    }
    QStringList failed(const QString &why) {
        fail(why);
        m_stage.rollBack();
        archive.reset();
        return QStringList();
    }
    QString damaged() const {
        return QStringLiteral("%1: damaged central directory").arg(m_archivePath);
    }

    std::unique_ptr<Plovit> archive;

private:
    const char *m_call;
    QString m_archivePath;
    const ZeCompress::ExtractOptions &m_options;
    QString m_root;
    ExtractionStage m_stage;
    QString *m_error;
    int m_threads;
};

const ZeCompress::ExtractOptions defaultOptions;

// Lists the sources compressDir writes from the tree below dirPath, in the
// order of their entries; false where a directory cannot be listed.
bool collectTree(const QString &dirPath, const QString &baseDir,
                 const ZeCompress::CompressOptions &options, const QString &archiveName,
                 QVector<PlovitFacade::Source> *sources);

ZeCompress::CompressOptions selection(bool recurse) {
    ZeCompress::CompressOptions options;
    options.recurse = recurse;
    return options;
}

} // namespace

ZeCompress::CompressOptions ZeCompress::CompressOptions::zipDefaults() {
    CompressOptions options;
    options.filters = QDir::Files | QDir::Dirs | QDir::Hidden;
    return options;
}

// A backslash counts as a separator, as archives made on DOS-like systems use
// it; read literally it would hide ".." components from the check.
QString ZeCompress::containedPath(QString destDir, QString entryName) {
    return containedBelow(containerPrefix(destDir), entryName);
}

namespace {

bool setError(QString *error, const QString &sentence) {
    if (error && error->isEmpty())
        *error = sentence;
    return false;
}

// Lists a call's sources once the archive's target is known (a walk must
// skip the archive itself); false with a sentence when it cannot.
using CollectSources = std::function<bool(
    const ArchiveTarget &target, QVector<PlovitFacade::Source> *sources, QString *sentence)>;

// Writes a new archive at archivePath from the sources collect lists, to a
// temporary beside it that takes its place only when everything was written
// and the call was not cancelled on the way.
bool writeNewArchive(const QString &archivePath, const ZeCompress::CompressOptions &options,
                     QString *error, const CollectSources &collect) {
    if (error)
        error->clear();
    ArchiveTarget target;
    std::unique_ptr<Plovit> archive = createArchive(archivePath, &target);
    if (!archive)
        return setError(error, QStringLiteral("cannot create the archive \"%1\"").arg(archivePath));
    QString sentence;
    QVector<PlovitFacade::Source> sources;
    if (!collect(target, &sources, &sentence) ||
        !PlovitFacade::writeEntries(archive.get(), sources, options, &sentence)) {
        abandonArchive(archive, target);
        return setError(error, sentence);
    }
    if (PlovitFacade::isCancelled(options)) {
        abandonArchive(archive, target);
        return setError(error, PlovitFacade::cancelledSentence());
    }
    if (!finishArchive(archive, target))
        return setError(error, QStringLiteral("cannot write the archive \"%1\"").arg(archivePath));
    return true;
}

const ZeCompress::CompressOptions defaultCompression;

} // namespace

bool ZeCompress::compressFile(QString archivePath, QString sourcePath) {
    return compressFile(archivePath, sourcePath, defaultCompression, nullptr);
}

bool ZeCompress::compressFiles(QString archivePath, QStringList sourcePaths) {
    return compressFiles(archivePath, sourcePaths, defaultCompression, nullptr);
}

bool ZeCompress::compressDir(QString archivePath, QString sourceDir, bool recurse) {
    return compressDir(archivePath, sourceDir, selection(recurse), nullptr);
}

bool ZeCompress::compressDir(QString archivePath, QString sourceDir,
                             const CompressOptions &options) {
    return compressDir(archivePath, sourceDir, options, nullptr);
}

bool ZeCompress::compressDir(QString archivePath, QString sourceDir, const CompressOptions &options,
                             QString *error) {
    return writeNewArchive(
        archivePath, options, error,
        [&](const ArchiveTarget &target, QVector<PlovitFacade::Source> *sources,
            QString *sentence) {
            // The archive is written under a temporary name; the walk skips the one it replaces.
            if (collectTree(sourceDir, sourceDir, options, target.name, sources))
                return true;
            return setError(sentence, PlovitFacade::isCancelled(options)
                                          ? PlovitFacade::cancelledSentence()
                                          : QStringLiteral("cannot list \"%1\"").arg(sourceDir));
        });
}

bool ZeCompress::compressFiles(QString archivePath, QStringList sourcePaths,
                               const CompressOptions &options, QString *error) {
    return writeNewArchive(
        archivePath, options, error,
        [&](const ArchiveTarget &, QVector<PlovitFacade::Source> *sources, QString *sentence) {
            QFileInfo source;
            for (const QString &path : std::as_const(sourcePaths)) {
                source.setFile(path);
                if (!source.exists())
                    return setError(sentence, QStringLiteral("no file \"%1\"").arg(path));
                sources->append(PlovitFacade::Source{path, source.fileName(), false});
            }
            return true;
        });
}

bool ZeCompress::compressFile(QString archivePath, QString sourcePath,
                              const CompressOptions &options, QString *error) {
    return writeNewArchive(
        archivePath, options, error,
        [&](const ArchiveTarget &, QVector<PlovitFacade::Source> *sources, QString *) {
            sources->append(
                PlovitFacade::Source{sourcePath, QFileInfo(sourcePath).fileName(), false});
            return true;
        });
}

bool ZeCompress::addFiles(Plovit *archive, const QList<FileSource> &files,
                          const CompressOptions &options, QString *error) {
    if (error)
        error->clear();
    QVector<PlovitFacade::Source> sources;
    sources.reserve(files.size());
    QFileInfo source;
    for (const FileSource &file : files) {
        source.setFile(file.path);
        // A link to a directory is archived as the directory, as a walk does.
        const bool directory = source.isDir();
        QString name = file.entryName;
        if (directory && !name.endsWith(QLatin1Char('/')))
            name += QLatin1Char('/');
        sources.append(PlovitFacade::Source{file.path, name, directory});
    }
    return PlovitFacade::writeEntries(archive, sources, options, error);
}

namespace {

// What a walk keeps from one directory to the next, so that each path is
// resolved once.
struct TreeWalk {
    QDir base;
    bool recurse;
    QString archiveName;
    QString archiveCanonical;
    // Canonical paths of the directory being read and of those above it.
    QStringList chain;
    QVector<PlovitFacade::Source> *sources;
    // What the options select: hidden names, files, and directory entries.
    bool hidden = false;
    bool files = true;
    bool dirEntries = false;
    const std::atomic<bool> *cancel = nullptr;
    QString archiveFileName{}; // the last component of archiveCanonical
};

// dirPath is absolute and clean, as QDir::absolutePath gives it. Each
// directory's entry comes before its subdirectories, and they before its files.
bool listTree(TreeWalk &walk, const QString &dirPath) {
    if (walk.cancel && walk.cancel->load())
        return false;
    QList<DirItem> subDirs;
    QList<DirItem> files;
    if (!listDirectory(dirPath, &subDirs, &files, walk.hidden))
        return false;
    const QString relative = walk.base.relativeFilePath(dirPath);
    const bool atBase = relative.isEmpty() || relative == QLatin1String(".");
    // A file's name is its directory's and its own: asking QDir for each
    // costs a path analysis per file, as much as deflating a small one.
    const QString prefix = atBase ? QString() : relative + QLatin1Char('/');
    if (walk.dirEntries && !atBase)
        walk.sources->append(PlovitFacade::Source{dirPath, prefix, true});
    if (!walk.files)
        files.clear();
    if (walk.recurse) {
        for (const DirItem &subDir : subDirs) {
            const QString path = childPath(dirPath, subDir.name);
            const QString canonical = canonicalOfSubDir(path, subDir, walk.chain.last());
            // A link back to an ancestor would make the walk endless.
            if (!canonical.isEmpty() && walk.chain.contains(canonical))
                continue;
            walk.chain.append(canonical);
            const bool listed = listTree(walk, path);
            walk.chain.removeLast();
            if (!listed)
                return false;
        }
    }
    for (const DirItem &file : files) {
        const QString path = childPath(dirPath, file.name);
        if (isArchiveItself(path, file, walk.archiveName, walk.archiveCanonical,
                            walk.archiveFileName))
            continue;
        walk.sources->append(PlovitFacade::Source{path, prefix + file.name, false});
    }
    return true;
}

// The canonical path of a file that need not exist yet.
QString canonicalOfFile(const QString &path) {
    const QFileInfo info(path);
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    return dir.isEmpty() ? QString() : childPath(dir, info.fileName());
}

bool collectTree(const QString &dirPath, const QString &baseDir,
                 const ZeCompress::CompressOptions &options, const QString &archiveName,
                 QVector<PlovitFacade::Source> *sources) {
    TreeWalk walk{
        QDir(baseDir), options.recurse, archiveName, QString(), walkChain(baseDir, dirPath),
        sources};
    walk.hidden = options.filters.testFlag(QDir::Hidden);
    walk.files = options.filters.testFlag(QDir::Files);
    walk.dirEntries = options.filters.testFlag(QDir::Dirs);
    walk.cancel = options.cancel;
    const QFileInfo named(archiveName);
    walk.archiveCanonical =
        canonicalOfFile(named.isSymLink() ? named.symLinkTarget() : archiveName);
    walk.archiveFileName = QFileInfo(walk.archiveCanonical).fileName();
    return listTree(walk, QDir(dirPath).absolutePath());
}

} // namespace

QStringList ZeCompress::getFileList(QString archivePath) {
    std::unique_ptr<Plovit> archive = openForReading(archivePath);
    if (!archive)
        return QStringList();
    passOnWarnings(*archive, nullptr, "getFileList");
    QStringList names;
    const bool walked = walkEntries(archive.get(), false, [&](int, const EntryRecord &record) {
        names.append(record.name);
        return true;
    });
    if (!walked)
        return QStringList();
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return QStringList();
    return names;
}

QString ZeCompress::extractFile(QString archivePath, QString entryName, QString destPath) {
    ExtractCall call("extractFile", archivePath, defaultOptions, nullptr);
    if (!call.open())
        return QString();
    QStringList parts;
    bool directory = false;
    if (destPath.isEmpty()) {
        // The name comes from the caller but must not climb out of the
        // current directory either.
        call.setRoot(cleanRoot(QDir::currentPath()));
        if (splitEntryName(entryName, &parts, &directory) != NameCheck::Ok)
            return QString();
    } else {
        const QFileInfo dest(QDir::cleanPath(QFileInfo(destPath).absoluteFilePath()));
        call.setRoot(dest.absolutePath());
        parts.append(dest.fileName());
        directory = isDirectoryName(entryName);
    }
    std::vector<int> chosen;
    if (!selectEntries(call.archive.get(), QStringList(entryName), &chosen) || chosen[0] < 0)
        return call.failed(QString()).value(0);
    QString path;
    const bool staged = walkEntries(
        call.archive.get(), defaultOptions.restoreTimes, [&](int index, const EntryRecord &record) {
            return index != chosen[0] || call.stageParts(record, parts, directory, &path);
        });
    if (!staged || !call.finish())
        return call.failed(QString()).value(0);
    return path;
}

QStringList ZeCompress::extractFiles(QString archivePath, QStringList entryNames, QString destDir) {
    return extractFiles(archivePath, entryNames, destDir, defaultOptions, nullptr);
}

QStringList ZeCompress::extractFiles(QString archivePath, QStringList entryNames, QString destDir,
                                     const ExtractOptions &options, QString *error) {
    ExtractCall call("extractFiles", archivePath, options, error);
    if (!call.open())
        return QStringList();
    call.setRoot(cleanRoot(destDir));
    if (entryNames.isEmpty()) {
        call.archive->close();
        return QStringList();
    }
    std::vector<int> chosen;
    std::vector<qint64> sizes;
    if (!selectEntries(call.archive.get(), entryNames, &chosen, &sizes))
        return call.failed(call.damaged());
    // The names each entry is extracted to, in the order they were asked for.
    QHash<int, QList<int>> byEntry;
    qint64 bytes = 0;
    for (int i = 0; i < entryNames.size(); ++i) {
        if (chosen[size_t(i)] < 0)
            return call.failed(QStringLiteral("no entry named \"%1\"").arg(entryNames.at(i)));
        byEntry[chosen[size_t(i)]].append(i);
        bytes += sizes[size_t(chosen[size_t(i)])];
    }
    call.setWork(entryNames.size());
    call.setTotals(entryNames.size(), bytes);
    QStringList results;
    for (int i = 0; i < entryNames.size(); ++i)
        results.append(QString());
    const bool staged = walkEntries(
        call.archive.get(), options.restoreTimes, [&](int index, const EntryRecord &record) {
            for (int asked : byEntry.value(index)) {
                bool skipped = false;
                if (!call.stageAs(record, entryNames.at(asked), &results[asked], &skipped))
                    return false;
                if (skipped) {
                    results[asked] = directoryResult(cleanRoot(destDir));
                    call.skipped(record);
                }
            }
            return true;
        });
    if (!staged)
        return call.failed(call.damaged());
    if (!call.finish())
        return call.failed(QString());
    return results;
}

QStringList ZeCompress::extractDir(QString archivePath, QString destDir) {
    return extractDir(archivePath, destDir, defaultOptions, nullptr);
}

QStringList ZeCompress::extractDir(QString archivePath, QString destDir,
                                   const ExtractOptions &options, QString *error) {
    ExtractCall call("extractDir", archivePath, options, error);
    if (!call.open())
        return QStringList();
    call.setRoot(cleanRoot(destDir));
    const int count = options.progress ? call.archive->getEntriesCount() : 0;
    if (options.onProgress) {
        qint64 entries = 0;
        qint64 bytes = 0;
        if (!directoryTotals(call.archive.get(), &entries, &bytes))
            return call.failed(call.damaged());
        call.setTotals(entries, bytes);
    }
    call.setWork(call.archive->getEntriesCount64());
    QStringList results;
    const bool staged = walkEntries(call.archive.get(), options.restoreTimes,
                                    [&](int index, const EntryRecord &record) {
                                        if (options.progress)
                                            options.progress(index, count, record.name);
                                        QString path;
                                        bool skipped = false;
                                        if (!call.stageAs(record, record.name, &path, &skipped))
                                            return false;
                                        if (skipped)
                                            call.skipped(record);
                                        else
                                            results.append(path);
                                        return true;
                                    });
    if (!staged)
        return call.failed(call.damaged());
    if (!call.finish())
        return call.failed(QString());
    return results;
}
