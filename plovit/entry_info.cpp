#include "entry_info.h"

#include <QFile>
#include <QFileInfo>

#include <plovit/engine/zip_attributes.h>
#include <plovit/engine/zip_extra.h>
#include <plovit/engine/zip_status.h>

namespace {

bool aesFieldOf(const PlovitFileInfo &info, zip_aes_field *field) {
    if (info.method != ZIP_METHOD_AES)
        return false;
    return zip_extra_find_aes(reinterpret_cast<const unsigned char *>(info.extra.constData()),
                              uint32_t(info.extra.size()), field) == ZA_OK;
}

} // namespace

bool PlovitFileInfo::isAes() const {
    zip_aes_field field;
    return aesFieldOf(*this, &field);
}

int PlovitFileInfo::aesKeyBits() const {
    zip_aes_field field;
    if (!aesFieldOf(*this, &field))
        return 0;
    return 64 + 64 * int(field.strength);
}

int PlovitFileInfo::aesVersion() const {
    zip_aes_field field;
    return aesFieldOf(*this, &field) ? int(field.version) : 0;
}

quint16 PlovitFileInfo::dataMethod() const {
    zip_aes_field field;
    return aesFieldOf(*this, &field) ? quint16(field.method) : method;
}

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

void PlovitNewInfo::setFilePermissions(const QString &file) {
    // Asked first, the type query's stat also answers whether the file exists
    // and its mode bits; asked alone, each would cost a system call of its own.
    const QFileInfo info(file);
    const bool directory = info.isDir();
    if (!info.exists())
        return;
    // The writer declares a Unix host, so readers take the mode from the high
    // half; without it unzip would restore every file with no permissions.
    const struct {
        QFile::Permission permission;
        quint32 bit;
    } modeBits[] = {{QFile::ReadOwner, 0400}, {QFile::WriteOwner, 0200}, {QFile::ExeOwner, 0100},
                    {QFile::ReadGroup, 040},  {QFile::WriteGroup, 020},  {QFile::ExeGroup, 010},
                    {QFile::ReadOther, 04},   {QFile::WriteOther, 02},   {QFile::ExeOther, 01}};
    quint32 mode = directory ? ZATTR_DIRECTORY : ZATTR_REGULAR;
    // Bit by bit: the set of all permissions includes the current user's,
    // which are found with an access() call each.
    for (const auto &row : modeBits) {
        if (info.permission(row.permission))
            mode |= row.bit;
    }
    externalAttr = zattr_from_unix_mode(mode);
}
