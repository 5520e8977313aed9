/*
 * Turns each static ZeCompress call into one call on the PlovitFacade helpers, which do the
 * archive reading and writing. The short overloads supply default options and no error pointer,
 * and pass on to the full forms or to the helper itself. A compressing call hands its helper a
 * callback that fills a list of sources (path, entry name, directory flag) or returns false with a
 * sentence. The path and device forms differ in the helper that receives the callback and in what
 * a tree walk must leave out. Apart from two constant sets of default options, no state is shared
 * between calls.
 */
#include "compress_facade.h"

#include <QFileInfo>

#include <utility>

#include "facade/archive_target.h"
#include "facade/entry_walk.h"
#include "facade/extract_call.h"
#include "facade/parallel_compressor.h"
#include "facade/tree_walk.h"

using PlovitFacade::Source;

namespace {

// Shared by the short overloads and only read after construction. compressDir() with a bool cannot
// use this one, since its recurse is fixed at true; it goes through selection() instead.
const ZeCompress::CompressOptions defaultCompression;
const ZeCompress::ExtractOptions defaultExtraction;

// Everything but recurse keeps its default, so hidden names and directory entries stay out
// whichever way the flag is set.
ZeCompress::CompressOptions selection(bool recurse) {
    ZeCompress::CompressOptions options;
    options.recurse = recurse;
    return options;
}

// The walk of listFiles() and compressDir(), leaving out the files at the
// absolute paths of leftOut; false with a sentence when it fails.
bool listTree(const QString &sourceDir, const ZeCompress::CompressOptions &options,
              const QStringList &leftOut, QVector<Source> *sources, QString *sentence) {
    if (PlovitFacade::collectTree(sourceDir, options, leftOut, sources))
        return true;
    // A walk that stops halfway may already have appended sources; emptying the list keeps a
    // caller from taking a partial tree for a whole one.
    sources->clear();
    // collectTree() gives the same false for a cancelled walk as for a failed one, so the cancel
    // flag is looked at afterwards to choose the sentence.
    return PlovitFacade::setError(sentence,
                                  PlovitFacade::isCancelled(options)
                                      ? PlovitFacade::cancelledSentence()
                                      : QStringLiteral("cannot list \"%1\"").arg(sourceDir));
}

} // namespace

ZeCompress::CompressOptions ZeCompress::CompressOptions::zipDefaults() {
    // recurse is already true in a fresh CompressOptions, so widening the filters is enough to
    // take the whole tree.
    CompressOptions options;
    options.filters = QDir::Files | QDir::Dirs | QDir::Hidden;
    return options;
}

// A backslash counts as a separator, as archives made on DOS-like systems use
// it; read literally it would hide ".." components from the check.
QString ZeCompress::containedPath(QString destDir, QString entryName) {
    return PlovitFacade::containedBelow(PlovitFacade::containerPrefix(destDir), entryName);
}

bool ZeCompress::compressFile(QString archivePath, QString sourcePath) {
    return compressFile(archivePath, sourcePath, defaultCompression, nullptr);
}

bool ZeCompress::compressFiles(QString archivePath, QStringList sourcePaths) {
    return compressFiles(archivePath, sourcePaths, defaultCompression, nullptr);
}

bool ZeCompress::compressDir(QString archivePath, QString sourceDir, bool recurse) {
    return compressDir(archivePath, sourceDir, selection(recurse), nullptr);
}

// Only the failure's sentence is given up here; the callbacks and the cancel flag in options still
// reach the full form.
bool ZeCompress::compressDir(QString archivePath, QString sourceDir,
                             const CompressOptions &options) {
    return compressDir(archivePath, sourceDir, options, nullptr);
}

bool ZeCompress::compressDir(QString archivePath, QString sourceDir, const CompressOptions &options,
                             QString *error) {
    return PlovitFacade::writeNewArchive(
        archivePath, options, error,
        [&](const PlovitFacade::ArchiveTarget &target, QVector<Source> *sources,
            QString *sentence) {
            // The archive is written under a temporary name beside the one it
            // replaces: the walk skips both.
            return listTree(sourceDir, options, {target.name, target.tempPath}, sources, sentence);
        });
}

QList<ZeCompress::FileSource> ZeCompress::listFiles(QString sourceDir,
                                                    const CompressOptions &options,
                                                    QString archivePath, QString *error) {
    // Cleared before any work, because an empty list is also the answer for an empty directory: a
    // caller tells the two apart by whether error holds a sentence.
    if (error)
        error->clear();
    QStringList leftOut;
    // The walk compares absolute paths, so a relative archive path is resolved against the current
    // directory first. The test keeps an empty path from being resolved into something to leave
    // out.
    if (!archivePath.isEmpty())
        leftOut.append(QFileInfo(archivePath).absoluteFilePath());
    QVector<Source> sources;
    QString sentence;
    if (!listTree(sourceDir, options, leftOut, &sources, &sentence)) {
        PlovitFacade::setError(error, sentence);
        return {};
    }
    QList<FileSource> files;
    files.reserve(sources.size());
    for (const Source &source : std::as_const(sources)) {
        // The walk's paths are absolute; the caller gets them as it named the tree.
        QString name = source.entryName;
        // Relies on the walk ending each directory's entry name in "/". With sourceDir "src", the
        // entry "a/b/" gives the path "src/a/b" and keeps "a/b/" as its entry name; a file
        // "a/c.txt" is joined unchanged.
        if (source.directory)
            name.chop(1);
        files.append(FileSource{PlovitFacade::joinedPath(sourceDir, name), source.entryName});
    }
    return files;
}

bool ZeCompress::compressFiles(QString archivePath, QStringList sourcePaths,
                               const CompressOptions &options, QString *error) {
    return PlovitFacade::writeNewArchive(
        archivePath, options, error,
        [&](const PlovitFacade::ArchiveTarget &, QVector<Source> *sources, QString *sentence) {
            QFileInfo source;
            // sourcePaths is a non-const copy that may still share its data with the caller's
            // list; as_const keeps the loop from detaching it into a deep copy.
            for (const QString &path : std::as_const(sourcePaths)) {
                source.setFile(path);
                // exists() follows links, so a link whose target is gone is refused like a missing
                // file. The first such path ends the call.
                if (!source.exists())
                    return PlovitFacade::setError(sentence,
                                                  QStringLiteral("no file \"%1\"").arg(path));
                sources->append(Source{path, source.fileName(), false});
            }
            return true;
        });
}

bool ZeCompress::compressFile(QString archivePath, QString sourcePath,
                              const CompressOptions &options, QString *error) {
    return PlovitFacade::writeNewArchive(
        archivePath, options, error,
        [&](const PlovitFacade::ArchiveTarget &, QVector<Source> *sources, QString *) {
            // Unlike in compressFiles(), existence is not tested here and the callback cannot
            // fail, so a missing source is left for the later reading to report.
            sources->append(Source{sourcePath, QFileInfo(sourcePath).fileName(), false});
            return true;
        });
}

bool ZeCompress::addFiles(Plovit *archive, const QList<FileSource> &files,
                          const CompressOptions &options, QString *error) {
    if (error)
        error->clear();
    QVector<Source> sources;
    sources.reserve(files.size());
    QFileInfo source;
    for (const FileSource &file : files) {
        // isDir() is false for a path that does not exist, so such a source goes on as a file and
        // is left to writeEntries().
        source.setFile(file.path);
        // A link to a directory is archived as the directory, as a walk does.
        const bool directory = source.isDir();
        QString name = file.entryName;
        // For a directory, "docs" becomes "docs/" while "docs/" stays as it is, so the slash is
        // never doubled.
        if (directory && !name.endsWith(QLatin1Char('/')))
            name += QLatin1Char('/');
        sources.append(Source{file.path, name, directory});
    }
    // The archive is neither opened nor closed here; both remain with the caller, on success and
    // on failure.
    return PlovitFacade::writeEntries(archive, sources, options, error);
}

// ---- into a caller's device --------------------------------------------------

namespace {

// The sources of compressFiles(): each file named by its last component.
bool listedFiles(const QStringList &sourcePaths, QVector<Source> *sources, QString *sentence) {
    // One QFileInfo serves the whole loop: setFile() drops what it cached about the previous path.
    QFileInfo source;
    for (const QString &path : sourcePaths) {
        source.setFile(path);
        if (!source.exists())
            return PlovitFacade::setError(sentence, QStringLiteral("no file \"%1\"").arg(path));
        // Only the last component is kept, so "a/x.txt" and "b/x.txt" both get the entry name
        // "x.txt"; nothing at this step tells them apart.
        sources->append(Source{path, source.fileName(), false});
    }
    return true;
}

} // namespace

bool ZeCompress::compressDir(QIODevice *device, QString sourceDir, const CompressOptions &options,
                             QString *error) {
    return PlovitFacade::writeNewArchiveTo(device, options, error,
                                           [&](const PlovitFacade::ArchiveTarget &target,
                                               QVector<Source> *sources, QString *sentence) {
                                               QStringList leftOut;
                                               // The name is empty when there is no file for the
                                               // walk to avoid. No temporary path is added, as the
                                               // path form does, because the bytes go straight into
                                               // the device.
                                               if (!target.name.isEmpty())
                                                   leftOut.append(target.name);
                                               return listTree(sourceDir, options, leftOut, sources,
                                                               sentence);
                                           });
}

bool ZeCompress::compressFiles(QIODevice *device, QStringList sourcePaths,
                               const CompressOptions &options, QString *error) {
    return PlovitFacade::writeNewArchiveTo(
        device, options, error,
        [&](const PlovitFacade::ArchiveTarget &, QVector<Source> *sources, QString *sentence) {
            return listedFiles(sourcePaths, sources, sentence);
        });
}

bool ZeCompress::compressFile(QIODevice *device, QString sourcePath, const CompressOptions &options,
                              QString *error) {
    return PlovitFacade::writeNewArchiveTo(
        device, options, error,
        [&](const PlovitFacade::ArchiveTarget &, QVector<Source> *sources, QString *) {
            sources->append(Source{sourcePath, QFileInfo(sourcePath).fileName(), false});
            return true;
        });
}

QStringList ZeCompress::getFileList(QString archivePath) {
    return PlovitFacade::entryNames(archivePath);
}

QString ZeCompress::extractFile(QString archivePath, QString entryName, QString destPath) {
    // With a null error pointer, the empty string returned is the only sign of failure.
    return PlovitFacade::extractOneEntry(archivePath, entryName, destPath, defaultExtraction,
                                         nullptr);
}

QStringList ZeCompress::extractFiles(QString archivePath, QStringList entryNames, QString destDir) {
    return extractFiles(archivePath, entryNames, destDir, defaultExtraction, nullptr);
}

QStringList ZeCompress::extractFiles(QString archivePath, QStringList entryNames, QString destDir,
                                     const ExtractOptions &options, QString *error) {
    return PlovitFacade::extractNamedEntries(archivePath, entryNames, destDir, options, error);
}

QStringList ZeCompress::extractDir(QString archivePath, QString destDir) {
    return extractDir(archivePath, destDir, defaultExtraction, nullptr);
}

QStringList ZeCompress::extractDir(QString archivePath, QString destDir,
                                   const ExtractOptions &options, QString *error) {
    return PlovitFacade::extractAllEntries(archivePath, destDir, options, error);
}

// The forms with options and a sentence of the two calls that had none.

QStringList ZeCompress::getFileList(QString archivePath, const ExtractOptions &options,
                                    QString *error) {
    return PlovitFacade::entryNames(archivePath, options.onWarning, error);
}

QString ZeCompress::extractFile(QString archivePath, QString entryName, QString destPath,
                                const ExtractOptions &options, QString *error) {
    return PlovitFacade::extractOneEntry(archivePath, entryName, destPath, options, error);
}
