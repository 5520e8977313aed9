/*
 * Turns status codes and a PlovitErrorContext into English sentences, and answers questions about
 * an entry's method and encryption and about whether an archive is ZIP64. PlovitMessages::sentence
 * picks the wording by status and hands the less simple cases to helpers that look at the
 * context's entry name, method and encryption, which setEntry takes from an entry's header.
 * Phrases about the entry are empty when no name is known, so one format serves both cases. ZIP64
 * detection runs apart from this: it wraps a QIODevice in a function table, lets the engine search
 * for the end record through it, and puts the device's position back.
 */
#include "messages.h"

#include <QByteArray>
#include <QFile>
#include <QIODevice>

#include <zlib.h>

#include <cerrno>

#include <plovit/engine/filefunc.h>
#include <plovit/engine/zip64_records.h>
#include <plovit/engine/zip_bytes.h>
#include <plovit/engine/zip_codec.h>
#include <plovit/engine/zip_end_record.h>
#include <plovit/engine/zip_io.h>
#include <plovit/engine/zip_records.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>

namespace {

// Bits 0 and 6 of an entry's flags. encryptionOf looks at the second only when the first is set.
const quint16 kFlagEncrypted = 0x0001;
const quint16 kFlagStrongEncryption = 0x0040;
const quint16 kMethodAes = 99;
// A 32-bit size field at this value says that the real size stands in the entry's ZIP64 extra
// field.
const quint32 kZip64Marker32 = 0xFFFFFFFFu;

// A read-only table onto a device the caller opened, which the engine's
// end-record search reads through; it never opens or closes the device.
QIODevice *deviceOf(void *stream) {
    return static_cast<QIODevice *>(stream);
}

// A failed read becomes the largest unsigned value, which cannot be taken for a short count; 0 at
// the end of the data is passed on as it is.
uint32_t readDevice(void *, void *stream, void *buffer, uint32_t size) {
    const qint64 got = deviceOf(stream)->read(static_cast<char *>(buffer), size);
    return got < 0 ? 0xFFFFFFFFu : uint32_t(got);
}

// Touches nothing and returns the value readDevice gives for a failure.
uint32_t writeNothing(void *, void *, const void *, uint32_t) {
    return 0xFFFFFFFFu;
}

int64_t tellDevice(void *, void *stream) {
    return deviceOf(stream)->pos();
}

// Returns 0 on success and 1 on failure. The offset is unsigned, so from the end it counts
// backwards: 22 in a device of 1000 bytes lands at 978. Standing exactly at the size is allowed.
int32_t seekDevice(void *, void *stream, uint64_t offset, int origin) {
    QIODevice *device = deviceOf(stream);
    const qint64 size = device->size();
    qint64 target = 0;
    if (origin == ZF_SEEK_FROM_START)
        target = qint64(offset);
    else if (origin == ZF_SEEK_FROM_CURRENT)
        target = device->pos() + qint64(offset);
    else
        target = size - qint64(offset);
    // A read-only device cannot stand past its end (Qt would warn).
    if (target < 0 || target > size)
        return 1;
    return device->seek(target) ? 0 : 1;
}

// Fills the table's error slot; failures show in the return values of the read and seek functions
// instead.
int noError(void *, void *) {
    return 0;
}

// Whether the end record at position, or a locator right in front of it,
// says ZIP64: a field at its marker, or the locator's signature.
bool recordAtSaysZip64(zio_device *io, uint64_t position) {
    // Room for the locator first and the end record behind it, so that the record sits at the same
    // place in the buffer whether or not a locator was read.
    unsigned char bytes[ZIP64_LOCATOR_SIZE + ZIP_END_RECORD_SIZE] = {};
    // A record closer to the start than a locator is long has no room for one, and reading then
    // begins at the record itself. With a locator of 20 bytes, position 500 reads from 480 and
    // position 5 reads from 5.
    const uint32_t before = position >= ZIP64_LOCATOR_SIZE ? uint32_t(ZIP64_LOCATOR_SIZE) : 0u;
    unsigned char *record = bytes + ZIP64_LOCATOR_SIZE;
    if (zio_read_at(io, position - before, record - before, before + ZIP_END_RECORD_SIZE) != ZA_OK)
        return false;
    // The 16-bit fields lie side by side: two disk numbers and two entry counts at offsets 4, 6, 8
    // and 10, ending where the directory size begins at 12.
    for (int field = ZIP_END_DISK_NUMBER; field < ZIP_END_DIRECTORY_SIZE; field += 2) {
        if (zbytes_load_le16(record + field) == ZIP64_MARKER16)
            return true;
    }
    // The directory's size and offset are 32 bits wide, so they have a marker of their own.
    if (zbytes_load_le32(record + ZIP_END_DIRECTORY_SIZE) == ZIP64_MARKER32 ||
        zbytes_load_le32(record + ZIP_END_DIRECTORY_OFFSET) == ZIP64_MARKER32)
        return true;
    // The locator's part of the buffer counts only when it was read. Its signature is enough even
    // if no field of the end record is at its marker.
    return before > 0 && zbytes_load_le32(bytes) == ZIP64_LOCATOR_SIGNATURE;
}

// The end record the reader takes; when no record holds together (the
// reader then refuses the archive), the last one the search meets.
bool archiveSaysZip64(zio_device *io) {
    zip_end_record record;
    const int status = zend_read(io, &record);
    // A record that read well but is not flagged as ZIP64 still has its raw bytes looked at, since
    // a marker or a locator may be there all the same.
    if (status == ZA_OK)
        return record.zip64 != 0 || recordAtSaysZip64(io, record.position64);
    uint64_t position = 0;
    // Only a bad archive gets the second search; any other failure answers false.
    return status == ZA_BAD_ARCHIVE && zend_find(io, &position) == ZA_OK &&
           recordAtSaysZip64(io, position);
}

// Returns an empty string for an error that has no wording here, which tells the caller to use its
// general sentence.
QString systemErrorText(int error, const QString &entryName) {
    const QString writing = entryName.isEmpty()
                                ? QString()
                                : QStringLiteral(" while writing entry \"%1\"").arg(entryName);
    switch (error) {
    case ENOSPC:
        return QStringLiteral("the disk is full%1").arg(writing);
#ifdef EDQUOT
    // Not every platform defines EDQUOT, hence the condition around this case.
    case EDQUOT:
        return QStringLiteral("the disk quota is used up%1").arg(writing);
#endif
    default:
        return QString();
    }
}

// The phrase brings its own leading space, so formats put %1 straight behind a word: "out of
// memory%1" becomes "out of memory" or "out of memory in entry "a.txt"".
QString entryPhrase(const PlovitErrorContext &context) {
    return context.entryName.isEmpty() ? QString()
                                       : QStringLiteral(" in entry \"%1\"").arg(context.entryName);
}

QString ofEntry(const PlovitErrorContext &context, const QString &thing) {
    return context.entryName.isEmpty() ? thing
                                       : QStringLiteral("%1 \"%2\"").arg(thing, context.entryName);
}

// methodName answers "method 42" for a number it has no name for; testing for that prefix avoids
// "compression method 42 (method 42)". Method 8 gives "compression method 8 (deflate)".
QString methodPhrase(int method) {
    const QString name = PlovitMessages::methodName(method);
    return name.startsWith(QLatin1String("method "))
               ? QStringLiteral("compression method %1").arg(method)
               : QStringLiteral("compression method %1 (%2)").arg(method).arg(name);
}

const char zip64OpenText[] = "cannot open the archive: its ZIP64 end records are missing or "
                             "damaged";

// The data failed a check: after a traditional password that passed its one
// check byte, a wrong password is the likelier cause.
QString damagedData(const PlovitErrorContext &context, const QString &why) {
    if (context.encryption == PlovitErrorContext::Traditional)
        return QStringLiteral("wrong password or damaged data%1 (%2)")
            .arg(entryPhrase(context), why);
    // Both texts go into one arg call, which fills the places in a single pass. With chained
    // calls, an entry named "a%2.txt" would have the reason put into its name.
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
    // A negative method skips this test, so such an entry is reported as damaged rather than
    // unsupported.
    if (context.method >= 0 && !PlovitMessages::isMethodSupported(context.method))
        return QStringLiteral("%1 uses %2, which is not supported")
            .arg(ofEntry(context, QStringLiteral("entry")), methodPhrase(context.method));
    if (context.entryName.isEmpty())
        return QStringLiteral("damaged central directory");
    // An entry whose sizes live in its ZIP64 field is refused mostly because
    // its local header does not say what the directory says.
    if (context.zip64)
        return QStringLiteral("damaged header%1: its local and central headers disagree")
            .arg(entryPhrase(context));
    return QStringLiteral("damaged header%1").arg(entryPhrase(context));
}

QString paramError(const PlovitErrorContext &context) {
    // A named limit is the most exact cause and goes first, then a method that cannot be written;
    // the general sentence is left for the rest.
    if (!context.limit.isEmpty())
        return QStringLiteral("a limit of the ZIP format was passed%1: %2")
            .arg(entryPhrase(context), context.limit);
    if (context.method >= 0 && !PlovitMessages::isMethodWritable(context.method))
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
    // The flag is only raised here, never cleared, so a true set earlier survives. Name, method
    // and encryption are replaced each time.
    if (info.compressedSize == kZip64Marker32 || info.uncompressedSize == kZip64Marker32)
        zip64 = true;
}

// Takes the engine's ZA_ codes and zlib's own Z_ codes in one switch. Success gives an empty
// string.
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
        // The sequential device is tested before ZIP64, so its sentence wins when both are set.
        if (context.sequentialDevice)
            return QStringLiteral("cannot open the archive: a sequential device (a pipe or a "
                                  "socket) takes only a new archive (mdCreate)");
        if (context.zip64)
            return QString::fromLatin1(zip64OpenText);
        return QStringLiteral("cannot open the archive: missing, unreadable, or not a ZIP archive");
    case ZA_PARAM_ERROR:
        return paramError(context);
    // A nonzero systemError in the context goes before the engine's last recorded one. Only a full
    // disk or a used-up quota gets its own sentence.
    case ZA_ERRNO: {
        const int error =
            context.systemError != 0 ? context.systemError : device_last_system_error();
        const QString cause = systemErrorText(error, context.entryName);
        if (!cause.isEmpty())
            return cause;
        return QStringLiteral("input/output error%1").arg(entryPhrase(context));
    }
    case ZA_NO_SUCH_ENTRY:
        return context.entryName.isEmpty()
                   ? QStringLiteral("no such entry")
                   : QStringLiteral("no entry named \"%1\"").arg(context.entryName);
    case ZA_PASSWORD_NEEDED:
        return QStringLiteral("%1 is encrypted: a password is needed")
            .arg(ofEntry(context, QStringLiteral("entry")));
    case ZA_MEMORY_LIMIT:
        return QStringLiteral("cannot decode %1: %2")
            .arg(ofEntry(context, QStringLiteral("entry")),
                 context.reason.isEmpty()
                     ? QStringLiteral("it needs more memory than the limit allows")
                     : context.reason);
    case Z_MEM_ERROR:
        return QStringLiteral("out of memory%1").arg(entryPhrase(context));
    case Z_VERSION_ERROR:
        return QStringLiteral("the zlib in use does not match the one built against");
    case ZA_INTERNAL_ERROR:
        return QStringLiteral("internal error%1").arg(entryPhrase(context));
    case ZA_END_OF_LIST:
        return QStringLiteral("no further entry");
    default:
        // The number is filled in first and the entry phrase last, so a "%1" within an entry name
        // stays as it is.
        return QStringLiteral("error %1%2").arg(status).arg(entryPhrase(context));
    }
}

// The default's "method " prefix is what methodPhrase tests for; a real name starting that way
// would be lost there.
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
    case 20: // the number early writers gave zstd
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
    // 99 marks an AES entry rather than a way of compressing; the real method stands in its AES
    // extra field.
    case 99:
        return QStringLiteral("AES");
    default:
        return QStringLiteral("method %1").arg(method);
    }
}

// The sign is tested before the cast, as -1 would turn into 4294967295.
bool PlovitMessages::isMethodSupported(int method) {
    return method >= 0 && zc_can_decode(uint32_t(method));
}

bool PlovitMessages::isMethodWritable(int method) {
    return method >= 0 && zc_can_encode(uint32_t(method));
}

int PlovitMessages::maxLevel(int method) {
    return method >= 0 ? zc_max_level(uint32_t(method)) : 0;
}

// The order decides: AES is settled before the flags are read. For other entries, flags 0x0041
// give strong encryption, 0x0001 traditional, and 0x0040 alone not encrypted.
PlovitErrorContext::Encryption PlovitMessages::encryptionOf(const PlovitFileInfo &info) {
    if (info.isAes())
        return PlovitErrorContext::Aes;
    // Method 99 in an entry that isAes has just turned down: its encryption cannot be told.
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

// False also covers a device that cannot be searched: null, closed, not readable or sequential.
bool PlovitMessages::usesZip64(QIODevice *device) {
    if (!device || !device->isOpen() || !device->isReadable() || device->isSequential())
        return false;
    zlib_filefunc64_def_s table = {nullptr,    readDevice, writeNothing, tellDevice,
                                   seekDevice, nullptr,    noError,      nullptr};
    zio_device io;
    zio_use_table64(&io, &table);
    zio_attach(&io, device);
    const qint64 saved = device->pos();
    const bool zip64 = archiveSaysZip64(&io);
    zio_release(&io);
    // The search moves the device about; the caller finds it where it stood before.
    device->seek(saved);
    return zip64;
}

// A file that cannot be opened gives false, the same answer as an archive without ZIP64.
bool PlovitMessages::usesZip64(const QString &archivePath) {
    QFile file(archivePath);
    return file.open(QIODevice::ReadOnly) && usesZip64(&file);
}

// ---- archives read from sequential devices ---------------------------------

QString PlovitMessages::sequentialDevice(SequentialNeed need, const QString &detail) {
    switch (need) {
    case NeedsDirectory:
        return QStringLiteral("cannot look up an entry by name in an archive read from a "
                              "sequential device: its central directory comes last");
    case NeedsEnd:
        return QStringLiteral("the entry count and comment of an archive read from a sequential "
                              "device are known once its end is reached");
    case NeedsGoingBack:
        return QStringLiteral("an archive read from a sequential device is read once, front to "
                              "back: it cannot go back to an entry already passed");
    case NeedsSecondRead:
        return QStringLiteral("an entry of an archive read from a sequential device is read "
                              "once: its data has passed");
    // The one case that uses detail; the others return fixed sentences and ignore it.
    case Damaged:
        break;
    }
    if (detail.isEmpty())
        return QStringLiteral("damaged archive on a sequential device");
    return QStringLiteral("damaged archive on a sequential device: %1").arg(detail);
}
