// A damaged deflate block that the faster decoders read through (ISA-L takes
// a dynamic block whose Huffman codes are incomplete, where zlib refuses it)
// gets zlib's status and zlib's words on every build: from the engine's reads,
// from PlovitFile and from extractDir, for entries streamed and read whole.
// Layer: entry

#include <QBuffer>
#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/pk_cipher.h>
#include <plovit/engine/zip_reader.h>
#include <plovit/entry_stream.h>

#include "deflatebits.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

using PlovitTest::BitWriter;
using PlovitTest::canonicalCodes;

// A final dynamic block that writes `count` literal 'a's and ends. Its
// literal/length code gives 'a' and end-of-block the lengths literalLengths
// says, its distance code the lengths distanceLengths says (symbol 0 up), and
// its code-length code four bits to each length 0 to codeLengthTop (all 16
// of them: a complete code), so each length is written as itself.
QByteArray blockOfAs(int count, QPair<int, int> literalLengths, const QVector<int> &distanceLengths,
                     int codeLengthTop = 15) {
    QVector<int> literals(257, 0);
    literals[97] = literalLengths.first;
    literals[256] = literalLengths.second;
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    BitWriter writer;
    writer.bits(1, 1);
    writer.bits(2, 2);
    writer.bits(0, 5); // 257 literal/length lengths
    writer.bits(quint32(distanceLengths.size() - 1), 5);
    writer.bits(15, 4); // all 19 code-length lengths
    for (int symbol : order)
        writer.bits(symbol <= codeLengthTop ? 4 : 0, 3);
    const QVector<QPair<quint32, int>> lengthCodes = canonicalCodes(
        QVector<int>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}.mid(0, codeLengthTop + 1));
    for (int length : literals + distanceLengths)
        writer.code(lengthCodes[length].first, lengthCodes[length].second);
    const QVector<QPair<quint32, int>> codes = canonicalCodes(literals);
    for (int i = 0; i < count; ++i)
        writer.code(codes[97].first, codes[97].second);
    writer.code(codes[256].first, codes[256].second);
    return writer.bytes();
}

// The prefix as raw deflate blocks that do not end the stream, flushed to a
// byte boundary, so that a block appended behind them continues the stream.
QByteArray openStream(const QByteArray &prefix) {
    z_stream stream = {};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(int(deflateBound(&stream, uLong(prefix.size()))) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(prefix.constData()));
    stream.avail_in = uInt(prefix.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_SYNC_FLUSH);
    const int size = int(stream.total_out);
    deflateEnd(&stream);
    return status == Z_OK && stream.avail_in == 0 ? out.left(size) : QByteArray();
}

const int kAs = 5000;
const char kPassword[] = "s3cret";

// The traditional cipher's header (checked against the CRC's high byte) and data.
QByteArray encrypted(const QByteArray &data, quint32 crc) {
    const z_crc_t *table = get_crc_table();
    cipher_keys keys;
    unsigned char header[CIPHER_HEADER_SIZE];
    pk_cipher_make_header(kPassword, header, sizeof header, &keys, table, crc);
    QByteArray out(reinterpret_cast<const char *>(header), sizeof header);
    for (char byte : data)
        out += char(pk_cipher_encode_byte(&keys, table, static_cast<unsigned char>(byte)));
    return out;
}

// One deflated entry "e.txt": the prefix, then the damaged block. Its headers
// declare what the block held before the damage, kAs 'b's: the CRC is off.
QByteArray archiveWith(const QByteArray &prefix, const QByteArray &block, bool cipher) {
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("e.txt", prefix + QByteArray(kAs, 'b'), 8);
    entry.data = openStream(prefix) + block;
    if (cipher) {
        entry.data = encrypted(entry.data, entry.central.crc);
        entry.local.flags = entry.central.flags = 1;
    }
    entry.local.compressedSize = entry.central.compressedSize = quint32(entry.data.size());
    return builder.build();
}

struct EngineRead {
    int status = ZA_OK; // the negative status that ended the reading, if any
    QByteArray reason;
    int closed = ZA_OK;
};

EngineRead readWithEngine(const QByteArray &archive, int piece, const char *password) {
    EngineRead result;
    QBuffer device;
    device.setData(archive);
    zr_handle *handle = zr_open(&device, nullptr);
    if (handle == nullptr || zr_locate_entry(handle, "e.txt", 1) != ZA_OK ||
        zr_open_entry(handle, password) != ZA_OK) {
        result.status = INT_MIN;
        zr_close(handle);
        return result;
    }
    zr_entry_info info = {};
    zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    const int length = piece > 0 ? piece : int(info.uncompressed_size64);
    QByteArray buffer(length, '\0');
    for (;;) {
        const int got = zr_read_entry(handle, buffer.data(), uint32_t(length));
        if (got <= 0) {
            result.status = got;
            break;
        }
    }
    result.reason = zr_failure_reason(handle);
    result.closed = zr_close_entry(handle);
    zr_close(handle);
    return result;
}

} // namespace

class TestEntryInflateVerdict : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void damagedBlock_data();
    void damagedBlock();
};

// zlib refuses each block as it reads the block's header: the read that
// reaches it fails with -3, and the close finds nothing more. The sentence
// is the facade's for -3; zlib's own words are the reader's reason.
void TestEntryInflateVerdict::damagedBlock_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("cipher");
    QTest::addColumn<QByteArray>("reason");
    const QByteArray large = PlovitTest::textBytes(9 * 1024 * 1024, 61); // streamed
    const QByteArray small = PlovitTest::textBytes(20000, 62);           // read whole
    struct Block {
        const char *name;
        QByteArray bytes;
        QByteArray reason;
    };
    const QList<Block> blocks{
        {"incomplete literal/length code", blockOfAs(kAs, {1, 2}, {1}),
         "invalid literal/lengths set"},
        {"incomplete distance code", blockOfAs(kAs, {1, 1}, {2, 2, 2}), "invalid distances set"},
        {"incomplete code-length code", blockOfAs(kAs, {1, 1}, {1}, 14),
         "invalid code lengths set"},
        {"over-subscribed distance code", blockOfAs(kAs, {1, 1}, {1, 1, 1}),
         "invalid distances set"},
    };
    for (bool cipher : {false, true}) {
        const QString how = cipher ? QStringLiteral(", encrypted") : QString();
        for (const Block &block : blocks) {
            QTest::newRow(
                qPrintable(QStringLiteral("streamed, ") + QLatin1String(block.name) + how))
                << archiveWith(large, block.bytes, cipher) << cipher << block.reason;
            QTest::newRow(qPrintable(QStringLiteral("whole, ") + QLatin1String(block.name) + how))
                << archiveWith(small, block.bytes, cipher) << cipher << block.reason;
        }
    }
}

void TestEntryInflateVerdict::damagedBlock() {
    QFETCH(QByteArray, archive);
    QFETCH(bool, cipher);
    QFETCH(QByteArray, reason);
    const char *password = cipher ? kPassword : nullptr;
    // After a password that passed its one check byte, the sentence names both causes.
    const QString damaged =
        QStringLiteral("%1damaged data in entry \"e.txt\" (invalid compressed data)")
            .arg(cipher ? QStringLiteral("wrong password or ") : QString());

    for (int piece : {65536, 0}) {
        const EngineRead read = readWithEngine(archive, piece, password);
        QCOMPARE(read.status, int(Z_DATA_ERROR));
        QCOMPARE(read.reason, reason);
        QCOMPARE(read.closed, int(ZA_OK));
    }

    QBuffer device;
    device.setData(archive);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.setCurrentFile(QStringLiteral("e.txt")));
    PlovitFile file(&zip);
    QVERIFY(file.open(QIODevice::ReadOnly, password));
    file.readAll();
    QCOMPARE(file.getZipError(), int(Z_DATA_ERROR));
    QCOMPARE(file.errorString(), QStringLiteral("ZIP/UNZIP API error -3: ") + damaged);
    file.close();
    zip.close();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("damaged.zip"));
    QVERIFY(PlovitTest::writeFile(path, archive));
    ZeCompress::ExtractOptions options;
    options.password = password;
    options.usePassword = cipher;
    QString error;
    const QStringList written =
        ZeCompress::extractDir(path, dir.filePath(QStringLiteral("out")), options, &error);
    QCOMPARE(written, QStringList());
    QCOMPARE(error, damaged);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("out/e.txt"))));
}

QTEST_MAIN(TestEntryInflateVerdict)
#include "tst_entry_inflate_verdict.moc"
