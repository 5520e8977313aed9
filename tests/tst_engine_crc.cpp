// The engine's CRC-32 against fixed values and against zlib's crc32, the
// independent reference: every length up to 300 (across the byte-wise, one
// lane and many lane paths) from every start alignment, megabyte inputs of
// odd length, calls chained in uneven pieces, and start values other than 0.
// Each check runs along every way the CPU offers (zlib, 16-byte and 32-byte
// folding), since zcrc_update itself takes only the best.
// Layer: engine

#include <QtTest>

#include <functional>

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

const QList<int> &everyWay() {
    static const QList<int> ways{ZCRC_WAY_ZLIB, ZCRC_WAY_FOLD128, ZCRC_WAY_FOLD256, ZCRC_WAY_ISAL};
    return ways;
}

QString wayName(int way) {
    switch (way) {
    case ZCRC_WAY_FOLD128:
        return QStringLiteral("fold128");
    case ZCRC_WAY_FOLD256:
        return QStringLiteral("fold256");
    case ZCRC_WAY_ISAL:
        return QStringLiteral("isal");
    default:
        return QStringLiteral("zlib");
    }
}

// Rows for the ways this CPU has; a way it lacks is left out, not failed.
void addWayRows(const QString &name, const std::function<void(QTestData &)> &values) {
    for (int way : everyWay()) {
        if (zcrc_way_supported(way) != 0) {
            QTestData &row = QTest::newRow(qPrintable(wayName(way) + QStringLiteral(" ") + name))
                             << way;
            values(row);
        }
    }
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
    QTest::addColumn<int>("way");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("expected");
    const auto known = [](const QByteArray &data, quint32 expected) {
        return [=](QTestData &row) { row << data << expected; };
    };
    addWayRows(QStringLiteral("empty"), known(QByteArray(), 0));
    addWayRows(QStringLiteral("a"), known("a", 0xE8B7BE43u));
    addWayRows(QStringLiteral("check string"), known("123456789", 0xCBF43926u));
    // Long enough to fold; the value is Python's zlib.crc32(b"\0" * 4096).
    addWayRows(QStringLiteral("4 KiB of zeros"), known(QByteArray(4096, '\0'), 0xC71C0011u));
}

void TestEngineCrc::knownValues() {
    QFETCH(int, way);
    QFETCH(QByteArray, data);
    QFETCH(quint32, expected);
    QCOMPARE(zcrc_update_by(way, 0, bytesOf(data), size_t(data.size())), expected);
    QCOMPARE(zcrc_update(0, bytesOf(data), size_t(data.size())), expected);
}

// As zlib: a null buffer asks for the starting value, whatever the crc.
void TestEngineCrc::nullBytesGiveStart() {
    QCOMPARE(zcrc_update(0x12345678u, nullptr, 0), 0u);
    QCOMPARE(zcrc_update(0x12345678u, nullptr, 0), quint32(crc32(0x12345678u, Z_NULL, 0)));
    for (int way : everyWay())
        QCOMPARE(zcrc_update_by(way, 0x12345678u, nullptr, 0), 0u);
}

void TestEngineCrc::matchesZlibAtEveryAlignment_data() {
    QTest::addColumn<int>("way");
    QTest::addColumn<int>("length");
    QList<int> lengths;
    for (int length = 0; length <= 300; ++length)
        lengths << length;
    lengths << (1 << 20) + 1 << (1 << 20) + 15 << (1 << 20) + 63 << (1 << 20) + 127
            << 3 * (1 << 20) + 47;
    for (int length : lengths)
        addWayRows(QString::number(length), [=](QTestData &row) { row << length; });
}

void TestEngineCrc::matchesZlibAtEveryAlignment() {
    QFETCH(int, way);
    QFETCH(int, length);
    // A fresh copy per offset, so the bytes past the end are outside the
    // buffer for the sanitizers to see.
    const QByteArray source = PlovitTest::randomBytes(length, 7);
    for (int offset = 0; offset < 16; ++offset) {
        QByteArray shifted(offset + length, '\x5A');
        memcpy(shifted.data() + offset, source.constData(), size_t(length));
        const quint32 ours = zcrc_update_by(way, 0, bytesOf(shifted, offset), size_t(length));
        QVERIFY2(ours == zlibCrc(0, bytesOf(source), length),
                 qPrintable(QStringLiteral("offset %1").arg(offset)));
    }
}

void TestEngineCrc::chainsInUnevenPieces_data() {
    QTest::addColumn<int>("way");
    QTest::addColumn<QList<int>>("pieces");
    const auto pieces = [](const QList<int> &sizes) {
        return [=](QTestData &row) { row << sizes; };
    };
    addWayRows(QStringLiteral("short then long"), pieces({1, 3, 7, 100003}));
    addWayRows(QStringLiteral("around the lane sizes"),
               pieces({15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257}));
    addWayRows(QStringLiteral("long then short"), pieces({(1 << 20) + 5, 1, 2, 61, 300}));
    addWayRows(QStringLiteral("empty pieces between"), pieces({0, 77, 0, 0, 4099, 0}));
}

void TestEngineCrc::chainsInUnevenPieces() {
    QFETCH(int, way);
    QFETCH(QList<int>, pieces);
    int total = 0;
    for (int piece : pieces)
        total += piece;
    const QByteArray data = PlovitTest::randomBytes(total, 11);
    quint32 crc = 0;
    int at = 0;
    for (int piece : pieces) {
        crc = zcrc_update_by(way, crc, bytesOf(data, at), size_t(piece));
        at += piece;
    }
    QCOMPARE(crc, zlibCrc(0, bytesOf(data), total));
}

void TestEngineCrc::continuesFromStartValue_data() {
    QTest::addColumn<int>("way");
    QTest::addColumn<quint32>("start");
    QTest::addColumn<int>("length");
    const QList<quint32> starts{0x12345678u, 0xFFFFFFFFu, 0x80000001u};
    for (quint32 start : starts) {
        for (int length : {1, 4, 63, 64, 65, 1000, 65536 + 3}) {
            addWayRows(QStringLiteral("%1, %2 bytes").arg(start, 8, 16).arg(length),
                       [=](QTestData &row) { row << start << length; });
        }
    }
}

void TestEngineCrc::continuesFromStartValue() {
    QFETCH(int, way);
    QFETCH(quint32, start);
    QFETCH(int, length);
    const QByteArray data = PlovitTest::randomBytes(length, 13);
    QCOMPARE(zcrc_update_by(way, start, bytesOf(data), size_t(length)),
             zlibCrc(start, bytesOf(data), length));
}

QTEST_GUILESS_MAIN(TestEngineCrc)
#include "tst_engine_crc.moc"
