// Entry encoding of the archive writer: what each kind of entry looks like on
// the device, checked byte by byte and by the independent peers.
// Layer: engine

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include "memorydevice.h"
#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include "plovit/engine/pk_cipher.h"
#include "plovit/engine/zip_writer.h"

namespace {

// The ZIP records hold offsets in 32 bits, so the device tests let no written byte end beyond this
// position.
const quint64 kLargestDeviceEnd = 0xFFFFFFFFu;

// 2011-09-06 23:41:06; months count from 0.
zw_entry_info sampleInfo(quint32 internalAttributes = 0) {
    // The date is given as seconds, minutes, hours, day, month, year, so month 8 is September.
    zw_entry_info info;
    info.broken_down_date = zr_date{6, 41, 23, 6, 8, 2011};
    // Zero leaves the time to broken_down_date: entryKindsReadBackByPeers reads 2011-09-06 back
    // from an entry opened with this info.
    info.dos_datetime = 0;
    info.internal_attributes = internalAttributes;
    // The upper half holds the Unix mode, here a regular file with rw-r--r--. That fits the Unix
    // host byte checkEntryRecords expects in "version made by".
    info.external_attributes = 0100644u << 16;
    return info;
}

// Null asks for an unencrypted entry, so a test row can say "no password" with an empty array. The
// pointer belongs to the argument, which must outlive the call that takes it.
const char *passwordOrNull(const QByteArray &password) {
    return password.isEmpty() ? nullptr : password.constData();
}

// Opens an entry, writes data in chunks and finishes it; the first failure wins.
int writeEntry(zw_handle *handle, const char *name, const QByteArray &data, int method, int level,
               const QByteArray &password = QByteArray(), int windowBits = -MAX_WBITS,
               quint32 internalAttributes = 0) {
    const zw_entry_info info = sampleInfo(internalAttributes);
    // The 0 after the level says the data is not raw, so the writer deflates it itself when the
    // method asks for it. A null password leaves the entry unencrypted.
    int status = zw_open_entry(handle, name, &info, nullptr, 0, nullptr, 0, nullptr, method, level,
                               0, windowBits, 8, Z_DEFAULT_STRATEGY, passwordOrNull(password), 0);
    // 5000 does not divide 16384, the size the rows below call one buffer, so the fourth chunk
    // (bytes 15000 to 19999) straddles the first buffer boundary. Empty data skips the loop, and
    // the entry is opened and closed without any write.
    const int chunk = 5000;
    for (int at = 0; status == ZA_OK && at < data.size(); at += chunk) {
        const QByteArray part = data.mid(at, chunk);
        status = zw_write_entry(handle, part.constData(), uint32_t(part.size()));
    }
    // After a failed open or write the entry is not closed here; the caller gets that first status
    // and still owns the handle.
    return status == ZA_OK ? zw_close_entry(handle) : status;
}

// What one entry's records must hold; -1 leaves a value unchecked.
struct Expected {
    // Defaults describe a plain, stored, empty entry. The two fields that can be left unchecked
    // are signed and 64 bits wide, so -1 cannot collide with a real 32-bit size.
    quint32 flags = 0;
    quint32 method = 0;
    quint32 crc = 0;
    qint64 compressed = -1;
    quint32 uncompressed = 0;
    qint64 internalAttributes = -1;
};

// Searches from the back, because entry data in front of the directory could hold the same four
// bytes by chance. Gives -1 when there is no end record.
qint64 endRecordOffset(const QByteArray &archive) {
    return archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
}

// The stored offset serves directly as an index, which holds only for archives that begin at
// position 0 of their device. The test with a shifted device subtracts its base instead.
qint64 firstCentralOffset(const QByteArray &archive) {
    return le32(archive, endRecordOffset(archive) + ZIP_END_DIRECTORY_OFFSET);
}

// Checks the central header at `central`, its local header (patched with the
// final values) and the data descriptor behind the data. Stores the offset of
// the next central header in next. Callers test QTest::currentTestFailed().
void checkEntryRecords(const QByteArray &archive, qint64 central, const Expected &want,
                       qint64 *next = nullptr) {
    // A failing QCOMPARE returns from this helper only, not from the test that called it.
    QCOMPARE(le32(archive, central), quint32(ZIP_CENTRAL_SIGNATURE));
    // High byte 3 is the Unix host, low byte 0x1E is 30, meaning version 3.0 of the format. The 20
    // below is version 2.0, enough for deflate and the traditional encryption.
    QCOMPARE(le16(archive, central + ZIP_CENTRAL_VERSION_MADE_BY), 0x031Eu);
    QCOMPARE(le16(archive, central + ZIP_CENTRAL_VERSION_NEEDED), 20u);
    QCOMPARE(le16(archive, central + ZIP_CENTRAL_FLAGS), want.flags);
    QCOMPARE(le16(archive, central + ZIP_CENTRAL_METHOD), want.method);
    QCOMPARE(le32(archive, central + ZIP_CENTRAL_CRC), want.crc);
    QCOMPARE(le32(archive, central + ZIP_CENTRAL_UNCOMPRESSED), want.uncompressed);
    // Read once and compared with the local header and the descriptor further down, so all copies
    // must agree even when the caller leaves the size unchecked.
    const quint32 compressed = le32(archive, central + ZIP_CENTRAL_COMPRESSED);
    if (want.compressed >= 0)
        QCOMPARE(qint64(compressed), want.compressed);
    // Only the central header has this field, so there is no local copy to compare it with.
    if (want.internalAttributes >= 0)
        QCOMPARE(qint64(le16(archive, central + ZIP_CENTRAL_INTERNAL_ATTR)),
                 want.internalAttributes);

    const qint64 local = le32(archive, central + ZIP_CENTRAL_LOCAL_OFFSET);
    QCOMPARE(le32(archive, local), quint32(ZIP_LOCAL_SIGNATURE));
    QCOMPARE(le16(archive, local + ZIP_LOCAL_VERSION_NEEDED), 20u);
    QCOMPARE(le16(archive, local + ZIP_LOCAL_FLAGS), want.flags);
    QCOMPARE(le16(archive, local + ZIP_LOCAL_METHOD), want.method);
    // The timestamp has no expected value in `want`, since some entries may be dated in other
    // ways; the two headers only have to agree with each other.
    QCOMPARE(le32(archive, local + ZIP_LOCAL_DATETIME),
             le32(archive, central + ZIP_CENTRAL_DATETIME));
    // The CRC and sizes must stand in the local header even when the descriptor flag is set, where
    // the format would also allow zeros. This is what proves that the writer went back and patched
    // them.
    QCOMPARE(le32(archive, local + ZIP_LOCAL_CRC), want.crc);
    QCOMPARE(le32(archive, local + ZIP_LOCAL_COMPRESSED), compressed);
    QCOMPARE(le32(archive, local + ZIP_LOCAL_UNCOMPRESSED), want.uncompressed);

    // The lengths come from the local header itself, as its extra field may differ in length from
    // the central one.
    const qint64 dataStart = local + ZIP_LOCAL_HEADER_SIZE +
                             le16(archive, local + ZIP_LOCAL_NAME_LENGTH) +
                             le16(archive, local + ZIP_LOCAL_EXTRA_LENGTH);
    // The compressed size counts the encryption header too, so this lands behind the data of
    // encrypted entries as well.
    const qint64 descriptor = dataStart + compressed;
    if (want.flags & ZIP_FLAG_DESCRIPTOR) {
        // The format makes the descriptor's signature optional; this writer is expected to write
        // it, which makes the descriptor 16 bytes long.
        QCOMPARE(le32(archive, descriptor + ZIP_DESCRIPTOR_SIG), quint32(ZIP_DESCRIPTOR_SIGNATURE));
        QCOMPARE(le32(archive, descriptor + ZIP_DESCRIPTOR_CRC), want.crc);
        QCOMPARE(le32(archive, descriptor + ZIP_DESCRIPTOR_COMPRESSED), compressed);
        QCOMPARE(le32(archive, descriptor + ZIP_DESCRIPTOR_UNCOMPRESSED), want.uncompressed);
    } else {
        // The next entry or the directory follows the data at once.
        const quint32 next = le32(archive, descriptor);
        // `next` is the signature just read and hides the pointer parameter of the same name
        // inside this block. A gap or a stray descriptor behind the data would show up as some
        // other value.
        QVERIFY(next == ZIP_LOCAL_SIGNATURE || next == ZIP_CENTRAL_SIGNATURE);
    }

    // The name, extra field and comment follow the fixed part, each with its length in the header,
    // so their sum leads to the header after it.
    if (next)
        *next = central + ZIP_CENTRAL_HEADER_SIZE +
                le16(archive, central + ZIP_CENTRAL_NAME_LENGTH) +
                le16(archive, central + ZIP_CENTRAL_EXTRA_LENGTH) +
                le16(archive, central + ZIP_CENTRAL_COMMENT_LENGTH);
}

// Stored entries carry a data descriptor only when encrypted: the check byte
// of their encryption header is then the DOS time.
quint32 descriptorBit(int method, bool encrypted) {
    // The condition groups as (deflated || encrypted) ? flag : 0. A stored entry with a password
    // therefore gets the bit, and a stored one without gets 0.
    return method == ZIP_METHOD_DEFLATED || encrypted ? quint32(ZIP_FLAG_DESCRIPTOR) : 0u;
}

// Bits 1 and 2 of the flags tell readers how hard the deflater tried: 6 sets both, 4 only bit 2, 2
// only bit 1. Levels -1, 0 and 3 to 7 set neither. Level 1 with a descriptor (bit 3) thus gives 8
// | 6 = 14.
quint32 levelBits(int level) {
    if (level == 1)
        return 6;
    if (level == 2)
        return 4;
    if (level == 8 || level == 9)
        return 2;
    return 0;
}

// The peers' verdict, with their output when they disagree.
#define VERIFY_PEERS_ACCEPT(path, password)                                                        \
    do {                                                                                           \
        QString peerLog;                                                                           \
        QVERIFY2(Peers::allPeersAccept(path, password, &peerLog), qPrintable(peerLog));            \
    } while (false)

// With no entry or more than one the result is an empty object, whose values read as empty
// strings. An expected empty data_hex would match that, so a test of empty entries must check the
// file name as well.
QJsonObject onlyEntry(const QString &path, const QByteArray &password = QByteArray()) {
    const QJsonArray entries = Peers::pythonList(path, password);
    return entries.size() == 1 ? entries.first().toObject() : QJsonObject();
}

} // namespace

// Qt Test runs each slot ending in _data first and then the slot of the same name once per row.
// The tests that judge an archive by peers write it to a file, those that watch or disturb single
// device calls use a MemoryDevice, and both kinds drive the handle in the order open, entry,
// close.
class TestEngineWriterEntries : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void entryKindsReadBackByPeers_data();
    void entryKindsReadBackByPeers();
    void levelSetsFlagBits_data();
    void levelSetsFlagBits();
    void bufferIsWrittenOnlyWhenFull();
    void encryptionHeaderEndsWithDosTime();
    void rawEntryCopiedFromInfoZip_data();
    void rawEntryCopiedFromInfoZip();
    void textAttributeOnlyForDeflatedText_data();
    void textAttributeOnlyForDeflatedText();
    void openingEntryFinishesOpenOne();
    void abandonedEntryLeavesNoTrace_data();
    void abandonedEntryLeavesNoTrace();
    void failedFinishFailsTheArchive_data();
    void failedFinishFailsTheArchive();
    void oversizedFieldsRefusedBeforeWriting_data();
    void oversizedFieldsRefusedBeforeWriting();
    void largestFieldsAccepted();
    void nothingWrittenPastLargestDevice_data();
    void nothingWrittenPastLargestDevice();
    void uncompressedSizeStopsAtFourGiB();
    void misuseIsRefused();

private:
    // Shared by all tests and deleted with the object. Rows of one test reuse the same file name,
    // so each row must read its archive back before the next one starts.
    QTemporaryDir scratch;
};

void TestEngineWriterEntries::entryKindsReadBackByPeers_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("level");
    // Negative values mean raw deflate to zlib, without its header and trailer, which is the form
    // ZIP entries hold.
    QTest::addColumn<int>("windowBits");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<qint64>("compressed"); // -1: whatever zlib makes

    const QByteArray text = PlovitTest::textBytes(60000, 1);
    // Random bytes hardly compress, so even the deflated output is large enough to go through the
    // writer's buffer several times.
    const QByteArray noise = PlovitTest::randomBytes(50000, 2);
    const QByteArray none;
    // Shorter than one chunk of writeEntry and than one buffer, so the data reaches the device
    // only at the finish.
    QTest::newRow("stored") << 0 << 0 << -15 << text.left(3000) << none << qint64(3000);
    // Three buffers of 16384 bytes take 49152, which leaves 848 bytes for the finish to write.
    QTest::newRow("stored over several buffers") << 0 << 0 << -15 << noise << none << qint64(50000);
    // The boundary case: the buffer is full but no further byte arrives to push it out, so the
    // finish has to write it, and only once.
    QTest::newRow("stored exactly one buffer")
        << 0 << 0 << -15 << noise.left(16384) << none << qint64(16384);
    QTest::newRow("stored empty") << 0 << 0 << -15 << none << none << qint64(0);
    QTest::newRow("deflated level 1") << 8 << 1 << -15 << text << none << qint64(-1);
    // With 15 instead of -15 zlib itself would wrap the stream in its own header, which ZIP
    // readers cannot use. The peers accept the entry only if the stream comes out raw all the
    // same.
    QTest::newRow("deflated level 6, positive window bits")
        << 8 << 6 << 15 << text << none << qint64(-1);
    QTest::newRow("deflated level 9") << 8 << 9 << -15 << text << none << qint64(-1);
    QTest::newRow("deflated default level, noise") << 8 << -1 << -15 << noise << none << qint64(-1);
    QTest::newRow("deflated exactly one buffer")
        << 8 << 6 << -15 << noise.left(16384) << none << qint64(-1);
    // The empty final block of a raw deflate stream takes two bytes.
    QTest::newRow("deflated empty") << 8 << 6 << -15 << none << none << qint64(2);
    // The encryption header puts 12 bytes in front of the data, and they count as compressed size:
    // 50012 for 50000 bytes.
    QTest::newRow("encrypted stored")
        << 0 << 0 << -15 << noise << QByteArray("s3cret") << qint64(50000 + 12);
    QTest::newRow("encrypted deflated")
        << 8 << 6 << -15 << (text + noise) << QByteArray("s3cret") << qint64(-1);
    // Even without data the 12 header bytes are there, while the uncompressed size and the CRC
    // stay 0.
    QTest::newRow("encrypted empty") << 0 << 0 << -15 << none << QByteArray("pw") << qint64(12);
}

void TestEngineWriterEntries::entryKindsReadBackByPeers() {
    QFETCH(int, method);
    QFETCH(int, level);
    QFETCH(int, windowBits);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, password);
    QFETCH(qint64, compressed);

    const QString path = scratch.filePath(QStringLiteral("kinds.zip"));
    // Handed over unopened; the test never opens the file itself and looks at it by path once
    // zw_close is done.
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    QCOMPARE(writeEntry(handle, "dir/entry.bin", data, method, level, password, windowBits),
             int(ZA_OK));
    // The directory is written here, so neither the peers nor readFile can find a complete archive
    // any earlier.
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    VERIFY_PEERS_ACCEPT(path, password);
    const QJsonObject entry = onlyEntry(path, password);
    QCOMPARE(entry.value("filename").toString(), QStringLiteral("dir/entry.bin"));
    // Compared as hex digits, because JSON strings cannot carry arbitrary bytes.
    QCOMPARE(entry.value("data_hex").toString().toLatin1(), data.toHex());
    // Python counts months from 1, so the 8 of sampleInfo returns as 9. DOS times keep only even
    // seconds; 6 is even and comes back unchanged.
    QCOMPARE(entry.value("date_time").toArray(), (QJsonArray{2011, 9, 6, 23, 41, 6}));

    Expected want;
    // Bit 0 marks encryption. The row "encrypted deflated" at level 6 expects 8 | 0 | 1 = 9, and
    // "stored" expects 0.
    want.flags = descriptorBit(method, !password.isEmpty()) | levelBits(level) |
                 (password.isEmpty() ? 0 : 1);
    want.method = quint32(method);
    want.crc = zbCrc32(data);
    want.compressed = compressed;
    // The plain length, without the 12 bytes of an encryption header.
    want.uncompressed = quint32(data.size());
    const QByteArray archive = PlovitTest::readFile(path);
    checkEntryRecords(archive, firstCentralOffset(archive), want);
}

// The expected bits are spelled out instead of taken from levelBits, so this table does not depend
// on the helper that the other tests use.
void TestEngineWriterEntries::levelSetsFlagBits_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("level");
    QTest::addColumn<quint32>("bits");
    QTest::newRow("deflated default") << 8 << -1 << 0u;
    QTest::newRow("deflated 0") << 8 << 0 << 0u;
    QTest::newRow("deflated 1") << 8 << 1 << 6u;
    QTest::newRow("deflated 2") << 8 << 2 << 4u;
    QTest::newRow("deflated 3") << 8 << 3 << 0u;
    QTest::newRow("deflated 7") << 8 << 7 << 0u;
    QTest::newRow("deflated 8") << 8 << 8 << 2u;
    QTest::newRow("deflated 9") << 8 << 9 << 2u;
    // The bits follow the level argument alone, stored entries too.
    QTest::newRow("stored 9") << 0 << 9 << 2u;
    QTest::newRow("stored 1") << 0 << 1 << 6u;
}

void TestEngineWriterEntries::levelSetsFlagBits() {
    QFETCH(int, method);
    QFETCH(int, level);
    QFETCH(quint32, bits);

    const QString path = scratch.filePath(QStringLiteral("levels.zip"));
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    const QByteArray data = PlovitTest::textBytes(2000, 3);
    QCOMPARE(writeEntry(handle, "a.txt", data, method, level), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    VERIFY_PEERS_ACCEPT(path, QByteArray());
    const QByteArray archive = PlovitTest::readFile(path);
    // The compressed size stays unchecked against a fixed number, as it depends on the deflate
    // library; checkEntryRecords still wants the same value in all records.
    Expected want;
    want.flags = descriptorBit(method, false) | bits;
    want.method = quint32(method);
    want.crc = zbCrc32(data);
    want.uncompressed = quint32(data.size());
    checkEntryRecords(archive, firstCentralOffset(archive), want);
}

// Fills the buffer to its last byte and watches the sizes of the device writes: filling must cause
// none, and the finish must then write the buffer in one piece.
void TestEngineWriterEntries::bufferIsWrittenOnlyWhenFull() {
    MemoryDevice device;
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, &table);
    QVERIFY(handle);
    QCOMPARE(zw_open_entry(handle, "full", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -15,
                           8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    // Opening has already written the local header. Counting those writes instead of assuming a
    // number keeps the test independent of how the header is split up.
    const int headerWrites = device.writeSizes.size();
    // The loop hands over 4096 bytes each time, so ZW_BUFFER_SIZE must be a multiple of that;
    // otherwise the last call would read beyond the array.
    const QByteArray data = PlovitTest::randomBytes(ZW_BUFFER_SIZE, 4);
    for (int at = 0; at < data.size(); at += 4096)
        QCOMPARE(zw_write_entry(handle, data.constData() + at, 4096), int(ZA_OK));
    // The call that fills the last byte does not write the buffer either.
    QCOMPARE(device.writeSizes.size(), headerWrites);

    QCOMPARE(zw_close_entry(handle), int(ZA_OK));
    QVERIFY(device.writeSizes.size() > headerWrites);
    // Index headerWrites is the first write after those of the open, so this is the buffer itself
    // and not a later header patch.
    QCOMPARE(device.writeSizes.at(headerWrites), quint32(ZW_BUFFER_SIZE));
    // The data begins behind the fixed local header and the four letters of "full"; the entry has
    // no extra field.
    QCOMPARE(device.bytes.mid(ZIP_LOCAL_HEADER_SIZE + 4, ZW_BUFFER_SIZE), data);
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
}

// Decrypts the entry with the engine's own cipher and looks at the last two bytes of the 12-byte
// header, which readers use to tell a wrong password early.
void TestEngineWriterEntries::encryptionHeaderEndsWithDosTime() {
    MemoryDevice device;
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, &table);
    QVERIFY(handle);
    zw_entry_info info = sampleInfo();
    // The upper half is the date, the lower half 0x6A42 the time. The broken-down date in the same
    // info would give the time 0xBD23, so the check bytes also show that a nonzero dos_datetime
    // wins over it.
    info.dos_datetime = 0x5A8B6A42;
    // crc_for_check is not used: the check bytes come from the DOS time.
    QCOMPARE(zw_open_entry(handle, "x", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -15, 8,
                           Z_DEFAULT_STRATEGY, "pw", 0xDEADBEEF),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(handle, "abc", 3), int(ZA_OK));
    QCOMPARE(zw_close_entry(handle), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    const z_crc_t *crcTable = get_crc_table();
    cipher_keys keys;
    // Every decoded byte changes the keys, so decoding must start at the first header byte and go
    // on without a gap, although only the tail of the header is checked.
    pk_cipher_init("pw", &keys, crcTable);
    // One byte for the name "x" and no extra field.
    const int headerAt = ZIP_LOCAL_HEADER_SIZE + 1;
    QByteArray plain;
    for (int i = 0; i < CIPHER_HEADER_SIZE + 3; ++i)
        plain.append(
            char(pk_cipher_decode_byte(&keys, crcTable, quint8(device.bytes[headerAt + i]))));
    // Low byte of the time first, then the high byte. Taken from the CRC argument 0xDEADBEEF, the
    // last byte would be 0xDE instead of 0x6A.
    QCOMPARE(quint8(plain[10]), quint8(0x42));
    QCOMPARE(quint8(plain[11]), quint8(0x6A));
    QCOMPARE(plain.mid(CIPHER_HEADER_SIZE), QByteArray("abc"));
    // 3 data bytes and 12 header bytes make 15. The first local header sits at position 0, so the
    // field offset is also the device position.
    QCOMPARE(le32(device.bytes, ZIP_LOCAL_COMPRESSED), 3u + CIPHER_HEADER_SIZE);
}

void TestEngineWriterEntries::rawEntryCopiedFromInfoZip_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << QByteArray();
    QTest::newRow("encrypted on the way") << QByteArray("pw");
}

// Takes the deflated bytes out of an archive made by another program and passes them through
// unchanged. The peers must then unpack the original text, with and without encryption added on
// the way.
void TestEngineWriterEntries::rawEntryCopiedFromInfoZip() {
    QFETCH(QByteArray, password);

    // Info-ZIP seeks back to fill in its local header, so the sizes are there.
    const QString source = scratch.filePath(QStringLiteral("src"));
    const QByteArray text = PlovitTest::textBytes(40000, 5);
    QVERIFY(Peers::makeTree(source, {{QStringLiteral("notes.txt"), text}}));
    QVERIFY(Peers::zip(source, {QStringLiteral("-q"), QStringLiteral("peer.zip"),
                                QStringLiteral("notes.txt")})
                .ok());
    const QByteArray peer = PlovitTest::readFile(source + QStringLiteral("/peer.zip"));
    // The fields are read at fixed places, so the archive must begin with the entry's local header
    // and hold deflated data; both are checked before anything is copied.
    QCOMPARE(le32(peer, 0), quint32(ZIP_LOCAL_SIGNATURE));
    QCOMPARE(le16(peer, ZIP_LOCAL_METHOD), quint32(ZIP_METHOD_DEFLATED));
    const quint32 crc = le32(peer, ZIP_LOCAL_CRC);
    const quint32 compressedSize = le32(peer, ZIP_LOCAL_COMPRESSED);
    const quint32 size = le32(peer, ZIP_LOCAL_UNCOMPRESSED);
    // Info-ZIP may put extra fields behind the name, so their length has to be added to reach the
    // data.
    const int dataAt = ZIP_LOCAL_HEADER_SIZE + int(le16(peer, ZIP_LOCAL_NAME_LENGTH)) +
                       int(le16(peer, ZIP_LOCAL_EXTRA_LENGTH));
    const QByteArray raw = peer.mid(dataAt, int(compressedSize));
    QCOMPARE(size, quint32(text.size()));

    const QString path = scratch.filePath(QStringLiteral("raw.zip"));
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    const zw_entry_info info = sampleInfo();
    // The arguments 8, 6, 1 are method, level and raw. Nothing is deflated in raw mode, so the
    // level can only show in the flag bits.
    QCOMPARE(zw_open_entry(handle, "notes.txt", &info, nullptr, 0, nullptr, 0, nullptr, 8, 6, 1,
                           -15, 8, Z_DEFAULT_STRATEGY, passwordOrNull(password), 0),
             int(ZA_OK));
    for (int at = 0; at < raw.size(); at += 7000) {
        const QByteArray part = raw.mid(at, 7000);
        QCOMPARE(zw_write_entry(handle, part.constData(), uint32_t(part.size())), int(ZA_OK));
    }
    // In raw mode the writer sees only compressed bytes and cannot work out the size and CRC of
    // the contents, so the caller must supply them.
    QCOMPARE(zw_close_entry_raw(handle, size, crc), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    VERIFY_PEERS_ACCEPT(path, password);
    QCOMPARE(onlyEntry(path, password).value("data_hex").toString().toLatin1(), text.toHex());
    const QByteArray archive = PlovitTest::readFile(path);
    Expected want;
    want.flags = ZIP_FLAG_DESCRIPTOR | levelBits(6) | (password.isEmpty() ? 0 : 1);
    want.method = ZIP_METHOD_DEFLATED;
    want.crc = crc;
    // Encryption keeps the length of the data and adds its 12-byte header in front.
    want.compressed = raw.size() + (password.isEmpty() ? 0 : CIPHER_HEADER_SIZE);
    want.uncompressed = size;
    want.internalAttributes = 0; // text, but the writer did not deflate it
    checkEntryRecords(archive, firstCentralOffset(archive), want);
    // Encrypted data differs from the source by design, so only the plain row can compare bytes.
    // The 9 is the length of "notes.txt".
    if (password.isEmpty())
        QCOMPARE(archive.mid(ZIP_LOCAL_HEADER_SIZE + 9, raw.size()), raw);
}

void TestEngineWriterEntries::textAttributeOnlyForDeflatedText_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<QByteArray>("data");
    // `given` is what the caller puts in the entry info, `stored` what the central header must
    // show. Bit 0 set means the contents are text.
    QTest::addColumn<quint32>("given");
    QTest::addColumn<quint32>("stored");

    const QByteArray text = PlovitTest::textBytes(5000, 6);
    const QByteArray noise = PlovitTest::randomBytes(5000, 7);
    QTest::newRow("deflated text") << 8 << false << text << 0u << 1u;
    QTest::newRow("deflated noise keeps the caller's") << 8 << false << noise << 0u << 0u;
    QTest::newRow("stored text keeps the caller's") << 0 << false << text << 0u << 0u;
    // Random bytes marked as text by the caller: the 1 must survive, which shows the attribute is
    // passed on and not simply cleared for stored entries.
    QTest::newRow("stored noise keeps the caller's 1") << 0 << false << noise << 1u << 1u;
    QTest::newRow("raw deflated text keeps the caller's") << 8 << true << text << 0u << 0u;
}

void TestEngineWriterEntries::textAttributeOnlyForDeflatedText() {
    QFETCH(int, method);
    QFETCH(bool, raw);
    QFETCH(QByteArray, data);
    QFETCH(quint32, given);
    QFETCH(quint32, stored);

    const QString path = scratch.filePath(QStringLiteral("text.zip"));
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    const zw_entry_info info = sampleInfo(given);
    QCOMPARE(zw_open_entry(handle, "t", &info, nullptr, 0, nullptr, 0, nullptr, method, 6, raw, -15,
                           8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    // Raw rows need data that is already deflated, as the writer takes it as it is.
    const QByteArray bytes = raw ? zbDeflate(data) : data;
    QCOMPARE(zw_write_entry(handle, bytes.constData(), uint32_t(bytes.size())), int(ZA_OK));
    // The size and CRC always describe the plain contents, so one call suits raw and ordinary rows
    // alike.
    QCOMPARE(zw_close_entry_raw(handle, uint32_t(data.size()), zbCrc32(data)), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    VERIFY_PEERS_ACCEPT(path, QByteArray());
    const QJsonObject entry = onlyEntry(path);
    QCOMPARE(entry.value("internal_attr").toInt(), int(stored));
    QCOMPARE(entry.value("data_hex").toString().toLatin1(), data.toHex());
}

// Starts a second entry while the first is still open and closes the archive with the second open.
// Both must come out complete without a single zw_close_entry.
void TestEngineWriterEntries::openingEntryFinishesOpenOne() {
    const QString path = scratch.filePath(QStringLiteral("two.zip"));
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    const QByteArray first = PlovitTest::textBytes(20000, 8);
    QCOMPARE(zw_open_entry(handle, "first", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6, 0, -15,
                           8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(handle, first.constData(), uint32_t(first.size())), int(ZA_OK));
    // A null name is stored as "-"; zw_close finishes the entry left open.
    QCOMPARE(zw_open_entry(handle, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -15,
                           8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(handle, "second", 6), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    VERIFY_PEERS_ACCEPT(path, QByteArray());
    const QJsonArray entries = Peers::pythonList(path);
    QCOMPARE(entries.size(), 2);
    // The full contents come back only if the implicit finish also wrote the tail of the deflate
    // stream.
    QCOMPARE(entries.at(0).toObject().value("data_hex").toString().toLatin1(), first.toHex());
    QCOMPARE(entries.at(1).toObject().value("filename").toString(), QStringLiteral("-"));
    QCOMPARE(entries.at(1).toObject().value("data_hex").toString().toLatin1(),
             QByteArray("second").toHex());
}

void TestEngineWriterEntries::abandonedEntryLeavesNoTrace_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("raw");
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("deflated") << 8 << 0 << QByteArray();
    QTest::newRow("stored") << 0 << 0 << QByteArray();
    QTest::newRow("raw") << 8 << 1 << QByteArray();
    QTest::newRow("encrypted") << 8 << 0 << QByteArray("secret");
}

// The archive reads as if the abandoned entry had never been opened, also
// when its data filled several buffers on the device.
void TestEngineWriterEntries::abandonedEntryLeavesNoTrace() {
    QFETCH(int, method);
    QFETCH(int, raw);
    QFETCH(QByteArray, password);
    const QString path = scratch.filePath(QStringLiteral("abandoned.zip"));
    // Clears away the file of the row before, so the size check at the end measures this row's
    // archive alone.
    QFile::remove(path);
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    // With no entry open there is nothing to abandon, which counts as misuse.
    QCOMPARE(zw_abandon_entry(handle), int(ZA_PARAM_ERROR));
    QCOMPARE(writeEntry(handle, "before", "kept", 0, 0), int(ZA_OK));
    // Six buffers of 16384 bytes take 98304, so a stored entry of this size has mostly reached the
    // device by the time it is abandoned and must be taken back from there.
    const QByteArray dropped = PlovitTest::randomBytes(100000, 11);
    QCOMPARE(zw_open_entry(handle, "dropped", nullptr, nullptr, 0, nullptr, 0, nullptr, method, 6,
                           raw, -15, 8, Z_DEFAULT_STRATEGY, passwordOrNull(password), 0),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(handle, dropped.constData(), uint32_t(dropped.size())), int(ZA_OK));
    QCOMPARE(zw_abandon_entry(handle), int(ZA_OK));
    // The first call ended the entry, so a second one finds none open.
    QCOMPARE(zw_abandon_entry(handle), int(ZA_PARAM_ERROR));
    // The handle stays usable after an abandoned entry, and the next entry must get correct
    // offsets.
    QCOMPARE(writeEntry(handle, "after", "also kept", 8, 6), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    // No password even in the encrypted row: only the dropped entry was encrypted, and the two
    // that remain are plain.
    VERIFY_PEERS_ACCEPT(path, QByteArray());
    const QJsonArray entries = Peers::pythonList(path);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).toObject().value("filename").toString(), QStringLiteral("before"));
    QCOMPARE(entries.at(1).toObject().value("filename").toString(), QStringLiteral("after"));
    QCOMPARE(entries.at(1).toObject().value("data_hex").toString().toLatin1(),
             QByteArray("also kept").toHex());
    // The archive ends where its directory ends: nothing of the dropped data
    // is left behind it.
    QVERIFY(QFileInfo(path).size() < 1000);
}

void TestEngineWriterEntries::failedFinishFailsTheArchive_data() {
    QTest::addColumn<bool>("finishByOpening");
    QTest::addColumn<bool>("failSeeks");
    // A failed buffer write comes before the central header is added; a failed
    // patch of the local header comes after it.
    QTest::newRow("close entry, write fails") << false << false;
    QTest::newRow("close entry, patch fails") << false << true;
    QTest::newRow("open entry, write fails") << true << false;
}

// Lets the device fail while an entry is being finished and checks that the error sticks to the
// handle, even once the device works again.
void TestEngineWriterEntries::failedFinishFailsTheArchive() {
    QFETCH(bool, finishByOpening);
    QFETCH(bool, failSeeks);

    MemoryDevice device;
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, &table);
    QVERIFY(handle);
    QCOMPARE(writeEntry(handle, "kept", "kept contents", 8, 6), int(ZA_OK));
    QCOMPARE(zw_open_entry(handle, "failing", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0,
                           -15, 8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    // Six bytes stay in the buffer, so this succeeds without using the device, and the failure can
    // only come from the finish.
    QCOMPARE(zw_write_entry(handle, "doomed", 6), int(ZA_OK));

    (failSeeks ? device.refuseSeeks : device.refuseWrites) = true;
    // Opening "never" must first finish "failing". That step fails, so its error is returned and
    // "never" is not started.
    const int status = finishByOpening
                           ? zw_open_entry(handle, "never", nullptr, nullptr, 0, nullptr, 0,
                                           nullptr, 0, 0, 0, -15, 8, Z_DEFAULT_STRATEGY, nullptr, 0)
                           : zw_close_entry(handle);
    QCOMPARE(status, int(ZA_ERRNO));
    // From here on the device accepts everything, so a later ZA_ERRNO can only be the failure the
    // handle remembers.
    device.refuseSeeks = false;
    device.refuseWrites = false;
    // No entry is open any more, and no new one was started.
    QCOMPARE(zw_write_entry(handle, "x", 1), int(ZA_PARAM_ERROR));
    QCOMPARE(zw_close_entry(handle), int(ZA_PARAM_ERROR));
    // The device works again, but bytes may be missing: the failure stays.
    QCOMPARE(zw_open_entry(handle, "later", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -15,
                           8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_ERRNO));
    // Taken before the close to show that zw_close adds no directory to a damaged archive. It
    // still closes the device and reports the earlier error.
    const QByteArray before = device.bytes;
    QCOMPARE(zw_close(handle, nullptr), int(ZA_ERRNO));
    QVERIFY(device.closed);
    QCOMPARE(device.bytes, before);
}

void TestEngineWriterEntries::oversizedFieldsRefusedBeforeWriting_data() {
    QTest::addColumn<QString>("field");
    QTest::newRow("name") << QStringLiteral("name");
    QTest::newRow("local extra") << QStringLiteral("local");
    QTest::newRow("central extra") << QStringLiteral("global");
    QTest::newRow("comment") << QStringLiteral("comment");
}

void TestEngineWriterEntries::oversizedFieldsRefusedBeforeWriting() {
    QFETCH(QString, field);

    // Declared before the buffer that writes into it, so it outlives the buffer and can be watched
    // during the test.
    QByteArray contents;
    QBuffer buffer(&contents);
    zw_handle *handle = zw_open(&buffer, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    // Left open on purpose: the refused call below must not finish it.
    QCOMPARE(zw_open_entry(handle, "open", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -15,
                           8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(handle, "part one, ", 10), int(ZA_OK));

    // Header lengths are 16 bits wide, so a value one above the limit could not be stored there.
    const QByteArray tooLong(int(ZIP_MAX_FIELD_LENGTH) + 1, 'n');
    // The row picks one field to be too long and the others stay valid, so the refusal can only
    // come from that field.
    const QByteArray name = field == "name" ? tooLong : QByteArray("new");
    const QByteArray local = field == "local" ? tooLong : QByteArray();
    const QByteArray global = field == "global" ? tooLong : QByteArray();
    const char *comment = field == "comment" ? tooLong.constData() : nullptr;
    // "part one, " is still in the writer's buffer. Had the refused call finished the open entry
    // first, those bytes would have reached the device and the size would have grown.
    const qint64 sizeBefore = contents.size();
    QCOMPARE(zw_open_entry(handle, name.constData(), nullptr, local.constData(),
                           uint32_t(local.size()), global.constData(), uint32_t(global.size()),
                           comment, 0, 0, 0, -15, 8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_PARAM_ERROR));
    QCOMPARE(contents.size(), sizeBefore);

    // The entry that was open is still open and unharmed.
    QCOMPARE(zw_write_entry(handle, "part two", 8), int(ZA_OK));
    // Finishes the entry "open", which then holds both parts.
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    const QString path = scratch.filePath(QStringLiteral("refused.zip"));
    // The peers take a path, so the archive has to leave memory first.
    QVERIFY(PlovitTest::writeFile(path, contents));
    VERIFY_PEERS_ACCEPT(path, QByteArray());
    QCOMPARE(onlyEntry(path).value("data_hex").toString().toLatin1(),
             QByteArray("part one, part two").toHex());
}

void TestEngineWriterEntries::largestFieldsAccepted() {
    // One extra record filling the whole field, so peers that walk it agree.
    QByteArray extra(int(ZIP_MAX_FIELD_LENGTH), 'e');
    // An extra record starts with a 2-byte id and a 2-byte length, both low byte first, so the id
    // reads 0xCAFE.
    extra[0] = char(0xFE);
    extra[1] = char(0xCA);
    // The length leaves out the record's own 4 header bytes. With a limit of 65535 it is 65531, or
    // 0xFFFB, stored as FB FF.
    extra[2] = char((ZIP_MAX_FIELD_LENGTH - 4) & 0xFF);
    extra[3] = char((ZIP_MAX_FIELD_LENGTH - 4) >> 8);
    const QByteArray comment(int(ZIP_MAX_FIELD_LENGTH), 'c');

    const QString path = scratch.filePath(QStringLiteral("largest.zip"));
    QFile file(path);
    zw_handle *handle = zw_open(&file, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    // The same extra field goes into the local and the central header, so both length fields are
    // tested at their limit. The comment has no length argument and ends at the terminating zero
    // that QByteArray keeps behind its data.
    QCOMPARE(zw_open_entry(handle, "big fields", nullptr, extra.constData(), uint32_t(extra.size()),
                           extra.constData(), uint32_t(extra.size()), comment.constData(), 8, 6, 0,
                           -15, 8, Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_OK));
    QCOMPARE(zw_write_entry(handle, "contents", 8), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    VERIFY_PEERS_ACCEPT(path, QByteArray());
    const QJsonObject entry = onlyEntry(path);
    QCOMPARE(entry.value("extra_hex").toString().toLatin1(), extra.toHex());
    QCOMPARE(entry.value("comment_hex").toString().toLatin1(), comment.toHex());
}

void TestEngineWriterEntries::nothingWrittenPastLargestDevice_data() {
    // Each row writes a first entry "p" of 1000 stored bytes (1031 on the
    // device), which leaves `room` bytes below the largest device size, then
    // one entry named "n": local header 31 bytes, each central header 47, the
    // end record 22. An entry is accepted only with room for all of them.
    QTest::addColumn<quint64>("room");
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<int>("openStatus");
    QTest::addColumn<int>("writeStatus");
    QTest::addColumn<int>("finishStatus");
    QTest::addColumn<int>("closeStatus");
    QTest::addColumn<int>("entries"); // in the end record; -1: none written

    // The enum values are kept as int because the row's << takes its type from the operand, and it
    // must match the int columns.
    const int ok = ZA_OK;
    const int refused = ZA_PARAM_ERROR;
    // 31 + 200 + 94 + 22 = 347 bytes, where 94 is two central headers of 46 + 1 bytes. Plain
    // stored entries have no descriptor, so none is counted.
    QTest::newRow("exact fit") << quint64(31 + 200 + 94 + 22) << 0 << 200 << ok << ok << ok << ok
                               << 2;
    QTest::newRow("empty entry, exact fit")
        << quint64(31 + 94 + 22) << 0 << 0 << ok << ok << ok << ok << 2;
    // A refused write refuses the entry: its finish fails too, and it is
    // taken back whole, so the archive closes with the first entry alone.
    QTest::newRow("stored byte past the limit")
        << quint64(31 + 199 + 94 + 22) << 0 << 200 << ok << refused << refused << ok << 1;
    // One byte less than an empty entry needs (146 instead of 147), so the open itself is refused.
    // The write and the finish then fail for want of an open entry.
    QTest::newRow("local header past the limit")
        << quint64(30 + 94 + 22) << 0 << 0 << refused << refused << refused << ok << 1;
    // libdeflate gathers a whole block before it writes: the refusal then
    // comes at the finish, which writes it.
    QTest::newRow("deflated output past the limit")
        << quint64(31 + 1000 + 16 + 94 + 22) << 8 << 200000 << ok
        << (PlovitTest::kHaveLibdeflate ? ok : refused) << refused << ok << 1;
    // An empty deflated entry: two bytes of data, then its descriptor.
    QTest::newRow("descriptor past the limit")
        << quint64(31 + 2 + 16 + 94 + 21) << 8 << 0 << ok << ok << refused << ok << 1;
    // The 200 data bytes alone would fit; what is missing is the last byte of the end record. The
    // write must be refused already, because the directory could not follow any more.
    QTest::newRow("directory past the limit")
        << quint64(31 + 200 + 94 + 21) << 0 << 200 << ok << refused << refused << ok << 1;
}

void TestEngineWriterEntries::nothingWrittenPastLargestDevice() {
    QFETCH(quint64, room);
    QFETCH(int, method);
    QFETCH(int, dataSize);
    QFETCH(int, openStatus);
    QFETCH(int, writeStatus);
    QFETCH(int, finishStatus);
    QFETCH(int, closeStatus);
    QFETCH(int, entries);

    const quint64 firstEntrySize = 31 + 1000;
    MemoryDevice device;
    // The device acts as if this many bytes already stood in front of its contents, which tests
    // the limit near 4 GiB without storing them. For the first row it is 4294967295 - 347 - 1031 =
    // 4294965917.
    device.base = kLargestDeviceEnd - room - firstEntrySize;
    const zlib_filefunc_def_s table = memoryTable();
    // This mode starts the archive behind what the device already holds, so the first entry begins
    // at `base`.
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE_AFTER, nullptr, &table);
    QVERIFY(handle);
    const QByteArray first = PlovitTest::randomBytes(1000, 16);
    QCOMPARE(writeEntry(handle, "p", first, 0, 0), int(ZA_OK));
    // Confirms the 1031 bytes on which every `room` value in the table is based.
    QCOMPARE(device.size(), device.base + firstEntrySize);

    QCOMPARE(zw_open_entry(handle, "n", nullptr, nullptr, 0, nullptr, 0, nullptr, method, 6, 0, -15,
                           8, Z_DEFAULT_STRATEGY, nullptr, 0),
             openStatus);
    const QByteArray data = PlovitTest::randomBytes(dataSize, 9);
    // Rows without data still make this call with length 0, and it has to succeed or fail with the
    // state of the entry.
    QCOMPARE(zw_write_entry(handle, data.constData(), uint32_t(data.size())), writeStatus);
    QCOMPARE(zw_close_entry(handle), finishStatus);
    QCOMPARE(zw_close(handle, nullptr), closeStatus);

    // Holds for refused entries too: the limit may not be crossed even for a moment and then cut
    // back.
    QVERIFY(device.highestEnd <= kLargestDeviceEnd);
    if (entries < 0)
        return;
    // The furthest byte ever written is the last one of the finished archive.
    QCOMPARE(device.highestEnd, device.size());
    const QByteArray &tail = device.bytes;
    // Without an archive comment the end record is the last thing on the device, so its place
    // follows from its fixed size.
    const qint64 end = tail.size() - ZIP_END_RECORD_SIZE;
    QCOMPARE(le32(tail, end), quint32(ZIP_END_SIGNATURE));
    QCOMPARE(int(le16(tail, end + ZIP_END_ENTRIES_TOTAL)), entries);
    // Offsets are device positions here, close to 4 GiB.
    const qint64 directory = qint64(le32(tail, end + ZIP_END_DIRECTORY_OFFSET) - device.base);
    QCOMPARE(le32(tail, directory + ZIP_CENTRAL_LOCAL_OFFSET), quint32(device.base));
    // A refused entry is taken back: the directory stands where it began.
    if (entries == 1)
        QCOMPARE(quint64(le32(tail, end + ZIP_END_DIRECTORY_OFFSET)), device.base + firstEntrySize);
    if (entries == 2) {
        // The first central header has a name of one letter and neither extra field nor comment,
        // so the second one starts 47 bytes after it.
        const qint64 central = directory + ZIP_CENTRAL_HEADER_SIZE + 1;
        QCOMPARE(le32(tail, central + ZIP_CENTRAL_LOCAL_OFFSET),
                 quint32(device.base + firstEntrySize));
        const quint32 kept = writeStatus == ZA_OK ? quint32(dataSize) : 0u;
        QCOMPARE(le32(tail, central + ZIP_CENTRAL_UNCOMPRESSED), kept);
        QCOMPARE(le32(tail, central + ZIP_CENTRAL_CRC), zbCrc32(data.left(int(kept))));
    }
    // When every step succeeds the sizes add up to exactly the room given, so the archive must end
    // on the last allowed position. An earlier end would mean the table's sums are wrong.
    if (openStatus == ZA_OK && writeStatus == ZA_OK && finishStatus == ZA_OK &&
        closeStatus == ZA_OK)
        QCOMPARE(device.highestEnd, kLargestDeviceEnd);
}

// Opens a deflated entry "zeros" and gives it 4 GiB - 2 zero bytes, all
// accepted: one more would be the size fields' ZIP64 marker. Callers check
// QTest::currentTestFailed().
void writeLargestZeroEntry(zw_handle *handle) {
    // Zeros deflate to almost nothing, so only the uncompressed size can
    // reach its limit here.
    QCOMPARE(zw_open_entry(handle, "zeros", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 1, 0, -15,
                           8, Z_RLE, nullptr, 0),
             int(ZA_OK));
    // 1 MiB, reused for every call so that 4 GiB of input needs little memory.
    const QByteArray zeros(1 << 20, '\0');
    // 0xFFFFFFFE / 1048576 gives 4095 whole chunks, and the 1048574 bytes left over go in the last
    // call.
    const quint64 chunks = 0xFFFFFFFEu / quint64(zeros.size());
    for (quint64 i = 0; i < chunks; ++i) {
        // Names the chunk that was refused, which a plain comparison inside the loop would not
        // tell.
        if (zw_write_entry(handle, zeros.constData(), uint32_t(zeros.size())) != ZA_OK)
            QFAIL(qPrintable(QStringLiteral("chunk %1 refused").arg(i)));
    }
    const uint32_t rest = uint32_t(0xFFFFFFFEu - chunks * quint64(zeros.size()));
    QCOMPARE(zw_write_entry(handle, zeros.constData(), rest), int(ZA_OK));
}

void TestEngineWriterEntries::uncompressedSizeStopsAtFourGiB() {
    QByteArray contents;
    QBuffer buffer(&contents);
    zw_handle *handle = zw_open(&buffer, ZW_APPEND_CREATE, nullptr, nullptr);
    QVERIFY(handle);
    writeLargestZeroEntry(handle);
    // A failed check in the helper only leaves the helper, so the test has to stop itself.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(zw_close_entry(handle), int(ZA_OK));

    // One byte more refuses the entry, which the archive then leaves out.
    writeLargestZeroEntry(handle);
    if (QTest::currentTestFailed())
        return;
    // The one byte offered is the terminating zero of the literal, so the pointer is valid for the
    // length 1.
    QCOMPARE(zw_write_entry(handle, "", 1), int(ZA_PARAM_ERROR));
    // Even an empty write fails now, because the refusal stays with the entry and not with the one
    // byte that was too many.
    QCOMPARE(zw_write_entry(handle, "", 0), int(ZA_PARAM_ERROR));
    QCOMPARE(zw_close_entry(handle), int(ZA_PARAM_ERROR));
    // The archive itself is not damaged: it closes normally and holds only the first entry.
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    const qint64 central = firstCentralOffset(contents);
    QCOMPARE(le32(contents, central + ZIP_CENTRAL_UNCOMPRESSED), 0xFFFFFFFEu);
    // Reading four gigabytes back is left out; listing shows the size is taken as written.
    const QString path = scratch.filePath(QStringLiteral("zeros.zip"));
    QVERIFY(PlovitTest::writeFile(path, contents));
    const Peers::Result listed =
        Peers::python(QStringLiteral("import sys, zipfile\n"
                                     "entries = zipfile.ZipFile(sys.argv[1]).infolist()\n"
                                     "print(len(entries), entries[0].file_size)\n"),
                      {path});
    QVERIFY2(listed.ok(), listed.err.constData());
    // One entry, as the refused one was left out, with 4294967294 = 0xFFFFFFFE bytes.
    QCOMPARE(listed.out.trimmed(), QByteArray("1 4294967294"));
}

void TestEngineWriterEntries::misuseIsRefused() {
    // Every call must turn down a null handle with a status before using it.
    QCOMPARE(zw_open_entry(nullptr, "x", nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, -15, 8,
                           Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_PARAM_ERROR));
    QCOMPARE(zw_write_entry(nullptr, "x", 1), int(ZA_PARAM_ERROR));
    QCOMPARE(zw_close_entry(nullptr), int(ZA_PARAM_ERROR));
    QCOMPARE(zw_close_entry_raw(nullptr, 1, 1), int(ZA_PARAM_ERROR));
    QCOMPARE(zw_close(nullptr, nullptr), int(ZA_PARAM_ERROR));

    MemoryDevice device;
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, &table);
    QVERIFY(handle);
    // The archive is open but no entry is, so there is nothing to write to.
    QCOMPARE(zw_write_entry(handle, "x", 1), int(ZA_PARAM_ERROR));
    // 98 is neither stored nor deflated, the two methods used here. The refusal comes before the
    // local header, which is why the device is still empty afterwards.
    QCOMPARE(zw_open_entry(handle, "x", nullptr, nullptr, 0, nullptr, 0, nullptr, 98, 0, 0, -15, 8,
                           Z_DEFAULT_STRATEGY, nullptr, 0),
             int(ZA_PARAM_ERROR));
    QVERIFY(device.bytes.isEmpty());
    // zlib's refusal of its tuning passes through (libdeflate refuses what
    // zlib would), and leaves no entry open.
    QCOMPARE(zw_open_entry(handle, "x", nullptr, nullptr, 0, nullptr, 0, nullptr, 8, 6, 0, -15, 0,
                           Z_DEFAULT_STRATEGY, nullptr, 0),
             int(Z_STREAM_ERROR));
    QCOMPARE(zw_write_entry(handle, "x", 1), int(ZA_PARAM_ERROR));
    // Refused entries do not mark the archive as failed, so it closes normally without any entry.
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
}

// Runs the tests without a GUI application. The moc file is included below because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEngineWriterEntries)
#include "tst_engine_writer_entries.moc"
