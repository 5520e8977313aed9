// Builds an archive from names, contents and options that the input chooses
// (new, behind other data, then added to), reads it back through Plovit and
// PlovitFile, and requires every field and every byte to come back equal.

#include <QBuffer>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QTime>

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/engine/zip_extra.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/engine/zip_writer.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "fuzz_common.h"

namespace {

struct EntrySpec {
    QByteArray name;
    QByteArray content;
    QByteArray comment;
    QByteArray extraLocal;
    QByteArray extraGlobal;
    QByteArray password; // empty: not encrypted
    int aesBits = 0;     // with a password: 0 the traditional cipher, else AES of these bits
    int aesVersion = 2;
    QDateTime dateTime;
    int method = 8;
    int level = -1;
    bool raw = false;
    int windowBits = -15;
    int memLevel = 8;
    int strategy = 0;
    quint16 internalAttr = 0;
    quint32 externalAttr = 0;
    QByteArray stored; // raw entries: the bytes handed to the writer
};

// Names, comments and passwords are zero-terminated on their way down.
QByteArray withoutZeros(QByteArray bytes) {
    bytes.replace('\0', 'z');
    return bytes;
}

// The reader takes the last end-record signature it finds for the end record,
// so a global comment holding one hides the archive from every reader.
QByteArray globalComment(QByteArray bytes) {
    bytes = withoutZeros(bytes);
    bytes.replace(QByteArray("PK\x05\x06", 4), QByteArray("PK\x05x"));
    return bytes;
}

QByteArray consumeBytes(FuzzedDataProvider &in, size_t most) {
    const std::string s = in.ConsumeRandomLengthString(most);
    return QByteArray(s.data(), int(s.size()));
}

quint32 crcOf(const QByteArray &data) {
    return quint32(crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}

QByteArray rawDeflate(const QByteArray &data) {
    z_stream stream = {};
    FUZZ_CHECK(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

EntrySpec consumeEntry(FuzzedDataProvider &in) {
    EntrySpec e;
    e.name = withoutZeros(consumeBytes(in, 40));
    e.comment = withoutZeros(consumeBytes(in, 30));
    e.extraLocal = consumeBytes(in, 40);
    e.extraGlobal = consumeBytes(in, 40);
    if (in.ConsumeBool()) {
        e.password = withoutZeros(consumeBytes(in, 16));
        e.aesBits = 64 * in.ConsumeIntegralInRange(0, 4);
        if (e.aesBits == 64)
            e.aesBits = 0;
        e.aesVersion = in.ConsumeIntegralInRange(1, 2);
        // The writer puts its own AES field into both extras; the caller's
        // stay out of the way so that the fields can be compared exactly.
        if (e.aesBits != 0 && !e.password.isEmpty()) {
            e.extraLocal.clear();
            e.extraGlobal.clear();
        }
    }
    const QByteArray piece = consumeBytes(in, 3000);
    // Repeating a piece crosses the engine's buffer borders without a large input.
    const int repeats = in.ConsumeIntegralInRange(1, 40);
    e.content = piece.repeated(piece.isEmpty() ? 1 : repeats);
    e.method = in.ConsumeBool() ? 8 : 0;
    e.level = in.ConsumeIntegralInRange(-1, 9);
    e.raw = in.ConsumeIntegralInRange(0, 4) == 0;
    const int bits = in.ConsumeIntegralInRange(9, 15);
    e.windowBits = in.ConsumeBool() ? bits : -bits;
    e.memLevel = in.ConsumeIntegralInRange(1, 9);
    e.strategy = in.ConsumeIntegralInRange(0, 4);
    e.internalAttr = in.ConsumeIntegral<quint16>();
    e.externalAttr = in.ConsumeIntegral<quint32>();
    const QDate date(in.ConsumeIntegralInRange(1980, 2107), in.ConsumeIntegralInRange(1, 12),
                     in.ConsumeIntegralInRange(1, 28));
    // DOS time keeps even seconds only.
    const QTime time(in.ConsumeIntegralInRange(0, 23), in.ConsumeIntegralInRange(0, 59),
                     2 * in.ConsumeIntegralInRange(0, 29));
    e.dateTime = QDateTime(date, time);
    if (e.raw)
        e.stored = e.method == 8 ? rawDeflate(e.content) : e.content;
    return e;
}

void writeEntry(Plovit &zip, const EntrySpec &e, FuzzedDataProvider &in) {
    PlovitNewInfo info(QString::fromLatin1(e.name));
    info.dateTime = e.dateTime;
    info.internalAttr = e.internalAttr;
    info.externalAttr = e.externalAttr;
    info.comment = QString::fromLatin1(e.comment);
    info.extraLocal = e.extraLocal;
    info.extraGlobal = e.extraGlobal;
    info.uncompressedSize = quint32(e.content.size());
    if (e.aesBits != 0) {
        info.encryption = e.aesBits == 128   ? PlovitNewInfo::Aes128
                          : e.aesBits == 192 ? PlovitNewInfo::Aes192
                                             : PlovitNewInfo::Aes256;
        info.aesVersion = e.aesVersion;
    }
    PlovitFile entry(&zip);
    const char *password = e.password.isEmpty() ? nullptr : e.password.constData();
    FUZZ_CHECK(entry.open(QIODevice::WriteOnly, info, password, crcOf(e.content), e.method, e.level,
                          e.raw, e.windowBits, e.memLevel, e.strategy));
    const QByteArray &bytes = e.raw ? e.stored : e.content;
    const int chunk = in.ConsumeIntegralInRange(1, 20000);
    for (int at = 0; at < bytes.size(); at += chunk)
        FUZZ_CHECK(entry.write(bytes.constData() + at, qMin(chunk, bytes.size() - at)) ==
                   qMin(chunk, bytes.size() - at));
    FUZZ_CHECK(entry.pos() == bytes.size());
    entry.close();
    FUZZ_CHECK(entry.getZipError() == ZA_OK);
    FUZZ_CHECK(!entry.isOpen());
}

void writeBatch(QBuffer &device, Plovit::Mode mode, const QList<EntrySpec> &batch,
                const QByteArray &comment, FuzzedDataProvider &in) {
    Plovit zip(&device);
    zip.setFileNameCodec("ISO-8859-1");
    zip.setCommentCodec("ISO-8859-1");
    FUZZ_CHECK(zip.open(mode));
    for (const EntrySpec &e : batch)
        writeEntry(zip, e, in);
    zip.setComment(QString::fromLatin1(comment));
    zip.close();
    FUZZ_CHECK(zip.getZipError() == ZA_OK);
    FUZZ_CHECK(!device.isOpen());
}

QByteArray readAll(PlovitFile &entry) {
    QByteArray out;
    char buffer[6000];
    for (;;) {
        const qint64 got = entry.read(buffer, sizeof buffer);
        FUZZ_CHECK(got >= 0);
        if (got == 0)
            break;
        out.append(buffer, int(got));
    }
    return out;
}

// The caller's extra bytes as written: an extended timestamp of the entry's
// time behind them, unless they hold one or the time is beyond a signed
// 32-bit count of seconds. The local and central forms agree for a
// modification time alone.
QByteArray withTimeField(const QByteArray &extra, const QDateTime &when) {
    const qint64 seconds = when.toSecsSinceEpoch();
    zip_extra_item item;
    if (seconds < INT32_MIN || seconds > INT32_MAX ||
        zip_extra_find(extra.constData(), uint32_t(extra.size()), 0x5455, &item))
        return extra;
    QByteArray field("\x55\x54\x05\x00\x01", 5);
    for (int i = 0; i < 4; ++i)
        field.append(char((quint32(qint32(seconds)) >> (8 * i)) & 0xFF));
    return extra + field;
}

// The time reading gives: the first extended timestamp's, else the DOS time.
QDateTime timeRead(const QByteArray &extra, const QDateTime &dos) {
    zip_time_field field;
    if (zip_extra_find_time(reinterpret_cast<const unsigned char *>(extra.constData()),
                            uint32_t(extra.size()), &field) == ZA_OK &&
        field.has_modified)
        return QDateTime::fromSecsSinceEpoch(field.modified);
    return dos;
}

void checkEntry(Plovit &zip, const EntrySpec &e) {
    PlovitFileInfo info;
    FUZZ_CHECK(zip.getCurrentFileInfo(&info));
    FUZZ_CHECK(info.name.toLatin1() == e.name);
    FUZZ_CHECK(info.comment.toLatin1() == e.comment);
    const bool aes = e.aesBits != 0 && !e.password.isEmpty();
    const QByteArray expectedGlobal = withTimeField(e.extraGlobal, e.dateTime);
    if (aes) {
        FUZZ_CHECK(info.isAes() && info.extra.size() == expectedGlobal.size() + 11);
        FUZZ_CHECK(info.extra.startsWith(expectedGlobal));
        FUZZ_CHECK(info.aesKeyBits() == e.aesBits && info.aesVersion() == e.aesVersion);
    } else {
        FUZZ_CHECK(info.extra == expectedGlobal);
    }
    FUZZ_CHECK(info.method == (aes ? 99 : e.method));
    FUZZ_CHECK(info.dataMethod() == e.method);
    FUZZ_CHECK(info.crc == (aes && e.aesVersion == 2 ? 0u : crcOf(e.content)));
    FUZZ_CHECK(info.uncompressedSize == quint32(e.content.size()));
    FUZZ_CHECK(bool(info.flags & 1) == !e.password.isEmpty());
    // Attributes without a Unix mode are given the writer's default one.
    FUZZ_CHECK(info.externalAttr == zattr_with_default_mode(e.name.constData(),
                                                            uint32_t(e.name.size()),
                                                            e.externalAttr));
    // Text found while deflating marks the entry; anything else keeps the caller's value.
    FUZZ_CHECK(info.internalAttr == e.internalAttr ||
               (e.method == 8 && !e.raw && info.internalAttr == 1));
    FUZZ_CHECK(info.dateTime == timeRead(info.extra, e.dateTime));
    // Traditional: the 12-byte header; AES: salt, verifier and code.
    quint32 header = e.password.isEmpty() ? 0 : 12;
    if (aes)
        header = quint32(e.aesBits / 16 + 2 + 10);
    if (e.raw)
        FUZZ_CHECK(info.compressedSize == quint32(e.stored.size()) + header);

    const char *password = e.password.isEmpty() ? nullptr : e.password.constData();
    {
        PlovitFile entry(&zip);
        FUZZ_CHECK(entry.open(QIODevice::ReadOnly, password));
        // An AES entry's local extra is its AES field, as in the central header.
        const QByteArray expectedLocal = aes ? info.extra : withTimeField(e.extraLocal, e.dateTime);
        QByteArray extra(expectedLocal.size() + 1, '\0');
        const int got = zr_get_local_extra(static_cast<zr_handle *>(zip.getUnzFile()), extra.data(),
                                           uint32_t(extra.size()));
        FUZZ_CHECK(got == expectedLocal.size());
        FUZZ_CHECK(extra.left(got) == expectedLocal);
        FUZZ_CHECK(readAll(entry) == e.content);
        FUZZ_CHECK(entry.atEnd());
        entry.close();
        FUZZ_CHECK(entry.getZipError() == ZA_OK);
    }
    {
        // Raw with the password: the bytes as they were before encryption.
        int method = -1;
        int level = -1;
        PlovitFile entry(&zip);
        FUZZ_CHECK(entry.open(QIODevice::ReadOnly, &method, &level, true, password));
        FUZZ_CHECK(method == (aes ? 99 : e.method));
        const QByteArray raw = readAll(entry);
        FUZZ_CHECK(quint32(raw.size()) == info.compressedSize - header);
        if (e.raw)
            FUZZ_CHECK(raw == e.stored);
        else if (e.method == 0)
            FUZZ_CHECK(raw == e.content);
        entry.close();
        FUZZ_CHECK(entry.getZipError() == ZA_OK);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzSupport::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    QByteArray bytes;
    QBuffer device(&bytes);

    const bool behindData = in.ConsumeBool();
    const QByteArray prefix = behindData ? consumeBytes(in, 64) : QByteArray();
    const bool addLater = in.ConsumeBool();

    QList<EntrySpec> first;
    const int firstCount = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < firstCount; ++i)
        first.append(consumeEntry(in));
    const QByteArray firstComment = globalComment(consumeBytes(in, 100));

    Plovit::Mode mode = Plovit::mdCreate;
    if (behindData) {
        // The new archive starts where the device stands, behind the prefix.
        FUZZ_CHECK(device.open(QIODevice::ReadWrite));
        FUZZ_CHECK(device.write(prefix) == prefix.size());
        mode = Plovit::mdAppend;
    }
    writeBatch(device, mode, first, firstComment, in);

    QList<EntrySpec> all = first;
    QByteArray comment = firstComment;
    if (addLater) {
        QList<EntrySpec> second;
        const int secondCount = in.ConsumeIntegralInRange(0, 3);
        for (int i = 0; i < secondCount; ++i)
            second.append(consumeEntry(in));
        comment = globalComment(consumeBytes(in, 100));
        writeBatch(device, Plovit::mdAdd, second, comment, in);
        all += second;
    }
    FUZZ_CHECK(bytes.startsWith(prefix));

    if (qEnvironmentVariableIsSet("PLOVIT_FUZZ_DUMP")) {
        QFile dump(qEnvironmentVariable("PLOVIT_FUZZ_DUMP"));
        if (dump.open(QIODevice::WriteOnly))
            dump.write(bytes);
    }
    Plovit zip(&device);
    zip.setFileNameCodec("ISO-8859-1");
    zip.setCommentCodec("ISO-8859-1");
    FUZZ_CHECK(zip.open(Plovit::mdUnzip));
    FUZZ_CHECK(zip.getEntriesCount() == all.size());
    FUZZ_CHECK(zip.getComment().toLatin1() == comment);
    bool more = zip.goToFirstFile();
    for (const EntrySpec &e : all) {
        FUZZ_CHECK(more);
        checkEntry(zip, e);
        more = zip.goToNextFile();
    }
    // With no entries the first header is the end record, which the reader refuses.
    FUZZ_CHECK(!more && (zip.getZipError() == ZA_OK || all.isEmpty()));
    zip.close();
    FUZZ_CHECK(zip.getZipError() == ZA_OK);
    return 0;
}
