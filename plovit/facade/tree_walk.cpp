#include "tree_walk.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <atomic>

#include "fs.h"

namespace PlovitFacade {

namespace {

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

// What a walk keeps from one directory to the next, so that each path is
// resolved once.
struct TreeWalk {
    QDir base;
    bool recurse;
    QString archiveName;
    QString archiveCanonical;
    // Canonical paths of the directory being read and of those above it.
    QStringList chain;
    QVector<Source> *sources;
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
        walk.sources->append(Source{dirPath, prefix, true});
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
        walk.sources->append(Source{path, prefix + file.name, false});
    }
    return true;
}

// The canonical path of a file that need not exist yet.
QString canonicalOfFile(const QString &path) {
    const QFileInfo info(path);
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    return dir.isEmpty() ? QString() : childPath(dir, info.fileName());
}

} // namespace

bool collectTree(const QString &dirPath, const QString &baseDir,
                 const ZeCompress::CompressOptions &options, const QString &archiveName,
                 QVector<Source> *sources) {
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

} // namespace PlovitFacade
