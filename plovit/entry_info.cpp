#include "entry_info.h"

#include <QFileInfo>

PlovitNewInfo::PlovitNewInfo(const QString &name)
    : name(name), dateTime(QDateTime::currentDateTime()) {}

PlovitNewInfo::PlovitNewInfo(const QString &name, const QString &file) : name(name) {
    const QFileInfo info(file);
    const QDateTime modified = info.lastModified();
    dateTime = info.exists() ? modified : QDateTime::currentDateTime();
}

void PlovitNewInfo::setFileDateTime(const QString &file) {
    // A file that is not there leaves the time as it was.
    const QFileInfo info(file);
    if (info.exists())
        dateTime = info.lastModified();
}
