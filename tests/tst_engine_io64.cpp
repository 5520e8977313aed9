// The engine past 4 GiB through the 64-bit file-function table, on a device
// made by a rule: a few GiB of zeros in front of small entries, of which only
// the bytes around the entries are kept. The writer places offsets of 4 GiB
// and more in ZIP64 fields, the reader honours them and refuses hostile ones,
// and the 32-bit table still stops at 4 GiB - 1.
// Layer: engine

#include <QBuffer>
#include <QtTest>

#include <zlib.h>

#include "memorydevice.h"
#include "testsupport.h"

#include "plovit/engine/zip64_records.h"
#include "plovit/engine/zip_reader.h"
#include "plovit/engine/zip_writer.h"

namespace {

const quint64 kFourGiB = quint64(1) << 32;
// The large entry ends 1 MiB past 4 GiB, so every later header lies there.
const quint64 kLargeSize = kFourGiB + (quint64(1) << 20);
const quint32 kChunk = 1u << 20;
const quint32 kDosTime = 0x5A8B6A42;

using PlovitTest::crcOfZeros;

quint64 le64(const QByteArray &bytes, qint64 at) {
    return quint64(le32(bytes, at)) | quint64(le32(bytes, at + 4)) << 32;
}

void putLe64(QByteArray *bytes, qint64 at, quint64 value) {
    for (int i = 0; i < 8; ++i, value >>= 8)
        (*bytes)[int(at) + i] = char(value & 0xFF);
}

// A device that holds zeros up to 4 GiB, where it starts to keep bytes.
MemoryDevice zeroDevice() {
    MemoryDevice device;
    device.zeroHole = true;
    device.head = QByteArray(4096, '\0');
    device.base = kFourGiB;
    device.openAtStart = true;
    return device;
}

struct SmallEntry {
    QByteArray name;
    QByteArray data;
    int method;
};

QList<SmallEntry> smallEntries() {
    return {{"past-4GiB.txt", PlovitTest::textBytes(5000, 7), 8},
            {"stored.bin", PlovitTest::randomBytes(3000, 8), 0}};
}

int writeSmall(zw_handle *handle, const SmallEntry &entry) {
    zw_entry_info info = {};
    info.dos_datetime = kDosTime;
    int status = zw_open_entry(handle, entry.name.constData(), &info, nullptr, 0, nullptr, 0,
                               nullptr, entry.method, 6, 0, -MAX_WBITS, 8, 0, nullptr, 0);
    if (status == ZA_OK)
        status = zw_write_entry(handle, entry.data.constData(), uint32_t(entry.data.size()));
    const int closed = zw_close_entry(handle);
    return status != ZA_OK ? status : closed;
}

// The large entry: stored zeros given raw, with the ZIP64 notice. The status
// of the first write that failed, or of the finish.
int writeLarge(zw_handle *handle) {
    zw_entry_info info = {};
    info.dos_datetime = kDosTime;
    zw_entry_params params;
    zw_default_entry_params(&params);
    params.method = 0;
    params.raw = 1;
    params.zip64 = 1;
    int status =
        zw_open_entry_with(handle, "zeros.bin", &info, nullptr, 0, nullptr, 0, nullptr, &params);
    const QByteArray zeros(int(kChunk), '\0');
    for (quint64 left = kLargeSize; left > 0 && status == ZA_OK;) {
        const quint32 count = quint32(qMin<quint64>(left, kChunk));
        status = zw_write_entry(handle, zeros.constData(), count);
        left -= count;
    }
    const int closed = zw_close_entry_raw64(handle, kLargeSize, crcOfZeros(kLargeSize));
    return status != ZA_OK ? status : closed;
}

// Where the records of the archive's tail lie among the kept bytes.
struct Tail {
    qint64 end = -1;
    qint64 locator = -1;
    qint64 zip64End = -1;
};

Tail findTail(const QByteArray &bytes) {
    Tail tail;
    tail.end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
    tail.locator = bytes.lastIndexOf(QByteArray("PK\x06\x07", 4));
    tail.zip64End = bytes.lastIndexOf(QByteArray("PK\x06\x06", 4));
    return tail;
}

// Central headers as the directory lists them: their kept-byte indexes.
QList<qint64> centralHeaders(const QByteArray &bytes, qint64 first, int count) {
    QList<qint64> headers;
    qint64 at = first;
    for (int i = 0; i < count && at + ZIP_CENTRAL_HEADER_SIZE <= bytes.size(); ++i) {
        headers.append(at);
        at += ZIP_CENTRAL_HEADER_SIZE + le16(bytes, at + ZIP_CENTRAL_NAME_LENGTH) +
              le16(bytes, at + ZIP_CENTRAL_EXTRA_LENGTH) +
              le16(bytes, at + ZIP_CENTRAL_COMMENT_LENGTH);
    }
    return headers;
}

// The ZIP64 field's value for the header's local offset, whose 32-bit field
// holds the marker; the field must hold the offset alone.
quint64 zip64Offset(const QByteArray &bytes, qint64 header) {
    const qint64 extra = header + ZIP_CENTRAL_HEADER_SIZE + le16(bytes, header + 28);
    if (le16(bytes, extra) != ZIP64_EXTRA_ID || le16(bytes, extra + 2) != 8)
        return 0;
    return le64(bytes, extra + 4);
}

QByteArray readCurrent(zr_handle *handle, int *closeStatus) {
    QByteArray data;
    *closeStatus = zr_open_entry(handle);
    if (*closeStatus != ZA_OK)
        return data;
    char buffer[4096];
    int n = 0;
    while ((n = zr_read_entry(handle, buffer, sizeof buffer)) > 0)
        data.append(buffer, n);
    *closeStatus = zr_close_entry(handle);
    return n < 0 ? QByteArray("read failed") : data;
}

QByteArray currentName(zr_handle *handle) {
    char name[ZR_MAX_NAME] = {};
    if (zr_get_entry_info(handle, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) != ZA_OK)
        return QByteArray();
    return QByteArray(name);
}

// A small archive through either width of table; the device holds its bytes.
QByteArray smallArchive(bool wide, bool adding, QByteArray start = QByteArray()) {
    QBuffer buffer(&start);
    const int mode = adding ? ZW_APPEND_ADD : ZW_APPEND_CREATE;
    zw_handle *handle = wide ? zw_open64(&buffer, mode, nullptr, nullptr)
                             : zw_open(&buffer, mode, nullptr, nullptr);
    if (handle == nullptr)
        return QByteArray();
    for (const SmallEntry &entry : smallEntries()) {
        SmallEntry named = entry;
        named.name.prepend(adding ? "added-" : "");
        if (writeSmall(handle, named) != ZA_OK)
            return QByteArray();
    }
    return zw_close(handle, "a comment") == ZA_OK ? start : QByteArray();
}

} // namespace

class TestEngineIo64 : public QObject {
    Q_OBJECT

private:
    MemoryDevice written; // the archive past 4 GiB, as the writer left it
    zlib_filefunc64_def_s table64 = memoryTable64();

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase();
    void writerPlacesOffsetsInZip64Fields();
    void readerReachesEntriesPastFourGiB();
    void hostileValuesRefused_data();
    void hostileValuesRefused();
    void addingToAnArchivePastFourGiB();
    void narrowTableStopsAtTheLimit();
    void archivesWithin32BitsUnchanged_data();
    void archivesWithin32BitsUnchanged();
};

void TestEngineIo64::initTestCase() {
    written = zeroDevice();
    zw_handle *handle = zw_open64(&written, ZW_APPEND_CREATE, nullptr, &table64);
    QVERIFY(handle != nullptr);
    QCOMPARE(writeLarge(handle), int(ZA_OK));
    for (const SmallEntry &entry : smallEntries())
        QCOMPARE(writeSmall(handle, entry), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    QVERIFY(written.size() > kLargeSize);
}

void TestEngineIo64::writerPlacesOffsetsInZip64Fields() {
    const QByteArray &bytes = written.bytes;
    const Tail tail = findTail(bytes);
    QVERIFY(tail.end > 0);
    // The directory starts past 4 GiB: the ZIP64 end record and its locator
    // stand in front of the end record, whose offset holds the marker.
    QCOMPARE(tail.locator, tail.end - ZIP64_LOCATOR_SIZE);
    QCOMPARE(tail.zip64End, tail.locator - ZIP64_END_RECORD_SIZE);
    QCOMPARE(le64(bytes, tail.locator + ZIP64_LOCATOR_END_OFFSET), kFourGiB + tail.zip64End);
    QCOMPARE(le32(bytes, tail.end + ZIP_END_DIRECTORY_OFFSET), 0xFFFFFFFFu);
    QCOMPARE(le16(bytes, tail.end + ZIP_END_ENTRIES_TOTAL), 3u);
    const quint64 directory = le64(bytes, tail.zip64End + ZIP64_END_DIRECTORY_OFFSET);
    const quint64 directorySize = le64(bytes, tail.zip64End + ZIP64_END_DIRECTORY_SIZE);
    QCOMPARE(le64(bytes, tail.zip64End + ZIP64_END_ENTRIES_TOTAL), quint64(3));
    QCOMPARE(directory + directorySize, kFourGiB + tail.zip64End);
    QCOMPARE(le32(bytes, tail.end + ZIP_END_DIRECTORY_SIZE), quint32(directorySize));

    const QList<qint64> headers = centralHeaders(bytes, qint64(directory - kFourGiB), 3);
    QCOMPARE(headers.size(), 3);
    // The large entry starts at 0: its offset fits, its sizes do not.
    QCOMPARE(le32(bytes, headers[0] + ZIP_CENTRAL_LOCAL_OFFSET), 0u);
    QCOMPARE(le32(bytes, headers[0] + ZIP_CENTRAL_COMPRESSED), 0xFFFFFFFFu);
    // The small ones start past 4 GiB: the offset alone lives in the field.
    quint64 expected = kLargeSize + ZIP_LOCAL_HEADER_SIZE + 9 + ZIP64_LOCAL_EXTRA_SIZE;
    for (int i = 1; i < 3; ++i) {
        const qint64 header = headers[i];
        QCOMPARE(le32(bytes, header + ZIP_CENTRAL_LOCAL_OFFSET), 0xFFFFFFFFu);
        QCOMPARE(le16(bytes, header + ZIP_CENTRAL_VERSION_NEEDED), 45u);
        QVERIFY(le32(bytes, header + ZIP_CENTRAL_COMPRESSED) < 0xFFFFFFFFu);
        const quint64 offset = zip64Offset(bytes, header);
        QCOMPARE(offset, expected);
        QCOMPARE(le32(bytes, qint64(offset - kFourGiB)), quint32(ZIP_LOCAL_SIGNATURE));
        // The local header is an ordinary one.
        QCOMPARE(le16(bytes, qint64(offset - kFourGiB) + ZIP_LOCAL_VERSION_NEEDED), 20u);
        const quint32 nameLength = le16(bytes, header + ZIP_CENTRAL_NAME_LENGTH);
        const quint32 compressed = le32(bytes, header + ZIP_CENTRAL_COMPRESSED);
        const quint32 flags = le16(bytes, header + ZIP_CENTRAL_FLAGS);
        expected = offset + ZIP_LOCAL_HEADER_SIZE + nameLength + compressed +
                   ((flags & ZIP_FLAG_DESCRIPTOR) ? ZIP_DESCRIPTOR_SIZE : 0);
    }
    QCOMPARE(expected, directory);
}

void TestEngineIo64::readerReachesEntriesPastFourGiB() {
    zr_handle *handle = zr_open64(&written, &table64);
    QVERIFY(handle != nullptr);
    zr_global_info global;
    QCOMPARE(zr_get_global_info(handle, &global), int(ZA_OK));
    QCOMPARE(global.entry_count, 3u);

    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    zr_entry_info info;
    QCOMPARE(zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0), int(ZA_OK));
    QCOMPARE(info.uncompressed_size64, kLargeSize);
    QCOMPARE(info.compressed_size64, kLargeSize);
    // Its first bytes read as zeros; the whole entry only where it is fast.
    QCOMPARE(zr_open_entry(handle), int(ZA_OK));
    QByteArray start(int(kChunk), 'x');
    QCOMPARE(zr_read_entry(handle, start.data(), kChunk), int(kChunk));
    QCOMPARE(start, QByteArray(int(kChunk), '\0'));
#ifdef NDEBUG
    quint64 total = kChunk;
    for (int n = 0; (n = zr_read_entry(handle, start.data(), kChunk)) > 0;)
        total += quint64(n);
    QCOMPARE(total, kLargeSize);
#endif
    QCOMPARE(zr_close_entry(handle), int(ZA_OK));

    for (const SmallEntry &entry : smallEntries()) {
        QCOMPARE(zr_go_to_next_entry(handle), int(ZA_OK));
        QCOMPARE(currentName(handle), entry.name);
        zr_entry_pos pos = {};
        QCOMPARE(zr_get_entry_pos(handle, &pos), int(ZA_OK));
        QVERIFY(pos.header_offset > kFourGiB);
        QCOMPARE(zr_get_offset64(handle), pos.header_offset);
        QCOMPARE(zr_get_offset(handle), 0xFFFFFFFFu);
        int status = ZA_PARAM_ERROR;
        QCOMPARE(readCurrent(handle, &status), entry.data);
        QCOMPARE(status, int(ZA_OK));
    }
    QCOMPARE(zr_go_to_next_entry(handle), int(ZA_END_OF_LIST));

    // A position taken past 4 GiB leads back there.
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    QCOMPARE(zr_locate_entry(handle, "stored.bin", 1), int(ZA_OK));
    const quint64 offset = zr_get_offset64(handle);
    QCOMPARE(zr_go_to_first_entry(handle), int(ZA_OK));
    QCOMPARE(zr_set_offset64(handle, offset), int(ZA_OK));
    QCOMPARE(currentName(handle), QByteArray("stored.bin"));
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineIo64::hostileValuesRefused_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<quint64>("value");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("entryStatus");

    const quint64 deviceEnd = written.size();
    const QString offset = QStringLiteral("entry offset");
    QTest::newRow("offset at the device's end")
        << offset << deviceEnd << true << int(ZA_BAD_ARCHIVE);
    QTest::newRow("offset far past the end")
        << offset << (quint64(1) << 40) << true << int(ZA_BAD_ARCHIVE);
    QTest::newRow("offset of all ones") << offset << ~quint64(0) << true << int(ZA_BAD_ARCHIVE);
    QTest::newRow("offset into the zeros")
        << offset << (quint64(1) << 31) << true << int(ZA_BAD_ARCHIVE);
    const QString directory = QStringLiteral("directory offset");
    QTest::newRow("directory past the end") << directory << deviceEnd << false << 0;
    QTest::newRow("directory of all ones") << directory << ~quint64(0) << false << 0;
}

// The offset of the second central header, or the directory's in the ZIP64
// end record, gets a hostile value: the archive is still opened where it can
// be, other entries still read, and nothing is read outside the device.
void TestEngineIo64::hostileValuesRefused() {
    QFETCH(QString, field);
    QFETCH(quint64, value);
    QFETCH(bool, opens);
    QFETCH(int, entryStatus);

    MemoryDevice device = written;
    const Tail tail = findTail(device.bytes);
    const quint64 directory = le64(device.bytes, tail.zip64End + ZIP64_END_DIRECTORY_OFFSET);
    const QList<qint64> headers = centralHeaders(device.bytes, qint64(directory - kFourGiB), 3);
    if (field == QLatin1String("entry offset")) {
        const qint64 extra = headers[1] + ZIP_CENTRAL_HEADER_SIZE +
                             le16(device.bytes, headers[1] + ZIP_CENTRAL_NAME_LENGTH);
        putLe64(&device.bytes, extra + 4, value);
    } else {
        putLe64(&device.bytes, tail.zip64End + ZIP64_END_DIRECTORY_OFFSET, value);
    }

    zr_handle *handle = zr_open64(&device, &table64);
    QCOMPARE(handle != nullptr, opens);
    if (handle == nullptr)
        return;
    QCOMPARE(zr_locate_entry(handle, "past-4GiB.txt", 1), int(ZA_OK));
    QCOMPARE(zr_open_entry(handle), entryStatus);
    QCOMPARE(zr_locate_entry(handle, "stored.bin", 1), int(ZA_OK));
    int status = ZA_PARAM_ERROR;
    QCOMPARE(readCurrent(handle, &status), smallEntries().at(1).data);
    QCOMPARE(status, int(ZA_OK));
    QCOMPARE(zr_close(handle), int(ZA_OK));
}

void TestEngineIo64::addingToAnArchivePastFourGiB() {
    MemoryDevice device = written;
    device.openAtStart = false;
    const Tail before = findTail(device.bytes);
    const quint64 directory = le64(device.bytes, before.zip64End + ZIP64_END_DIRECTORY_OFFSET);
    const QByteArray oldDirectory =
        device.bytes.mid(int(directory - kFourGiB), int(before.zip64End - (directory - kFourGiB)));
    zw_handle *handle = zw_open64(&device, ZW_APPEND_ADD, nullptr, &table64);
    QVERIFY(handle != nullptr);
    const SmallEntry added = {"added.txt", PlovitTest::textBytes(2000, 9), 8};
    QCOMPARE(writeSmall(handle, added), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

    // The new entry stands where the old directory began, which follows
    // unchanged behind it with the new header.
    QCOMPARE(le32(device.bytes, qint64(directory - kFourGiB)), quint32(ZIP_LOCAL_SIGNATURE));
    const Tail after = findTail(device.bytes);
    const quint64 moved = le64(device.bytes, after.zip64End + ZIP64_END_DIRECTORY_OFFSET);
    QCOMPARE(device.bytes.mid(int(moved - kFourGiB), oldDirectory.size()), oldDirectory);
    const QList<qint64> headers = centralHeaders(device.bytes, qint64(moved - kFourGiB), 4);
    QCOMPARE(headers.size(), 4);
    QCOMPARE(zip64Offset(device.bytes, headers[3]), directory);

    zr_handle *reader = zr_open64(&device, &table64);
    QVERIFY(reader != nullptr);
    QList<SmallEntry> expected = smallEntries();
    expected.append(added);
    QCOMPARE(zr_go_to_first_entry(reader), int(ZA_OK));
    for (const SmallEntry &entry : expected) {
        QCOMPARE(zr_go_to_next_entry(reader), int(ZA_OK));
        QCOMPARE(currentName(reader), entry.name);
        int status = ZA_PARAM_ERROR;
        QCOMPARE(readCurrent(reader, &status), entry.data);
        QCOMPARE(status, int(ZA_OK));
    }
    QCOMPARE(zr_go_to_next_entry(reader), int(ZA_END_OF_LIST));
    QCOMPARE(zr_close(reader), int(ZA_OK));
}

// The same large entry through the 32-bit table is refused at the write that
// would leave no room below 4 GiB - 1, and the archive closes without it.
void TestEngineIo64::narrowTableStopsAtTheLimit() {
    MemoryDevice device = zeroDevice();
    const zlib_filefunc_def_s table = memoryTable();
    zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, &table);
    QVERIFY(handle != nullptr);
    QCOMPARE(writeLarge(handle), int(ZA_PARAM_ERROR));
    QCOMPARE(writeSmall(handle, smallEntries().at(1)), int(ZA_OK));
    QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
    QVERIFY(device.highestEnd <= 0xFFFFFFFFu);
    QVERIFY(device.highestEnd > 0xFFFFFFFFu - 2 * kChunk);
    // What was written is an archive of the small entry alone, at 0.
    QCOMPARE(le32(device.head, 0), quint32(ZIP_LOCAL_SIGNATURE));
    QCOMPARE(le16(device.head, ZIP_LOCAL_NAME_LENGTH), 10u);
}

void TestEngineIo64::archivesWithin32BitsUnchanged_data() {
    QTest::addColumn<bool>("adding");
    QTest::newRow("new archive") << false;
    QTest::newRow("adding") << true;
}

// Within 32 bits the 64-bit table writes exactly what the 32-bit one does,
// with no ZIP64 record or field.
void TestEngineIo64::archivesWithin32BitsUnchanged() {
    QFETCH(bool, adding);
    const QByteArray start = adding ? smallArchive(false, false) : QByteArray();
    const QByteArray narrow = smallArchive(false, adding, start);
    const QByteArray wide = smallArchive(true, adding, start);
    QVERIFY(!narrow.isEmpty());
    QCOMPARE(wide, narrow);
    QVERIFY(!wide.contains(QByteArray("PK\x06\x06", 4)));
    QVERIFY(!wide.contains(QByteArray("PK\x06\x07", 4)));
    const qint64 end = wide.lastIndexOf(QByteArray("PK\x05\x06", 4));
    const quint32 directory = le32(wide, end + ZIP_END_DIRECTORY_OFFSET);
    const int entries = adding ? 4 : 2;
    QCOMPARE(le16(wide, end + ZIP_END_ENTRIES_TOTAL), quint32(entries));
    for (qint64 header : centralHeaders(wide, directory, entries)) {
        QCOMPARE(le16(wide, header + ZIP_CENTRAL_VERSION_NEEDED), 20u);
        QCOMPARE(le16(wide, header + ZIP_CENTRAL_EXTRA_LENGTH), 0u);
    }
}

QTEST_GUILESS_MAIN(TestEngineIo64)
#include "tst_engine_io64.moc"
