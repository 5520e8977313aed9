#include "tree_walk.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <atomic>
#include <functional>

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
    // Built in one allocation: a path is made for every file of the tree.
    const bool slash = !dirPath.endsWith(QLatin1Char('/'));
    QString path;
    path.reserve(dirPath.size() + (slash ? 1 : 0) + name.size());
    path.append(dirPath);
    if (slash)
        path.append(QLatin1Char('/'));
    path.append(name);
    return path;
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

// A file the walk leaves out: its absolute name, its canonical path and
// the last component of that, found once per walk.
struct LeftOut {
    QString name;
    QString canonical;
    QString fileName;
};

bool isLeftOut(const QString &path, const DirItem &item, const LeftOut &file) {
    if (path == file.name)
        return true;
    // The tree may be reached through a link while the archive is named directly.
    if (file.canonical.isEmpty())
        return false;
    // Resolving a path costs a system call per component, so it is done only
    // for a file that can resolve to the archive: a link, or a file of the
    // archive's own name (compared loosely, for file systems that ignore case).
    if (!item.isLink && item.name.compare(file.fileName, Qt::CaseInsensitive) != 0)
        return false;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() && canonical == file.canonical;
}

// What a walk keeps from one directory to the next, so that each path is
// resolved once.
struct TreeWalk {
    QDir base;
    QString shownBase; // the source directory as the caller named it
    bool recurse = true;
    QVector<LeftOut> leftOut;
    // Canonical paths of the directory being read and of those above it.
    QStringList chain;
    QVector<Source> *sources = nullptr;
    // What the options select: hidden names, files, and directory entries.
    bool hidden = false;
    bool files = true;
    bool dirEntries = false;
    const std::atomic<bool> *cancel = nullptr;
    // The caller's onWarning, or null when it is not set.
    const std::function<void(const QString &)> *onWarning = nullptr;
};

bool isLeftOut(const TreeWalk &walk, const QString &path, const DirItem &item) {
    for (const LeftOut &file : walk.leftOut) {
        if (isLeftOut(path, item, file))
            return true;
    }
    return false;
}

void warnSkipped(const TreeWalk &walk, const QString &relative, const char *why) {
    (*walk.onWarning)(QStringLiteral("skipping %1: %2")
                          .arg(joinedPath(walk.shownBase, relative), QLatin1String(why)));
}

bool listTree(TreeWalk &walk, const QString &dirPath);

// Descends into each subdirectory of dirPath but those that lead back up.
bool listSubDirs(TreeWalk &walk, const QString &dirPath, const QString &prefix,
                 const QList<DirItem> &subDirs) {
    for (const DirItem &subDir : subDirs) {
        const QString path = childPath(dirPath, subDir.name);
        const QString canonical = canonicalOfSubDir(path, subDir, walk.chain.last());
        // A link back to an ancestor would make the walk endless.
        if (!canonical.isEmpty() && walk.chain.contains(canonical)) {
            if (walk.onWarning)
                warnSkipped(walk, prefix + subDir.name, "link loop");
            continue;
        }
        walk.chain.append(canonical);
        const bool listed = listTree(walk, path);
        walk.chain.removeLast();
        if (!listed)
            return false;
    }
    return true;
}

// dirPath is absolute and clean, as QDir::absolutePath gives it. Each
// directory's entry comes before its subdirectories, and they before its files.
bool listTree(TreeWalk &walk, const QString &dirPath) {
    if (walk.cancel && walk.cancel->load())
        return false;
    QList<DirItem> subDirs;
    QList<DirItem> files;
    // Broken links and special files are named only where files are taken.
    QList<SkippedItem> skipped;
    const bool noteSkipped = walk.onWarning && walk.files;
    if (!listDirectory(dirPath, &subDirs, &files, walk.hidden, noteSkipped ? &skipped : nullptr))
        return false;
    const QString relative = walk.base.relativeFilePath(dirPath);
    const bool atBase = relative.isEmpty() || relative == QLatin1String(".");
    // A file's name is its directory's and its own: asking QDir for each
    // costs a path analysis per file, as much as deflating a small one.
    const QString prefix = atBase ? QString() : relative + QLatin1Char('/');
    for (const SkippedItem &item : std::as_const(skipped))
        warnSkipped(walk, prefix + item.name,
                    item.brokenLink ? "broken link" : "not a regular file");
    if (walk.dirEntries && !atBase)
        walk.sources->append(Source{dirPath, prefix, true});
    if (!walk.files)
        files.clear();
    if (walk.recurse && !listSubDirs(walk, dirPath, prefix, subDirs))
        return false;
    for (const DirItem &file : std::as_const(files)) {
        const QString path = childPath(dirPath, file.name);
        if (!isLeftOut(walk, path, file))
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

LeftOut leftOutFile(const QString &name) {
    const QFileInfo named(name);
    LeftOut file{name, canonicalOfFile(named.isSymLink() ? named.symLinkTarget() : name),
                 QString()};
    file.fileName = QFileInfo(file.canonical).fileName();
    return file;
}

} // namespace

QString joinedPath(const QString &dir, const QString &relative) {
    if (dir.isEmpty() || dir.endsWith(QLatin1Char('/')))
        return dir + relative;
    return dir + QLatin1Char('/') + relative;
}

bool collectTree(const QString &sourceDir, const ZeCompress::CompressOptions &options,
                 const QStringList &leftOut, QVector<Source> *sources) {
    TreeWalk walk;
    walk.base = QDir(sourceDir);
    walk.shownBase = sourceDir;
    walk.recurse = options.recurse;
    for (const QString &name : leftOut)
        walk.leftOut.append(leftOutFile(name));
    walk.chain = walkChain(sourceDir, sourceDir);
    walk.sources = sources;
    walk.hidden = options.filters.testFlag(QDir::Hidden);
    walk.files = options.filters.testFlag(QDir::Files);
    walk.dirEntries = options.filters.testFlag(QDir::Dirs);
    walk.cancel = options.cancel;
    if (options.onWarning)
        walk.onWarning = &options.onWarning;
    return listTree(walk, QDir(sourceDir).absolutePath());
}

} // namespace PlovitFacade
