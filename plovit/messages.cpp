#include "messages.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>

#include <zlib.h>

#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>

namespace {

const quint16 kFlagEncrypted = 0x0001;
const quint16 kFlagStrongEncryption = 0x0040;
const quint16 kMethodAes = 99;
const quint32 kZip64Marker32 = 0xFFFFFFFFu;
const quint16 kZip64Marker16 = 0xFFFFu;

// End record: signature, then disk numbers and counts (16 bits each), the
// directory's size and offset (32 bits) and the comment length.
const int kEndRecordSize = 22;
const int kZip64LocatorSize = 20;
const int kMaxCommentLength = 0xFFFF;

quint32 load32(const char *bytes) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

quint16 load16(const char *bytes) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes);
    return quint16(b[0] | b[1] << 8);
}

// Whether the end record at offset of tail, or the bytes before it, say ZIP64.
bool endRecordSaysZip64(const QByteArray &tail, int offset) {
    const char *end = tail.constData() + offset;
    for (int field = 4; field < 12; field += 2) {
        if (load16(end + field) == kZip64Marker16)
            return true;
    }
    if (load32(end + 12) == kZip64Marker32 || load32(end + 16) == kZip64Marker32)
        return true;
    return offset >= kZip64LocatorSize &&
           load32(tail.constData() + offset - kZip64LocatorSize) == 0x07064b50u;
}

QString entryPhrase(const PlovitErrorContext &context) {
    return context.entryName.isEmpty() ? QString()
                                       : QStringLiteral(" in entry \"%1\"").arg(context.entryName);
}

QString ofEntry(const PlovitErrorContext &context, const QString &thing) {
    return context.entryName.isEmpty() ? thing
                                       : QStringLiteral("%1 \"%2\"").arg(thing, context.entryName);
}

QString methodPhrase(int method) {
    const QString name = PlovitMessages::methodName(method);
    return name.startsWith(QLatin1String("method "))
               ? QStringLiteral("compression method %1").arg(method)
               : QStringLiteral("compression method %1 (%2)").arg(method).arg(name);
}

const char zip64Text[] = "the archive uses ZIP64 records (made for archives over 4 GiB or "
                         "65,535 entries), which this library does not read";

// The data failed a check: after a traditional password that passed its one
// check byte, a wrong password is the likelier cause.
QString damagedData(const PlovitErrorContext &context, const QString &why) {
    if (context.encryption == PlovitErrorContext::Traditional)
        return QStringLiteral("wrong password or damaged data%1 (%2)")
            .arg(entryPhrase(context), why);
    return QStringLiteral("damaged data%1 (%2)").arg(entryPhrase(context), why);
}

// An entry the reader would not open: its method or encryption first, as
// they are the usual reason; a damaged header otherwise.
QString refusedEntry(const PlovitErrorContext &context) {
    switch (context.encryption) {
    case PlovitErrorContext::StrongEncryption:
        return QStringLiteral("%1 uses PKWARE strong encryption, which is not supported")
            .arg(ofEntry(context, QStringLiteral("entry")));
    case PlovitErrorContext::UnknownEncryption:
        return QStringLiteral("%1 uses an unknown kind of encryption, which is not supported")
            .arg(ofEntry(context, QStringLiteral("entry")));
    default:
        break;
    }
    if (context.method >= 0 && !PlovitMessages::isMethodSupported(context.method))
        return QStringLiteral("%1 uses %2, which is not supported")
            .arg(ofEntry(context, QStringLiteral("entry")), methodPhrase(context.method));
    if (context.zip64)
        return QString::fromLatin1(zip64Text);
    if (context.entryName.isEmpty())
        return QStringLiteral("damaged central directory");
    return QStringLiteral("damaged header%1").arg(entryPhrase(context));
}

QString paramError(const PlovitErrorContext &context) {
    if (!context.limit.isEmpty())
        return QStringLiteral("a limit of the ZIP format was passed%1: %2")
            .arg(entryPhrase(context), context.limit);
    if (context.method >= 0 && !PlovitMessages::isMethodSupported(context.method))
        return QStringLiteral("%1 is not supported for writing").arg(methodPhrase(context.method));
    return QStringLiteral("request refused%1: a wrong state, a value out of range, or a limit "
                          "of the ZIP format passed")
        .arg(entryPhrase(context));
}

} // namespace

void PlovitErrorContext::setEntry(const PlovitFileInfo &info) {
    entryName = info.name;
    method = info.dataMethod();
    encryption = PlovitMessages::encryptionOf(info);
    if (info.compressedSize == kZip64Marker32 || info.uncompressedSize == kZip64Marker32)
        zip64 = true;
}

QString PlovitMessages::sentence(int status, const PlovitErrorContext &context) {
    switch (status) {
    case ZA_OK:
        return QString();
    case ZA_BAD_PASSWORD:
        return QStringLiteral("wrong password%1")
            .arg(context.entryName.isEmpty()
                     ? QString()
                     : QStringLiteral(" for entry \"%1\"").arg(context.entryName));
    case ZA_CRC_ERROR:
        return damagedData(context, context.encryption == PlovitErrorContext::Aes
                                        ? QStringLiteral("authentication code or CRC mismatch")
                                        : QStringLiteral("CRC mismatch"));
    case Z_DATA_ERROR:
        return damagedData(context, QStringLiteral("invalid compressed data"));
    case Z_BUF_ERROR:
        return damagedData(context, QStringLiteral("the compressed data ends early"));
    case Z_STREAM_ERROR:
        return damagedData(context, QStringLiteral("compression stream error"));
    case ZA_BAD_ARCHIVE:
        return refusedEntry(context);
    case ZA_OPEN_ERROR:
        if (context.zip64)
            return QString::fromLatin1(zip64Text);
        return QStringLiteral("cannot open the archive: missing, unreadable, or not a ZIP archive");
    case ZA_PARAM_ERROR:
        return paramError(context);
    case ZA_ERRNO:
        return QStringLiteral("input/output error%1").arg(entryPhrase(context));
    case Z_MEM_ERROR:
        return QStringLiteral("out of memory%1").arg(entryPhrase(context));
    case Z_VERSION_ERROR:
        return QStringLiteral("the zlib in use does not match the one built against");
    case ZA_INTERNAL_ERROR:
        return QStringLiteral("internal error%1").arg(entryPhrase(context));
    case ZA_END_OF_LIST:
        return QStringLiteral("no further entry");
    default:
        return QStringLiteral("error %1%2").arg(status).arg(entryPhrase(context));
    }
}

QString PlovitMessages::methodName(int method) {
    switch (method) {
    case 0:
        return QStringLiteral("stored");
    case 1:
        return QStringLiteral("shrink");
    case 2:
    case 3:
    case 4:
    case 5:
        return QStringLiteral("reduce");
    case 6:
        return QStringLiteral("implode");
    case 8:
        return QStringLiteral("deflate");
    case 9:
        return QStringLiteral("Deflate64");
    case 10:
        return QStringLiteral("PKWARE DCL implode");
    case 12:
        return QStringLiteral("bzip2");
    case 14:
        return QStringLiteral("LZMA");
    case 16:
        return QStringLiteral("IBM z/OS CMPSC");
    case 18:
        return QStringLiteral("IBM TERSE");
    case 19:
        return QStringLiteral("IBM LZ77");
    case 93:
        return QStringLiteral("Zstandard");
    case 94:
        return QStringLiteral("MP3");
    case 95:
        return QStringLiteral("XZ");
    case 96:
        return QStringLiteral("JPEG");
    case 97:
        return QStringLiteral("WavPack");
    case 98:
        return QStringLiteral("PPMd");
    case 99:
        return QStringLiteral("AES");
    default:
        return QStringLiteral("method %1").arg(method);
    }
}

bool PlovitMessages::isMethodSupported(int method) {
    return method == 0 || method == 8;
}

PlovitErrorContext::Encryption PlovitMessages::encryptionOf(const PlovitFileInfo &info) {
    if (info.isAes())
        return PlovitErrorContext::Aes;
    if (info.method == kMethodAes)
        return PlovitErrorContext::UnknownEncryption;
    if (!(info.flags & kFlagEncrypted))
        return PlovitErrorContext::NotEncrypted;
    if (info.flags & kFlagStrongEncryption)
        return PlovitErrorContext::StrongEncryption;
    return PlovitErrorContext::Traditional;
}

QString PlovitMessages::encryptionName(const PlovitFileInfo &info) {
    switch (encryptionOf(info)) {
    case PlovitErrorContext::NotEncrypted:
        return QString();
    case PlovitErrorContext::Traditional:
        return QStringLiteral("traditional");
    case PlovitErrorContext::Aes:
        return QStringLiteral("AES-%1").arg(info.aesKeyBits());
    case PlovitErrorContext::StrongEncryption:
        return QStringLiteral("strong encryption");
    case PlovitErrorContext::UnknownEncryption:
        break;
    }
    return QStringLiteral("unknown encryption");
}

bool PlovitMessages::usesZip64(QIODevice *device) {
    if (!device || !device->isOpen() || device->isSequential())
        return false;
    const qint64 size = device->size();
    const qint64 span = qMin<qint64>(size, kEndRecordSize + kMaxCommentLength + kZip64LocatorSize);
    const qint64 saved = device->pos();
    QByteArray tail;
    if (device->seek(size - span))
        tail = device->read(span);
    device->seek(saved);
    // The last end-record signature whose comment reaches the end exactly.
    for (int at = tail.size() - kEndRecordSize; at >= 0; --at) {
        if (load32(tail.constData() + at) == 0x06054b50u &&
            at + kEndRecordSize + load16(tail.constData() + at + 20) == tail.size())
            return endRecordSaysZip64(tail, at);
    }
    return false;
}

bool PlovitMessages::usesZip64(const QString &archivePath) {
    QFile file(archivePath);
    return file.open(QIODevice::ReadOnly) && usesZip64(&file);
}
