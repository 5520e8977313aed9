// The engine's record codec: little-endian fields, DOS dates and the search
// for the end record, over bytes in memory against fixed values, and over a
// peer's archive.
// Layer: engine

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/engine/zip_records.h>
#include <plovit/engine/zip_status.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// A table over bytes in memory, so a test can make reads end, fail or fall
// short exactly where it wants, and count how often the codec calls in.
struct MemoryStream {
    QByteArray data;
    qint64 pos = 0;
    qint64 failFrom = -1;      // reads reaching this position fail
    int failingRead = -1;      // this read call (counted from 1) fails
    qint64 writeCapacity = -1; // bytes accepted in all before writes fall short
    bool failSeeks = false;
    int reads = 0;
    int seeks = 0;
};

MemoryStream *asStream(void *stream) {
    return static_cast<MemoryStream *>(stream);
}

void *memoryOpen(void *, void *target, int) {
    return target;
}

uint32_t memoryRead(void *, void *stream, void *buffer, uint32_t size) {
    MemoryStream *s = asStream(stream);
    ++s->reads;
    if (s->reads == s->failingRead)
        return 0xFFFFFFFFu;
    const qint64 limit =
        s->failFrom >= 0 ? qMin<qint64>(s->failFrom, s->data.size()) : qint64(s->data.size());
    const qint64 available = qMax<qint64>(0, limit - s->pos);
    const qint64 count = qMin<qint64>(available, size);
    // A failing device delivers what lies before the fault, then reports -1.
    if (count == 0 && size > 0 && s->failFrom >= 0 && s->pos >= s->failFrom)
        return 0xFFFFFFFFu;
    memcpy(buffer, s->data.constData() + s->pos, size_t(count));
    s->pos += count;
    return uint32_t(count);
}

uint32_t memoryWrite(void *, void *stream, const void *buffer, uint32_t size) {
    MemoryStream *s = asStream(stream);
    qint64 count = size;
    if (s->writeCapacity >= 0)
        count = qMin<qint64>(count, qMax<qint64>(0, s->writeCapacity - s->data.size()));
    s->data.append(static_cast<const char *>(buffer), int(count));
    s->pos = s->data.size();
    return uint32_t(count);
}

int32_t memoryTell(void *, void *stream) {
    return int32_t(asStream(stream)->pos);
}

int32_t memorySeek(void *, void *stream, uint32_t offset, int origin) {
    MemoryStream *s = asStream(stream);
    ++s->seeks;
    if (s->failSeeks)
        return 1;
    qint64 target = 0;
    switch (origin) {
    case ZF_SEEK_FROM_START:
        target = offset;
        break;
    case ZF_SEEK_FROM_CURRENT:
        target = s->pos + offset;
        break;
    case ZF_SEEK_FROM_END:
        target = s->data.size() - qint64(offset);
        break;
    default:
        return -1;
    }
    if (target < 0 || target > s->data.size())
        return 1;
    s->pos = target;
    return 0;
}

int memoryClose(void *, void *) {
    return 0;
}

int memoryError(void *, void *stream) {
    MemoryStream *s = asStream(stream);
    return s->failFrom >= 0 && s->pos >= s->failFrom ? 1 : 0;
}

const zlib_filefunc_def_s memoryTable = {memoryOpen, memoryRead,  memoryWrite, memoryTell,
                                         memorySeek, memoryClose, memoryError, nullptr};

QByteArray filler(int size) {
    return QByteArray(size, 'x');
}

QByteArray endRecordWithComment(int commentLength) {
    ZbEnd end;
    end.comment = QByteArray(commentLength, 'c');
    return end.bytes();
}

zr_date makeDate(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                 uint32_t second) {
    zr_date date;
    date.year = year;
    date.month = month;
    date.day = day;
    date.hour = hour;
    date.minute = minute;
    date.second = second;
    return date;
}

quint32 dosValue(quint32 year, quint32 month, quint32 day, quint32 hour, quint32 minute,
                 quint32 second) {
    const quint32 datePart = day + 32 * month + 512 * (year - 1980);
    const quint32 timePart = second / 2 + 32 * minute + 2048 * hour;
    return (datePart << 16) | timePart;
}

} // namespace

Q_DECLARE_METATYPE(zr_date)

class TestEngineRecords : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void readFields_data();
    void readFields();
    void fieldsFollowEachOther();
    void readExactRefusesShortData();
    void storeLe_data();
    void storeLe();
    void writeLe_data();
    void writeLe();
    void dosDatePack_data();
    void dosDatePack();
    void dosDateUnpackValidatesNothing();
    void findEndRecord_data();
    void findEndRecord();
    void findEndRecordAcrossBlockBorders();
    void findEndRecordReadsNothingOnTinyDevices();
    void findEndRecordDeviceFailures();
    void findEndRecordThroughTheBridge();
    void readEndRecordFields();
    void readEndRecordRefusals_data();
    void readEndRecordRefusals();
    void readEndRecordOfPeerArchive_data();
    void readEndRecordOfPeerArchive();
};

void TestEngineRecords::readFields_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("failFrom");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("status");
    QTest::addColumn<uint>("value");

    const QByteArray le32 = QByteArray::fromHex("78563412");
    QTest::newRow("u8") << QByteArray::fromHex("ff00") << -1 << 1 << int(ZA_OK) << 0xFFu;
    QTest::newRow("le16") << QByteArray::fromHex("3412ff") << -1 << 2 << int(ZA_OK) << 0x1234u;
    QTest::newRow("le32") << le32 << -1 << 4 << int(ZA_OK) << 0x12345678u;
    QTest::newRow("le32 all ones")
        << QByteArray::fromHex("ffffffff") << -1 << 4 << int(ZA_OK) << 0xFFFFFFFFu;
    // Data that ends inside a field must not read as a value.
    QTest::newRow("u8 at end") << QByteArray() << -1 << 1 << int(ZA_ERRNO) << 0u;
    QTest::newRow("le16 truncated") << QByteArray::fromHex("34") << -1 << 2 << int(ZA_ERRNO) << 0u;
    QTest::newRow("le32 truncated")
        << QByteArray::fromHex("785634") << -1 << 4 << int(ZA_ERRNO) << 0u;
    QTest::newRow("le32 device fails after two bytes") << le32 << 2 << 4 << int(ZA_ERRNO) << 0u;
    QTest::newRow("le16 device fails at once") << le32 << 0 << 2 << int(ZA_ERRNO) << 0u;
    QTest::newRow("u8 device fails at once") << le32 << 0 << 1 << int(ZA_ERRNO) << 0u;
}

void TestEngineRecords::readFields() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, failFrom);
    QFETCH(int, width);
    QFETCH(int, status);
    QFETCH(uint, value);

    MemoryStream stream;
    stream.data = bytes;
    stream.failFrom = failFrom;
    // Start from a value the reader must overwrite, also on failure.
    uint32_t got = 0xDEADBEEF;
    int result = ZA_PARAM_ERROR;
    if (width == 1) {
        int byte = -7;
        result = zbytes_read_u8(&memoryTable, &stream, &byte);
        got = uint32_t(byte);
    } else if (width == 2) {
        result = zbytes_read_le16(&memoryTable, &stream, &got);
    } else {
        result = zbytes_read_le32(&memoryTable, &stream, &got);
    }
    QCOMPARE(result, status);
    QCOMPARE(uint(got), value);
}

void TestEngineRecords::fieldsFollowEachOther() {
    MemoryStream stream;
    stream.data = QByteArray::fromHex("7f"
                                      "0102"
                                      "0a0b0c0d"
                                      "ee");
    int byte = 0;
    uint32_t value = 0;
    QCOMPARE(zbytes_read_u8(&memoryTable, &stream, &byte), int(ZA_OK));
    QCOMPARE(byte, 0x7F);
    QCOMPARE(zbytes_read_le16(&memoryTable, &stream, &value), int(ZA_OK));
    QCOMPARE(value, 0x0201u);
    QCOMPARE(zbytes_read_le32(&memoryTable, &stream, &value), int(ZA_OK));
    QCOMPARE(value, 0x0D0C0B0Au);
    // One byte left: a 16-bit field cannot be read from it.
    QCOMPARE(zbytes_read_le16(&memoryTable, &stream, &value), int(ZA_ERRNO));
    QCOMPARE(value, 0u);
}

void TestEngineRecords::readExactRefusesShortData() {
    MemoryStream stream;
    stream.data = "abcdef";
    char buffer[8] = {};
    QCOMPARE(zbytes_read_exact(&memoryTable, &stream, buffer, 4), int(ZA_OK));
    QCOMPARE(QByteArray(buffer, 4), QByteArray("abcd"));
    QCOMPARE(zbytes_read_exact(&memoryTable, &stream, buffer, 0), int(ZA_OK));
    QCOMPARE(zbytes_read_exact(&memoryTable, &stream, buffer, 3), int(ZA_ERRNO));

    MemoryStream failing;
    failing.data = "abcdef";
    failing.failFrom = 0;
    QCOMPARE(zbytes_read_exact(&memoryTable, &failing, buffer, 4), int(ZA_ERRNO));
}

void TestEngineRecords::storeLe_data() {
    QTest::addColumn<uint>("value");
    QTest::addColumn<int>("n");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("0x0102 in 2") << 0x0102u << 2 << QByteArray::fromHex("0201");
    QTest::newRow("65535 in 2") << 65535u << 2 << QByteArray::fromHex("ffff");
    QTest::newRow("65536 in 2 overflows") << 65536u << 2 << QByteArray::fromHex("ffff");
    QTest::newRow("0x10001 in 2 overflows") << 0x10001u << 2 << QByteArray::fromHex("ffff");
    QTest::newRow("0 in 4") << 0u << 4 << QByteArray::fromHex("00000000");
    QTest::newRow("0x12345678 in 4") << 0x12345678u << 4 << QByteArray::fromHex("78563412");
    QTest::newRow("all ones in 4") << 0xFFFFFFFFu << 4 << QByteArray::fromHex("ffffffff");
    QTest::newRow("256 in 1 overflows") << 256u << 1 << QByteArray::fromHex("ff");
}

void TestEngineRecords::storeLe() {
    QFETCH(uint, value);
    QFETCH(int, n);
    QFETCH(QByteArray, expected);

    // Guard bytes behind the field show a store that runs past n.
    unsigned char dest[8];
    memset(dest, 0xA5, sizeof dest);
    zbytes_store_le(dest, value, n);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(dest), n), expected);
    for (int i = n; i < int(sizeof dest); ++i)
        QCOMPARE(int(dest[i]), 0xA5);
    if (n == 2)
        QCOMPARE(zbytes_load_le16(dest), value > 0xFFFF ? 0xFFFFu : value);
    if (n == 4)
        QCOMPARE(zbytes_load_le32(dest), value);
}

void TestEngineRecords::writeLe_data() {
    QTest::addColumn<uint>("value");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("le16") << 0x0102u << 2 << -1 << int(ZA_OK) << QByteArray::fromHex("0201");
    QTest::newRow("le32") << 0xA1B2C3D4u << 4 << -1 << int(ZA_OK)
                          << QByteArray::fromHex("d4c3b2a1");
    QTest::newRow("le16 overflow")
        << 70000u << 2 << -1 << int(ZA_OK) << QByteArray::fromHex("ffff");
    QTest::newRow("short write") << 0x12345678u << 4 << 3 << int(ZA_ERRNO)
                                 << QByteArray::fromHex("785634");
    QTest::newRow("nothing accepted") << 0x0102u << 2 << 0 << int(ZA_ERRNO) << QByteArray();
}

void TestEngineRecords::writeLe() {
    QFETCH(uint, value);
    QFETCH(int, n);
    QFETCH(int, capacity);
    QFETCH(int, status);
    QFETCH(QByteArray, written);

    MemoryStream stream;
    stream.writeCapacity = capacity;
    QCOMPARE(zbytes_write_le(&memoryTable, &stream, value, n), status);
    QCOMPARE(stream.data, written);
}

void TestEngineRecords::dosDatePack_data() {
    QTest::addColumn<zr_date>("date");
    QTest::addColumn<uint>("dos");
    QTest::addColumn<uint>("fullYear");
    QTest::addColumn<uint>("evenSecond");

    const uint autumn2011 = (uint(6 + 32 * 9 + 512 * 31) << 16) | uint(3 + 32 * 41 + 2048 * 23);
    QTest::newRow("2011-09-06 23:41:06")
        << makeDate(2011, 8, 6, 23, 41, 6) << autumn2011 << 2011u << 6u;
    QTest::newRow("1980-01-01 midnight")
        << makeDate(1980, 0, 1, 0, 0, 0) << (33u << 16) << 1980u << 0u;
    // Years below 1980 are counted from 1900 when above 80, else from 1980.
    QTest::newRow("year 111 counts from 1900")
        << makeDate(111, 8, 6, 23, 41, 6) << autumn2011 << 2011u << 6u;
    QTest::newRow("year 31 counts from 1980")
        << makeDate(31, 8, 6, 23, 41, 6) << autumn2011 << 2011u << 6u;
    QTest::newRow("year 99 is 1999")
        << makeDate(99, 11, 31, 12, 0, 0) << dosValue(1999, 12, 31, 12, 0, 0) << 1999u << 0u;
    QTest::newRow("year 81 is 1981")
        << makeDate(81, 0, 1, 0, 0, 0) << dosValue(1981, 1, 1, 0, 0, 0) << 1981u << 0u;
    QTest::newRow("year 80 is 2060")
        << makeDate(80, 0, 1, 0, 0, 0) << dosValue(2060, 1, 1, 0, 0, 0) << 2060u << 0u;
    QTest::newRow("odd seconds drop to even")
        << makeDate(2020, 1, 29, 10, 20, 13) << dosValue(2020, 2, 29, 10, 20, 12) << 2020u << 12u;
    QTest::newRow("59 seconds") << makeDate(2001, 5, 15, 8, 59, 59)
                                << dosValue(2001, 6, 15, 8, 59, 58) << 2001u << 58u;
    QTest::newRow("last representable")
        << makeDate(2107, 11, 31, 23, 59, 58) << 0xFF9FBF7Du << 2107u << 58u;
}

void TestEngineRecords::dosDatePack() {
    QFETCH(zr_date, date);
    QFETCH(uint, dos);
    QFETCH(uint, fullYear);
    QFETCH(uint, evenSecond);

    QCOMPARE(uint(zrec_dos_date_pack(&date)), dos);

    zr_date back;
    memset(&back, 0xA5, sizeof back);
    zrec_dos_date_unpack(dos, &back);
    QCOMPARE(back.year, fullYear);
    QCOMPARE(back.month, date.month);
    QCOMPARE(back.day, date.day);
    QCOMPARE(back.hour, date.hour);
    QCOMPARE(back.minute, date.minute);
    QCOMPARE(back.second, evenSecond);
}

void TestEngineRecords::dosDateUnpackValidatesNothing() {
    // A zero date field gives month -1 and day 0, as stored.
    zr_date date;
    zrec_dos_date_unpack(0, &date);
    QCOMPARE(date.year, 1980u);
    QCOMPARE(date.month, 0xFFFFFFFFu);
    QCOMPARE(date.day, 0u);
    QCOMPARE(date.second, 0u);

    // All bits set: every field at its largest, none clipped to a real date.
    zrec_dos_date_unpack(0xFFFFFFFF, &date);
    QCOMPARE(date.year, 1980u + 127u);
    QCOMPARE(date.month, 14u);
    QCOMPARE(date.day, 31u);
    QCOMPARE(date.hour, 31u);
    QCOMPARE(date.minute, 63u);
    QCOMPARE(date.second, 62u);
}

void TestEngineRecords::findEndRecord_data() {
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<int>("status");
    QTest::addColumn<uint>("position");

    const QByteArray empty = ZbEnd().bytes();
    QTest::newRow("empty archive at 0") << empty << int(ZA_OK) << 0u;
    QTest::newRow("behind 100 bytes, 10-byte comment")
        << filler(100) + endRecordWithComment(10) << int(ZA_OK) << 100u;
    QTest::newRow("behind a 1 KiB stub") << filler(1024) + empty << int(ZA_OK) << 1024u;
    // The signature nearest the end wins, even one inside the comment.
    QTest::newRow("two records") << filler(50) + empty + filler(7) + empty << int(ZA_OK)
                                 << uint(50 + 22 + 7);
    ZbEnd commented;
    commented.comment = filler(300) + QByteArray("PK\x05\x06", 4) + filler(20);
    QTest::newRow("signature inside the comment")
        << filler(10) + commented.bytes() << int(ZA_OK) << uint(10 + 22 + 300);
    QTest::newRow("trailing data behind the record")
        << filler(10) + empty + filler(2000) << int(ZA_OK) << 10u;

    // A signature counts only with a whole record behind it.
    QTest::newRow("signature in the record's last bytes")
        << filler(10) + empty + QByteArray("PK\x05\x06", 4) + filler(17) << int(ZA_OK) << 10u;

    // The record may carry the longest comment its length field declares.
    const int limit = int(ZIP_MAX_ARCHIVE_COMMENT);
    QCOMPARE(limit, 65535);
    QTest::newRow("comment at the limit") << endRecordWithComment(limit) << int(ZA_OK) << 0u;
    QTest::newRow("comment at the limit behind data")
        << filler(1000) + endRecordWithComment(limit) << int(ZA_OK) << 1000u;
    QTest::newRow("comment one byte over the limit")
        << filler(1000) + endRecordWithComment(limit + 1) << int(ZA_ERRNO) << 0u;
    QTest::newRow("signature 65535 bytes from the end")
        << filler(500) + QByteArray("PK\x05\x06", 4) + filler(65531) << int(ZA_OK) << 500u;
    QTest::newRow("signature 65557 bytes from the end")
        << filler(500) + QByteArray("PK\x05\x06", 4) + filler(65553) << int(ZA_OK) << 500u;
    QTest::newRow("signature 65558 bytes from the end")
        << filler(500) + QByteArray("PK\x05\x06", 4) + filler(65554) << int(ZA_ERRNO) << 0u;

    QTest::newRow("no signature") << filler(5000) << int(ZA_ERRNO) << 0u;
    QTest::newRow("empty device") << QByteArray() << int(ZA_ERRNO) << 0u;
    QTest::newRow("shorter than a record") << QByteArray("PK\x05\x06", 4) << int(ZA_ERRNO) << 0u;
    QTest::newRow("a signature and one byte")
        << QByteArray("PK\x05\x06x", 5) << int(ZA_ERRNO) << 0u;
    QTest::newRow("a signature and 18 bytes")
        << QByteArray("PK\x05\x06") + filler(18) << int(ZA_OK) << 0u;
}

void TestEngineRecords::findEndRecord() {
    QFETCH(QByteArray, device);
    QFETCH(int, status);
    QFETCH(uint, position);

    MemoryStream stream;
    stream.data = device;
    uint32_t found = 0xDEADBEEF;
    QCOMPARE(zend_find(&memoryTable, &stream, &found), status);
    if (status == ZA_OK)
        QCOMPARE(uint(found), position);
    // The search never looks further back than its window.
    QVERIFY(stream.reads <= 64);
}

void TestEngineRecords::findEndRecordAcrossBlockBorders() {
    // The device is searched backwards in blocks; a signature at, on or just
    // across every block border must be seen, at both ends of the device.
    // One with less than a whole record behind it is none.
    const QByteArray signature("PK\x05\x06", 4);
    for (const int size : {3000, 70000}) {
        QList<int> distances; // from the signature's first byte to the device end
        for (int border : {0, 1024, 2048, 3072, 4096, 4096 + 16384, 4096 + 3 * 16384})
            for (int d = border + 4 - 3; d <= border + 4 + 8; ++d)
                distances << d;
        for (int d = size - 8; d <= size; ++d)
            distances << d;
        distances << 65535 << 65534 << 65557 << 65556;
        for (const int d : distances) {
            if (d < 4 || d > size || d > int(ZIP_END_SEARCH_WINDOW))
                continue;
            if (d < int(ZIP_END_RECORD_SIZE)) {
                MemoryStream stream;
                stream.data = filler(size).replace(size - d, 4, signature);
                uint32_t found = 0;
                QCOMPARE(zend_find(&memoryTable, &stream, &found), int(ZA_ERRNO));
                continue;
            }
            QByteArray device = filler(size);
            device.replace(size - d, 4, signature);
            MemoryStream stream;
            stream.data = device;
            uint32_t found = 0;
            const int result = zend_find(&memoryTable, &stream, &found);
            const QByteArray what = QByteArray("size ") + QByteArray::number(size) +
                                    ", signature " + QByteArray::number(d) + " from the end";
            QVERIFY2(result == ZA_OK, what.constData());
            QVERIFY2(found == uint32_t(size - d), what.constData());
        }
    }
}

void TestEngineRecords::findEndRecordReadsNothingOnTinyDevices() {
    for (int size = 0; size <= 4; ++size) {
        MemoryStream stream;
        stream.data = QByteArray("PK\x05\x06", 4).left(size);
        uint32_t found = 0;
        QCOMPARE(zend_find(&memoryTable, &stream, &found), int(ZA_ERRNO));
        QCOMPARE(stream.reads, 0);
    }
}

void TestEngineRecords::findEndRecordDeviceFailures() {
    const QByteArray archive = filler(3000) + ZbEnd().bytes();
    uint32_t found = 0;

    MemoryStream seekFails;
    seekFails.data = archive;
    seekFails.failSeeks = true;
    QCOMPARE(zend_find(&memoryTable, &seekFails, &found), int(ZA_ERRNO));
    QCOMPARE(seekFails.reads, 0);

    MemoryStream readFails;
    readFails.data = archive;
    readFails.failFrom = 0;
    QCOMPARE(zend_find(&memoryTable, &readFails, &found), int(ZA_ERRNO));

    // A read error in the second block ends the search: no signature further
    // back is reported.
    MemoryStream failsFurtherBack;
    failsFurtherBack.data = ZbEnd().bytes() + filler(10000);
    failsFurtherBack.failingRead = 2;
    QCOMPARE(zend_find(&memoryTable, &failsFurtherBack, &found), int(ZA_ERRNO));
}

void TestEngineRecords::findEndRecordThroughTheBridge() {
    const QByteArray archive = filler(777) + endRecordWithComment(5);
    zlib_filefunc_def_s bridge;
    fill_device_filefunc(&bridge);

    QBuffer buffer;
    buffer.setData(archive);
    void *stream = bridge.open_fn(bridge.user_data, &buffer, ZF_MODE_READ | ZF_MODE_EXISTING);
    QVERIFY(stream);
    uint32_t found = 0;
    QCOMPARE(zend_find(&bridge, stream, &found), int(ZA_OK));
    QCOMPARE(found, 777u);
    bridge.close_fn(bridge.user_data, stream);

    const QString path = PlovitTest::scratchDir() + QStringLiteral("/bridge-search.bin");
    QVERIFY(PlovitTest::writeFile(path, archive));
    QFile file(path);
    stream = bridge.open_fn(bridge.user_data, &file, ZF_MODE_READ | ZF_MODE_EXISTING);
    QVERIFY(stream);
    found = 0;
    QCOMPARE(zend_find(&bridge, stream, &found), int(ZA_OK));
    QCOMPARE(found, 777u);
    bridge.close_fn(bridge.user_data, stream);
}

void TestEngineRecords::readEndRecordFields() {
    ZipBuilder builder;
    builder.prefix = filler(64);
    builder.addEntry("a.txt", "alpha");
    builder.addEntry("dir/b.txt", PlovitTest::textBytes(3000, 7), 8);
    builder.end.comment = "archive comment";
    const QByteArray archive = builder.build();

    MemoryStream stream;
    stream.data = archive;
    zip_end_record record;
    memset(&record, 0xA5, sizeof record);
    QCOMPARE(zend_read(&memoryTable, &stream, &record), int(ZA_OK));

    const uint directorySize =
        uint(builder.entries[0].central.bytes().size() + builder.entries[1].central.bytes().size());
    const uint directoryOffset = uint(archive.size() - 64 - 22 - 15) - directorySize;
    QCOMPARE(record.position, uint(archive.size() - 22 - 15));
    QCOMPARE(record.disk_number, 0u);
    QCOMPARE(record.directory_disk, 0u);
    QCOMPARE(record.entries_on_disk, 2u);
    QCOMPARE(record.entries_total, 2u);
    QCOMPARE(record.directory_size, directorySize);
    QCOMPARE(record.directory_offset, directoryOffset);
    QCOMPARE(record.comment_size, 15u);

    // Counts of 0xFFFF are taken as they stand; walking them is the reader's job.
    ZbEnd full;
    full.entriesOnDisk = 0xFFFF;
    full.entriesTotal = 0xFFFF;
    stream = MemoryStream();
    stream.data = full.bytes();
    QCOMPARE(zend_read(&memoryTable, &stream, &record), int(ZA_OK));
    QCOMPARE(record.position, 0u);
    QCOMPARE(record.entries_on_disk, 0xFFFFu);
    QCOMPARE(record.entries_total, 0xFFFFu);
}

void TestEngineRecords::readEndRecordRefusals_data() {
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<int>("status");

    auto archiveWith = [](void (*spoil)(ZbEnd &)) {
        ZipBuilder builder;
        builder.prefix = filler(40);
        builder.addEntry("one", "1");
        builder.addEntry("two", "22");
        builder.build(); // fills the end record's counts, size and offset
        builder.autoEnd = false;
        spoil(builder.end);
        return builder.build();
    };

    QTest::newRow("consistent") << archiveWith([](ZbEnd &) {}) << int(ZA_OK);
    QTest::newRow("directory ends at the record, nothing in front")
        << archiveWith([](ZbEnd &end) { end.directoryOffset += 40; }) << int(ZA_OK);
    QTest::newRow("disk number 1")
        << archiveWith([](ZbEnd &end) { end.diskNumber = 1; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("directory on disk 1")
        << archiveWith([](ZbEnd &end) { end.directoryDisk = 1; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("entry counts differ")
        << archiveWith([](ZbEnd &end) { end.entriesTotal = 3; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("directory overlaps the record by one byte")
        << archiveWith([](ZbEnd &end) { end.directoryOffset += 41; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("directory size too large")
        << archiveWith([](ZbEnd &end) { end.directorySize += 41; }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("offset and size wrap around 32 bits") << archiveWith([](ZbEnd &end) {
        end.directoryOffset = 0xFFFFFFF0u;
        end.directorySize = 0x20;
    }) << int(ZA_BAD_ARCHIVE);
    QTest::newRow("record cut short") << filler(30) + ZbEnd().bytes().left(21) << int(ZA_ERRNO);
    QTest::newRow("no record") << filler(300) << int(ZA_ERRNO);
}

void TestEngineRecords::readEndRecordRefusals() {
    QFETCH(QByteArray, device);
    QFETCH(int, status);

    MemoryStream stream;
    stream.data = device;
    zip_end_record record;
    QCOMPARE(zend_read(&memoryTable, &stream, &record), status);
}

void TestEngineRecords::readEndRecordOfPeerArchive_data() {
    QTest::addColumn<QString>("maker");
    QTest::newRow("python appends to a stub") << QStringLiteral("python");
    QTest::newRow("zip archive laid behind a stub") << QStringLiteral("zip");
}

void TestEngineRecords::readEndRecordOfPeerArchive() {
    QFETCH(QString, maker);

    // Python's zipfile, appending to a file that is no archive, stores device
    // positions; an Info-ZIP archive simply laid behind a stub keeps offsets
    // that count from its own first byte. The record must fit either.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("stub.zip"));
    const QByteArray stub = PlovitTest::randomBytes(1024, 3).replace("PK", "pk");
    QByteArray comment;
    uint expectedPrefix = 0;
    if (maker == QLatin1String("python")) {
        QVERIFY(PlovitTest::writeFile(path, stub));
        const Peers::Result made = Peers::python(QStringLiteral(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'a', zipfile.ZIP_DEFLATED) as z:
    z.writestr('first.txt', 'first entry ' * 40)
    z.writestr('second/', '')
    z.writestr('second/third.bin', bytes(range(256)) * 3)
    z.comment = b'made by zipfile'
)PY"),
                                                 {path});
        QVERIFY2(made.ok(), made.err.constData());
        comment = "made by zipfile";
    } else {
        const QString tree = dir.filePath(QStringLiteral("tree"));
        QVERIFY(Peers::makeTree(
            tree, {{QStringLiteral("first.txt"), "first entry"},
                   {QStringLiteral("second/"), QByteArray()},
                   {QStringLiteral("second/third.bin"), PlovitTest::randomBytes(700, 4)}}));
        const Peers::Result made =
            Peers::zip(tree, {QStringLiteral("-q"), QStringLiteral("-r"),
                              QStringLiteral("../plain.zip"), QStringLiteral(".")});
        QVERIFY2(made.ok(), made.err.constData());
        const QByteArray plain = PlovitTest::readFile(dir.filePath(QStringLiteral("plain.zip")));
        QVERIFY(PlovitTest::writeFile(path, stub + plain));
        expectedPrefix = uint(stub.size());
    }
    const QByteArray archive = PlovitTest::readFile(path);
    QVERIFY(archive.startsWith(stub));

    zlib_filefunc_def_s bridge;
    fill_device_filefunc(&bridge);
    QFile file(path);
    void *stream = bridge.open_fn(bridge.user_data, &file, ZF_MODE_READ | ZF_MODE_EXISTING);
    QVERIFY(stream);
    zip_end_record record;
    const int status = zend_read(&bridge, stream, &record);
    bridge.close_fn(bridge.user_data, stream);
    QCOMPARE(status, int(ZA_OK));

    QCOMPARE(record.position, uint(archive.size() - 22 - comment.size()));
    QCOMPARE(record.entries_total, 3u);
    QCOMPARE(record.entries_on_disk, 3u);
    QCOMPARE(record.comment_size, uint(comment.size()));
    QVERIFY(archive.endsWith(comment));
    // The directory lies right in front of the record.
    QCOMPARE(record.position - (record.directory_offset + record.directory_size), expectedPrefix);
    QCOMPARE(zbytes_load_le32(reinterpret_cast<const unsigned char *>(archive.constData()) +
                              expectedPrefix + record.directory_offset),
             uint(ZIP_CENTRAL_SIGNATURE));
}

QTEST_GUILESS_MAIN(TestEngineRecords)
#include "tst_engine_records.moc"
