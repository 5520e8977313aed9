// The Unicode Path and Comment fields and the extended timestamp field, as
// the engine parses and lays them out.
// Layer: engine

#include <QtTest>

#include <plovit/engine/zip_extra.h>
#include <plovit/engine/zip_status.h>

#include <zlib.h>

#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// zlib's CRC-32 started from 0 and run over exactly size() bytes, so the terminating NUL stays out
// of it. The Unicode fields built below carry this sum of the stored name.
quint32 crcOf(const QByteArray &bytes) {
    return quint32(
        crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()), uInt(bytes.size())));
}

// Only a view: the pointer belongs to the byte array and holds while that array lives unchanged.
const unsigned char *asBytes(const QByteArray &bytes) {
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

} // namespace

// Parsing is driven by tables of hand-built extra blocks. Layout is checked by comparing what the
// engine stores with the same bytes built by zbExtraField, so a mistake shared by the engine's
// reader and writer would still show.
class TestEngineTextFields : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void unicodeField_data() {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("text");

        // 0x82 is é in code page 437. The escape ends at the dot, as that is no hex digit.
        const QByteArray stored("caf\x82.txt");
        const QByteArray utf8 = QStringLiteral("café.txt").toUtf8();
        // Payload: version 1, the CRC of the stored name in four little-endian bytes, then the
        // UTF-8 text. Here that is 1 + 4 + 9 = 14 bytes, 18 with the id and length in front.
        const QByteArray good = zbExtraField(0x7075, "\x01" + zbLe(crcOf(stored), 4) + utf8);
        QTest::newRow("matching") << good << int(ZA_OK) << utf8;
        QTest::newRow("behind another field")
            << zbExtraField(0xcafe, "abc") + good << int(ZA_OK) << utf8;
        // Five payload bytes are the least that counts. An empty text is still a found field, not
        // an absent one.
        QTest::newRow("empty text")
            << zbExtraField(0x7075, "\x01" + zbLe(crcOf(stored), 4)) << int(ZA_OK) << QByteArray();
        // The sum ties the text to one stored name. When it belongs to another, the field is stale
        // and reported just like a missing one.
        QTest::newRow("crc of another name")
            << zbExtraField(0x7075, "\x01" + zbLe(crcOf("cafe.txt"), 4) + utf8)
            << int(ZA_END_OF_LIST) << QByteArray();
        QTest::newRow("unknown version")
            << zbExtraField(0x7075, "\x02" + zbLe(crcOf(stored), 4) + utf8) << int(ZA_END_OF_LIST)
            << QByteArray();
        QTest::newRow("cut before the crc") << zbExtraField(0x7075, QByteArray("\x01\x02\x03", 3))
                                            << int(ZA_END_OF_LIST) << QByteArray();
        // A valid payload, but under the comment's id, while the test asks for the path's.
        QTest::newRow("comment field only")
            << zbExtraField(0x6375, "\x01" + zbLe(crcOf(stored), 4) + utf8) << int(ZA_END_OF_LIST)
            << QByteArray();
        QTest::newRow("none") << QByteArray() << int(ZA_END_OF_LIST) << QByteArray();
        // A field that runs past the block is no field.
        QByteArray overrun = good;
        // Byte 2 is the low byte of the length: it now claims 18 bytes where only 14 follow.
        overrun[2] = char(overrun.size());
        QTest::newRow("overrun") << overrun << int(ZA_END_OF_LIST) << QByteArray();
    }

    void unicodeField() {
        QFETCH(QByteArray, extra);
        QFETCH(int, status);
        QFETCH(QByteArray, text);
        // Must stay the same bytes as in the data function, or the CRC of the matching rows fails.
        const QByteArray stored("caf\x82.txt");
        zip_unicode_field field = {nullptr, 0};
        QCOMPARE(zip_extra_find_unicode(asBytes(extra), uint32_t(extra.size()),
                                        ZIP_EXTRA_UNICODE_PATH_ID, stored.constData(),
                                        uint32_t(stored.size()), &field),
                 status);
        if (status == ZA_OK)
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(field.text), int(field.length)),
                     text);
    }

    void unicodeFieldRoundTrip() {
        // The literal is split because b and e are hex digits and would be drawn into the escape.
        const QByteArray stored("\x84"
                                "ber");
        const QByteArray text = QStringLiteral("über").toUtf8();
        // Four bytes of id and length, five of version and CRC, then the text: 4 + 5 + 5 = 14 for
        // this one. The buffer has no slack, so the returned size must equal it.
        QByteArray bytes(4 + 5 + text.size(), '\0');
        const uint32_t size = zip_extra_store_unicode(
            reinterpret_cast<unsigned char *>(bytes.data()), ZIP_EXTRA_UNICODE_COMMENT_ID,
            stored.constData(), uint32_t(stored.size()), text.constData(), uint32_t(text.size()));
        QCOMPARE(int(size), bytes.size());
        QCOMPARE(bytes, zbExtraField(0x6375, "\x01" + zbLe(crcOf(stored), 4) + text));
        zip_unicode_field field;
        QCOMPARE(zip_extra_find_unicode(asBytes(bytes), size, ZIP_EXTRA_UNICODE_COMMENT_ID,
                                        stored.constData(), uint32_t(stored.size()), &field),
                 int(ZA_OK));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(field.text), int(field.length)), text);
    }

    void timeField_data() {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("flags");
        // Kept apart from the flags, since a flag may be set for a time that the field does not
        // hold.
        QTest::addColumn<QString>("times"); // "m", "a", "c" present, with their values

        QTest::newRow("local, modified") << zbExtraField(0x5455, "\x01" + zbLe(1700000001, 4))
                                         << int(ZA_OK) << 1 << QStringLiteral("m1700000001");
        // Bits 1, 2 and 4 stand for modified, accessed and created, and the times follow in that
        // order.
        QTest::newRow("local, all three")
            << zbExtraField(0x5455, "\x07" + zbLe(1700000001, 4) + zbLe(1700000003, 4) + zbLe(5, 4))
            << int(ZA_OK) << 7 << QStringLiteral("m1700000001 a1700000003 c5");
        // The central form: the flags of the local header, one time behind them.
        QTest::newRow("central of modified and accessed")
            << zbExtraField(0x5455, "\x03" + zbLe(1700000001, 4)) << int(ZA_OK) << 3
            << QStringLiteral("m1700000001");
        // The first time is not always the modification time: the flags decide whose it is.
        QTest::newRow("accessed alone") << zbExtraField(0x5455, "\x02" + zbLe(77, 4)) << int(ZA_OK)
                                        << 2 << QStringLiteral("a77");
        // Stored as 4294880896, so the 32 bits must be read as signed to give -86400.
        QTest::newRow("before 1970") << zbExtraField(0x5455, "\x01" + zbLe(quint32(-86400), 4))
                                     << int(ZA_OK) << 1 << QStringLiteral("m-86400");
        QTest::newRow("flags alone")
            << zbExtraField(0x5455, "\x01") << int(ZA_END_OF_LIST) << 0 << QString();
        QTest::newRow("time cut short")
            << zbExtraField(0x5455, "\x01" + zbLe(1, 3)) << int(ZA_END_OF_LIST) << 0 << QString();
        QTest::newRow("empty field")
            << zbExtraField(0x5455, QByteArray()) << int(ZA_END_OF_LIST) << 0 << QString();
        // The search has to step over the first field by its length to reach the time.
        QTest::newRow("behind a unicode field")
            << zbExtraField(0x7075, "\x01" + zbLe(0, 4)) + zbExtraField(0x5455, "\x01" + zbLe(9, 4))
            << int(ZA_OK) << 1 << QStringLiteral("m9");
        QTest::newRow("none") << zbExtraField(0xcafe, "x") << int(ZA_END_OF_LIST) << 0 << QString();
    }

    void timeField() {
        QFETCH(QByteArray, extra);
        QFETCH(int, status);
        QFETCH(int, flags);
        QFETCH(QString, times);
        // Left uninitialised, so after ZA_OK the parser must have set each has_ member, also for
        // times that are absent.
        zip_time_field field;
        QCOMPARE(zip_extra_find_time(asBytes(extra), uint32_t(extra.size()), &field), status);
        // The flags and times columns of failing rows are mere fillers and are not compared.
        if (status != ZA_OK)
            return;
        QCOMPARE(int(field.flags), flags);
        QStringList seen;
        if (field.has_modified)
            seen << QStringLiteral("m%1").arg(field.modified);
        if (field.has_accessed)
            seen << QStringLiteral("a%1").arg(field.accessed);
        if (field.has_created)
            seen << QStringLiteral("c%1").arg(field.created);
        QCOMPARE(seen.join(QLatin1Char(' ')), times);
    }

    // As Info-ZIP lays them: the local form holds every time, the central
    // one the modification time behind the same flags.
    void timeFieldLayout() {
        // field.flags stays 0 throughout, yet the flag byte expected below is 3: the writer
        // derives it from the has_ members.
        zip_time_field field = {};
        field.has_modified = 1;
        field.modified = 1700000001;
        field.has_accessed = 1;
        field.accessed = -2;
        unsigned char bytes[ZIP_TIME_FIELD_MAX];
        uint32_t size = zip_extra_store_time(bytes, &field, 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), int(size)),
                 zbExtraField(0x5455, "\x03" + zbLe(1700000001, 4) + zbLe(quint32(-2), 4)));
        // The last argument picks the central form. The accessed time goes, but its flag stays: 9
        // bytes in place of 13.
        size = zip_extra_store_time(bytes, &field, 1);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), int(size)),
                 zbExtraField(0x5455, "\x03" + zbLe(1700000001, 4)));
        // accessed still holds -2; clearing has_accessed alone must drop both the time and its
        // flag.
        field.has_accessed = 0;
        size = zip_extra_store_time(bytes, &field, 0);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), int(size)),
                 zbExtraField(0x5455, "\x01" + zbLe(1700000001, 4)));
    }
};

QTEST_GUILESS_MAIN(TestEngineTextFields)
#include "tst_engine_text_fields.moc"
