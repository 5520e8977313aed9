// The engine's CRC-32 against fixed values and against zlib's crc32, the
// independent reference: every length up to 300 (across the byte-wise, one
// lane and four lane paths) from every start alignment, megabyte inputs of
// odd length, calls chained in uneven pieces, and start values other than 0.
// Layer: engine

#include <QtTest>

#include <zlib.h>

#include <plovit/engine/zip_crc.h>

#include "testsupport.h"

namespace {

const unsigned char *bytesOf(const QByteArray &data, int offset = 0) {
    return reinterpret_cast<const unsigned char *>(data.constData()) + offset;
}

quint32 zlibCrc(quint32 start, const unsigned char *bytes, int length) {
    return quint32(crc32(start, bytes, uInt(length)));
}

} // namespace

class TestEngineCrc : public QObject {
    Q_OBJECT
private slots:
    PLOVIT_GUARD_WARNINGS()
    void knownValues_data();
    void knownValues();
    void nullBytesGiveStart();
    void matchesZlibAtEveryAlignment_data();
    void matchesZlibAtEveryAlignment();
    void chainsInUnevenPieces_data();
    void chainsInUnevenPieces();
    void continuesFromStartValue_data();
    void continuesFromStartValue();
};

void TestEngineCrc::knownValues_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("empty") << QByteArray() << quint32(0);
    QTest::newRow("a") << QByteArray("a") << quint32(0xE8B7BE43u);
    QTest::newRow("check string") << QByteArray("123456789") << quint32(0xCBF43926u);
    // Long enough to fold; the value is Python's zlib.crc32(b"\0" * 4096).
    QTest::newRow("4 KiB of zeros") << QByteArray(4096, '\0') << quint32(0xC71C0011u);
}

void TestEngineCrc::knownValues() {
    QFETCH(QByteArray, data);
    QFETCH(quint32, expected);
    QCOMPARE(zcrc_update(0, bytesOf(data), size_t(data.size())), expected);
}

// As zlib: a null buffer asks for the starting value, whatever the crc.
void TestEngineCrc::nullBytesGiveStart() {
    QCOMPARE(zcrc_update(0x12345678u, nullptr, 0), 0u);
    QCOMPARE(zcrc_update(0x12345678u, nullptr, 0), quint32(crc32(0x12345678u, Z_NULL, 0)));
}

void TestEngineCrc::matchesZlibAtEveryAlignment_data() {
    QTest::addColumn<int>("length");
    for (int length = 0; length <= 300; ++length)
        QTest::newRow(qPrintable(QString::number(length))) << length;
    QTest::newRow("1 MiB + 1") << (1 << 20) + 1;
    QTest::newRow("1 MiB + 15") << (1 << 20) + 15;
    QTest::newRow("1 MiB + 63") << (1 << 20) + 63;
    QTest::newRow("3 MiB + 47") << 3 * (1 << 20) + 47;
}

void TestEngineCrc::matchesZlibAtEveryAlignment() {
    QFETCH(int, length);
    // A fresh copy per offset, so the bytes past the end are outside the
    // buffer for the sanitizers to see.
    const QByteArray source = PlovitTest::randomBytes(length, 7);
    for (int offset = 0; offset < 16; ++offset) {
        QByteArray shifted(offset + length, '\x5A');
        memcpy(shifted.data() + offset, source.constData(), size_t(length));
        const quint32 ours = zcrc_update(0, bytesOf(shifted, offset), size_t(length));
        QVERIFY2(ours == zlibCrc(0, bytesOf(source), length),
                 qPrintable(QStringLiteral("offset %1").arg(offset)));
    }
}

void TestEngineCrc::chainsInUnevenPieces_data() {
    QTest::addColumn<QList<int>>("pieces");
    QTest::newRow("short then long") << QList<int>{1, 3, 7, 100003};
    QTest::newRow("around the lane sizes") << QList<int>{15, 16, 17, 63, 64, 65, 127, 128, 129};
    QTest::newRow("long then short") << QList<int>{(1 << 20) + 5, 1, 2, 61, 300};
    QTest::newRow("empty pieces between") << QList<int>{0, 77, 0, 0, 4099, 0};
}

void TestEngineCrc::chainsInUnevenPieces() {
    QFETCH(QList<int>, pieces);
    int total = 0;
    for (int piece : pieces)
        total += piece;
    const QByteArray data = PlovitTest::randomBytes(total, 11);
    quint32 crc = 0;
    int at = 0;
    for (int piece : pieces) {
        crc = zcrc_update(crc, bytesOf(data, at), size_t(piece));
        at += piece;
    }
    QCOMPARE(crc, zlibCrc(0, bytesOf(data), total));
}

void TestEngineCrc::continuesFromStartValue_data() {
    QTest::addColumn<quint32>("start");
    QTest::addColumn<int>("length");
    const QList<quint32> starts{0x12345678u, 0xFFFFFFFFu, 0x80000001u};
    for (quint32 start : starts) {
        for (int length : {1, 4, 63, 64, 65, 1000, 65536 + 3}) {
            QTest::newRow(qPrintable(QStringLiteral("%1, %2 bytes").arg(start, 8, 16).arg(length)))
                << start << length;
        }
    }
}

void TestEngineCrc::continuesFromStartValue() {
    QFETCH(quint32, start);
    QFETCH(int, length);
    const QByteArray data = PlovitTest::randomBytes(length, 13);
    QCOMPARE(zcrc_update(start, bytesOf(data), size_t(length)),
             zlibCrc(start, bytesOf(data), length));
}

QTEST_GUILESS_MAIN(TestEngineCrc)
#include "tst_engine_crc.moc"
