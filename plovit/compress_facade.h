#ifndef PLOVIT_COMPRESS_FACADE_H
#define PLOVIT_COMPRESS_FACADE_H

#include <QString>
#include <QStringList>

#include <plovit/plovit_global.h>

class Plovit;

/*!
    One-call compression and extraction over the local file system.

    Every call either completes or removes what it wrote, and reports failure
    only through its result: false, an empty string or an empty list (an empty
    list is also the answer for an empty archive or an empty request). Archives
    are always written new, with deflated entries stamped with their source's
    modification time and permissions.
*/
class PLOVIT_EXPORT ZeCompress {
public:
    //! Writes \a sourcePath into a new archive as an entry named by its last path component.
    static bool compressFile(QString archivePath, QString sourcePath);
    //! Writes each file of \a sourcePaths, in order, named by its last path component.
    static bool compressFiles(QString archivePath, QStringList sourcePaths);
    /*!
        Writes the files of \a sourceDir (with \a recurse, of its whole tree,
        subdirectories first), named by their paths relative to \a sourceDir.
        Hidden files and empty directories are left out, the archive never adds
        itself, and a link back to an ancestor is not followed again.
    */
    static bool compressDir(QString archivePath, QString sourceDir, bool recurse = true);

    //! Every entry name, in directory order; empty when the archive cannot be read.
    static QStringList getFileList(QString archivePath);
    /*!
        Extracts the first entry named \a entryName (compared case-insensitively)
        to \a destPath, or, when that is empty, to the entry's name below the
        current directory. Returns the written file's absolute path.
    */
    static QString extractFile(QString archivePath, QString entryName,
                               QString destPath = QString());
    /*!
        Extracts each of \a entryNames below \a destDir and returns the written
        paths in the same order; folder entries are made as directories and
        reported with a trailing "/". A name that would land outside
        \a destDir fails the call.
    */
    static QStringList extractFiles(QString archivePath, QStringList entryNames,
                                    QString destDir = QString());
    //! Extracts every entry below \a destDir, as extractFiles() does for all names.
    static QStringList extractDir(QString archivePath, QString destDir = QString());

    /*!
        Where an entry named \a entryName lands below \a destDir: the cleaned
        absolute path, or a null string when the name is empty, absolute,
        climbs out of \a destDir or names \a destDir itself. Backslashes count
        as separators. Extraction uses this check for every name.
    */
    static QString containedPath(QString destDir, QString entryName);

private:
    static bool compressFile(Plovit *archive, QString sourcePath, QString entryName);
    static bool compressSubDir(Plovit *archive, QString dirPath, QString baseDir, bool recurse);
    static bool extractFile(Plovit *archive, QString entryName, QString destPath);
    static QStringList extractNames(Plovit *archive, const QStringList &names,
                                    const QString &destDir);
    static bool removeFile(QStringList paths);
};

#endif
