#ifndef PLOVIT_ENTRY_INFO_H
#define PLOVIT_ENTRY_INFO_H

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <plovit/plovit_global.h>

// Description of an existing entry, as its central directory header gives it.
struct PLOVIT_EXPORT PlovitFileInfo {
    QString name;
    quint16 versionCreated = 0;
    quint16 versionNeeded = 0;
    quint16 flags = 0;
    quint16 method = 0;
    QDateTime dateTime;
    quint32 crc = 0;
    quint32 compressedSize = 0;
    quint32 uncompressedSize = 0;
    quint16 diskNumberStart = 0;
    quint16 internalAttr = 0;
    quint32 externalAttr = 0;
    QString comment;
    QByteArray extra;
};

// Description of an entry about to be written.
struct PLOVIT_EXPORT PlovitNewInfo {
    QString name;
    QDateTime dateTime;
    quint16 internalAttr = 0;
    quint32 externalAttr = 0;
    QString comment;
    QByteArray extraLocal;
    QByteArray extraGlobal;
    quint32 uncompressedSize = 0;

    explicit PlovitNewInfo(const QString &name);
    PlovitNewInfo(const QString &name, const QString &file);
    void setFileDateTime(const QString &file);
};

#endif
