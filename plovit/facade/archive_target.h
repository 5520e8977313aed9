#ifndef PLOVIT_FACADE_ARCHIVE_TARGET_H
#define PLOVIT_FACADE_ARCHIVE_TARGET_H

// Writing a new archive for the compress calls: its temporary, the sources
// written into it and the rename that puts it in place. Nothing here is
// exported from the library.

#include <QString>
#include <QVector>

class QIODevice;

#include <functional>
#include <memory>

class QFile;

#include <plovit/compress_facade.h>

#include "parallel_compressor.h"

namespace PlovitFacade {

// Where a new archive is written: a temporary beside the file it is to
// replace, so that a failed call leaves whatever was there as it was.
struct ArchiveTarget {
    QString name;      // absolute, as the caller named it
    QString finalPath; // the file replaced: a link at the name is written through
    QString tempPath;
    bool existed = false;
    std::shared_ptr<QFile> file; // the temporary, open while the archive is written
};

// Puts sentence into *error (when given and still empty); always false.
bool setError(QString *error, const QString &sentence);

// Lists a call's sources once the archive's target is known (a walk must
// skip the archive itself); false with a sentence when it cannot.
using CollectSources =
    std::function<bool(const ArchiveTarget &target, QVector<Source> *sources, QString *sentence)>;

// Writes a new archive at archivePath from the sources collect lists, to a
// temporary beside it that takes its place only when everything was written
// and the call was not cancelled on the way.
bool writeNewArchive(const QString &archivePath, const ZeCompress::CompressOptions &options,
                     QString *error, const CollectSources &collect);

// Writes a new archive into the caller's device from the sources collect
// lists (the target names the device's file, if it is one, for the walk to
// skip): front to back, nothing sought, on a sequential device. A call that
// fails gives the archive up, so the device never ends in an archive's end
// records; the device is closed either way.
bool writeNewArchiveTo(QIODevice *device, const ZeCompress::CompressOptions &options,
                       QString *error, const CollectSources &collect);

} // namespace PlovitFacade

#endif
