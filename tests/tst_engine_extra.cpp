// The engine's walk over extra-field blocks: records found, copied and
// dropped by id, damaged blocks stopped at, over records laid by hand.
// Layer: engine

#include <QtTest>

#include <plovit/engine/zip_extra.h>

#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Borrows the array's buffer without copying, so the pointer holds only while that array lives
// unchanged.
const unsigned char *asBytes(const QByteArray &bytes) {
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// "id:size" for every record the walk yields, then "failed" when it stopped
// at a damaged record.
QStringList walk(const QByteArray &block) {
    // Turning the walk into strings lets one comparison check ids, sizes, order and the way it
    // ended. A misplaced data pointer adds an extra string, so the row fails there too.
    QStringList seen;
    zip_extra_cursor cursor;
    zip_extra_item item;
    zip_extra_begin(&cursor, block.constData(), uint32_t(block.size()));
    while (zip_extra_next(&cursor, &item)) {
        // Ids are padded to four lowercase hex digits and sizes are decimal: id 0x0001 with no
        // data gives "0001:0".
        seen << QStringLiteral("%1:%2").arg(item.id, 4, 16, QLatin1Char('0')).arg(item.size);
        // After a successful step the offset stands just past the record's data. For a lone record
        // of five bytes behind its 4-byte header that is 9, so the data must start at 9 - 5 = 4.
        if (item.data != asBytes(block) + (cursor.offset - item.size))
            seen << QStringLiteral("data misplaced");
    }
    // The loop ends the same way at a clean end and at damage; only this flag tells them apart.
    if (cursor.failed)
        seen << QStringLiteral("failed");
    return seen;
}

} // namespace

class TestEngineExtra : public QObject {
    Q_OBJECT
private slots:
    PLOVIT_GUARD_WARNINGS()
    void walkRecords_data();
    // Qt Test pairs this with walkRecords_data by name and runs it once per row, so rename both
    // together.
    void walkRecords();
    void findsTheFirstOfAnId();
    void fieldReaderStopsAtTheEnd();
    void copyWithoutAnId();
};

void TestEngineExtra::walkRecords_data() {
    QTest::addColumn<QByteArray>("block");
    QTest::addColumn<QStringList>("seen");
    const QByteArray five("abcde");
    QTest::newRow("empty") << QByteArray() << QStringList();
    QTest::newRow("one") << zbExtraField(0x5455, five) << QStringList{"5455:5"};
    QTest::newRow("two, one empty")
        << zbExtraField(0x0001, QByteArray()) + zbExtraField(0x7075, five)
        << QStringList{"0001:0", "7075:5"};
    // The second record claims 6 bytes where 5 follow. It must not be yielded, while the sound one
    // before it still is.
    QTest::newRow("length past the block")
        << zbExtraField(0x0001, five) + zbExtraField(0x7075, five, 6)
        << QStringList{"0001:5", "failed"};
    QTest::newRow("tail shorter than a header")
        << zbExtraField(0x0001, five) + QByteArray("xy") << QStringList{"0001:5", "failed"};
    // 65535 is the most a 16-bit size can hold. With the header the block is 65539 bytes, so an
    // offset kept in 16 bits would wrap.
    QTest::newRow("largest length")
        << zbExtraField(0x9901, QByteArray(0xFFFF, 'z')) << QStringList{"9901:65535"};
}

void TestEngineExtra::walkRecords() {
    QFETCH(QByteArray, block);
    QFETCH(QStringList, seen);
    QCOMPARE(walk(block), seen);
}

void TestEngineExtra::findsTheFirstOfAnId() {
    // The wanted id comes second, so the search has to step over a record, and its two holders
    // differ in content to show which was returned.
    const QByteArray block =
        zbExtraField(0x5455, "t") + zbExtraField(0x0001, "first") + zbExtraField(0x0001, "second");
    zip_extra_item item;
    QCOMPARE(zip_extra_find(block.constData(), uint32_t(block.size()), 0x0001, &item), 1);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(item.data), int(item.size)),
             QByteArray("first"));
    QCOMPARE(zip_extra_find(block.constData(), uint32_t(block.size()), 0x7075, &item), 0);
    // A record found only behind a damaged one is not found.
    const QByteArray damaged = zbExtraField(0x5455, "t", 9) + zbExtraField(0x0001, "x");
    // The first record claims 9 bytes, but only 6 follow its header: its own "t" and the 5-byte
    // record behind it.
    QCOMPARE(zip_extra_find(damaged.constData(), uint32_t(damaged.size()), 0x0001, &item), 0);
    QCOMPARE(zip_extra_find(nullptr, 10, 0x0001, &item), 0);
}

void TestEngineExtra::fieldReaderStopsAtTheEnd() {
    // Sixteen bytes, little-endian, in fields of 1, 2, 4 and 8 plus one spare. No byte value
    // repeats, so a wrong width or byte order changes a result.
    const QByteArray data = QByteArray::fromHex("01"
                                                "0302"
                                                "07060504"
                                                "0f0e0d0c0b0a0908"
                                                "ff");
    const QByteArray block = zbExtraField(0x0001, data);
    zip_extra_item item;
    QVERIFY(zip_extra_find(block.constData(), uint32_t(block.size()), 0x0001, &item));
    zip_field_reader reader;
    zip_extra_field_begin(&reader, &item);
    QCOMPARE(zip_extra_field_u8(&reader), 0x01u);
    QCOMPARE(zip_extra_field_u16(&reader), 0x0203u);
    QCOMPARE(zip_extra_field_u32(&reader), 0x04050607u);
    QCOMPARE(zip_extra_field_u64(&reader), Q_UINT64_C(0x08090a0b0c0d0e0f));
    QCOMPARE(zip_extra_field_left(&reader), 1u);
    QCOMPARE(reader.failed, 0);
    // One byte left: a 16-bit read fails, and so does everything after it.
    QCOMPARE(zip_extra_field_u16(&reader), 0u);
    QCOMPARE(reader.failed, 1);
    // The spare byte would satisfy this read, yet the earlier failure sticks: reads give 0 and
    // nothing counts as left.
    QCOMPARE(zip_extra_field_u8(&reader), 0u);
    QCOMPARE(zip_extra_field_left(&reader), 0u);
}

void TestEngineExtra::copyWithoutAnId() {
    const QByteArray kept1 = zbExtraField(0x5455, "time");
    const QByteArray kept2 = zbExtraField(0x7075, "path");
    // Both records of the dropped id must go, not just the first. The two trailing bytes are too
    // short for a header and are expected to be carried over unchanged.
    const QByteArray block = kept1 + zbExtraField(0x9901, "aes1") + kept2 +
                             zbExtraField(0x9901, "aes2") + QByteArray("xy");
    // Dropping records can only shrink the block, so its own size is room enough: 34 bytes go in
    // and 18 come out.
    QByteArray out(block.size(), '\0');
    const uint32_t length = zip_extra_copy_without(asBytes(block), uint32_t(block.size()), 0x9901,
                                                   reinterpret_cast<unsigned char *>(out.data()));
    QCOMPARE(out.left(int(length)), kept1 + kept2 + QByteArray("xy"));
}

QTEST_GUILESS_MAIN(TestEngineExtra)
#include "tst_engine_extra.moc"
