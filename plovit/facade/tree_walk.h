#ifndef PLOVIT_FACADE_TREE_WALK_H
#define PLOVIT_FACADE_TREE_WALK_H

// compressDir's walk of a directory tree: the sources it writes, in the order
// of their entries, each path resolved once. Nothing here is exported from
// the library.

#include <QString>
#include <QVector>

#include <plovit/compress_facade.h>

#include "parallel_compressor.h"

namespace PlovitFacade {

// Lists the sources compressDir writes from the tree below dirPath, in the
// order of their entries, leaving out the archive at archiveName itself;
// false where a directory cannot be listed.
bool collectTree(const QString &dirPath, const QString &baseDir,
                 const ZeCompress::CompressOptions &options, const QString &archiveName,
                 QVector<Source> *sources);

} // namespace PlovitFacade

#endif
