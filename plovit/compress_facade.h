#ifndef PLOVIT_COMPRESS_FACADE_H
#define PLOVIT_COMPRESS_FACADE_H

#include <QString>
#include <QStringList>

#include <plovit/plovit_global.h>

class Plovit;

// One-call compression and extraction over the local file system. Every call
// either completes or removes what it wrote.
class PLOVIT_EXPORT ZeCompress {
public:
    static bool compressFile(QString archivePath, QString sourcePath);
    static bool compressFiles(QString archivePath, QStringList sourcePaths);
    static bool compressDir(QString archivePath, QString sourceDir, bool recurse = true);

    static QStringList getFileList(QString archivePath);
    static QString extractFile(QString archivePath, QString entryName,
                               QString destPath = QString());
    static QStringList extractFiles(QString archivePath, QStringList entryNames,
                                    QString destDir = QString());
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
