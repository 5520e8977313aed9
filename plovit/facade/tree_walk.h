#ifndef PLOVIT_FACADE_TREE_WALK_H
#define PLOVIT_FACADE_TREE_WALK_H

// compressDir's walk of a directory tree: the sources it writes, in the order
// of their entries, each path resolved once. Nothing here is exported from
// the library.

#include <QString>
#include <QStringList>
#include <QVector>

#include <plovit/compress_facade.h>

#include "parallel_compressor.h"

namespace PlovitFacade {

// Lists the sources compressDir writes from the tree below sourceDir, in
// the order of their entries, leaving out the files at the absolute paths
// of leftOut (the archive being written and its temporary); false where a
// directory cannot be listed or the call was cancelled. options.onWarning,
// when set, is told of each name the walk passes over.
bool collectTree(const QString &sourceDir, const ZeCompress::CompressOptions &options,
                 const QStringList &leftOut, QVector<Source> *sources);

// relative below dir, as the caller named dir: how warnings and
// ZeCompress::listFiles show a name.
QString joinedPath(const QString &dir, const QString &relative);

} // namespace PlovitFacade

#endif
