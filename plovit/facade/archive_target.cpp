/*
 * Writes a new archive either over a file path or straight into a caller's device. Both routes
 * check the method before creating anything, let collect list the sources once the target is
 * known, pass them to writeEntries and look for a cancel once more before closing. The path route
 * fills a temporary and renames it into place last, so an earlier failure leaves the old file
 * alone; the device route can only give the archive up.
 */
#include "archive_target.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

#include <memory>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/engine/zip_writer.h>

#include "fs.h"

namespace PlovitFacade {

namespace {

// Follows a link at the name first: with a.zip linking to /data/b.zip, name keeps the absolute
// path of a.zip, finalPath is /data/b.zip and the temporary is created in /data. Missing parent
// directories are made on the way.
bool prepareTarget(const QString &archivePath, ArchiveTarget *target) {
    const QFileInfo location(archivePath);
    QDir().mkpath(location.absolutePath());
    target->name = location.absoluteFilePath();
    QFileInfo info(target->name);
    target->finalPath = info.isSymLink() ? info.symLinkTarget() : target->name;
    info.setFile(target->finalPath);
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well;
    // such a link then counts as existing and is refused by the isFile() test.
    target->existed = info.exists() || info.isSymLink();
    // A file we may not write stays untouched, and so does anything that is no file.
    if (target->existed && (!info.isFile() || !info.isWritable()))
        return false;
    return createTempIn(info.absolutePath(), &target->tempPath);
}

std::unique_ptr<Plovit> createArchive(const QString &archivePath, ArchiveTarget *target) {
    if (!prepareTarget(archivePath, target))
        return nullptr;
    // Opened for reading too, so that it is not truncated: ext4 writes back at
    // the close every file truncated to zero, which would stall the call there.
    target->file = std::make_shared<QFile>(target->tempPath);
    // The archive is given a bare pointer to the file, so target->file has to stay alive until the
    // archive is gone.
    std::unique_ptr<Plovit> archive(new Plovit(target->file.get()));
    if (!target->file->open(QIODevice::ReadWrite) || !archive->open(Plovit::mdCreate)) {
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
    // The status is read after close(), since finishing the archive can itself fail, and nothing
    // is renamed unless it is ZA_OK.
    archive->close();
    if (archive->getZipError() != ZA_OK)
        return abandonArchive(archive, target);
    archive.reset();
    // The archive replaced keeps its permissions, as when it was rewritten in place.
    if (target.existed)
        QFile::setPermissions(target.tempPath, QFile::permissions(target.finalPath));
    // Permissions are set before this step, so that the new file does not first appear at
    // finalPath with the temporary's own.
    if (!replaceFile(target.tempPath, target.finalPath)) {
        QFile::remove(target.tempPath);
        return false;
    }
    return true;
}

} // namespace

bool setError(QString *error, const QString &sentence) {
    if (error && error->isEmpty())
        *error = sentence;
    return false;
}

bool writeNewArchive(const QString &archivePath, const ZeCompress::CompressOptions &options,
                     QString *error, const CollectSources &collect) {
    // setError writes only into an empty string, so text left from an earlier call would hide this
    // call's sentence.
    if (error)
        error->clear();
    QString refused;
    if (!checkMethod(options, &refused))
        return setError(error, refused);
    // Declared before the archive and so destroyed after it, which keeps target.file alive for as
    // long as the archive exists.
    ArchiveTarget target;
    std::unique_ptr<Plovit> archive = createArchive(archivePath, &target);
    if (!archive)
        return setError(error, QStringLiteral("cannot create the archive \"%1\"").arg(archivePath));
    QString sentence;
    QVector<Source> sources;
    if (!collect(target, &sources, &sentence) ||
        !writeEntries(archive.get(), sources, options, &sentence)) {
        abandonArchive(archive, target);
        return setError(error, sentence);
    }
    if (isCancelled(options)) {
        abandonArchive(archive, target);
        return setError(error, cancelledSentence());
    }
    if (!finishArchive(archive, target))
        return setError(error, QStringLiteral("cannot write the archive \"%1\"").arg(archivePath));
    return true;
}

namespace {

// The file a device writes, when it is one with a name, for the walk to skip.
QString deviceFileName(QIODevice *device) {
    const auto *file = qobject_cast<QFileDevice *>(device);
    if (file == nullptr || file->fileName().isEmpty())
        return QString();
    return QFileInfo(file->fileName()).absoluteFilePath();
}

// A failed call leaves no end records behind what it wrote.
bool giveUpArchive(Plovit &archive) {
    // The writer is told to give up while its handle is still there, before close() could finish
    // the archive.
    zw_give_up(static_cast<zw_handle *>(archive.getZipFile()));
    archive.close();
    if (archive.isOpen())
        archive.close();
    return false;
}

} // namespace

bool writeNewArchiveTo(QIODevice *device, const ZeCompress::CompressOptions &options,
                       QString *error, const CollectSources &collect) {
    if (error)
        error->clear();
    if (device == nullptr)
        return setError(error, QStringLiteral("no device to write the archive to"));
    QString refused;
    if (!checkMethod(options, &refused))
        return setError(error, refused);
    Plovit archive(device);
    if (!archive.open(Plovit::mdCreate))
        return setError(error,
                        QStringLiteral("cannot write the archive: %1").arg(archive.errorString()));
    // Only name is filled in here; with no temporary on this route, collect finds the other fields
    // at their defaults.
    ArchiveTarget target;
    target.name = deviceFileName(device);
    QString sentence;
    QVector<Source> sources;
    if (!collect(target, &sources, &sentence) ||
        !writeEntries(&archive, sources, options, &sentence)) {
        giveUpArchive(archive);
        return setError(error, sentence);
    }
    if (isCancelled(options)) {
        giveUpArchive(archive);
        return setError(error, cancelledSentence());
    }
    archive.close();
    if (archive.getZipError() != ZA_OK) {
        // Taken before the second close(), so that the sentence reports the first failure.
        const QString why = archive.errorString();
        if (archive.isOpen())
            archive.close();
        return setError(error, QStringLiteral("cannot write the archive: %1").arg(why));
    }
    return true;
}

} // namespace PlovitFacade
