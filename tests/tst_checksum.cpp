// CRC-32 and Adler-32 from the shared library, through the common checksum
// interface.
// Layer: archive

#include <QtTest>

#include <memory>

#include <plovit/checksum.h>

#include "testsupport.h"

namespace {

// Everything but "crc32" gives Adler-32, so a new kind needs its own branch here. The result is
// held by the base class, which makes the tests call through the common interface.
std::unique_ptr<PloChecksum32> make(const QString &kind) {
    if (kind == QLatin1String("crc32"))
        return std::unique_ptr<PloChecksum32>(new PloCrc32);
    return std::unique_ptr<PloChecksum32>(new PloAdler32);
}

} // namespace

class TestChecksum : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void knownValues_data();
    void knownValues();
    void incrementalEqualsOneShot_data();
    void incrementalEqualsOneShot();
    void copiesContinueIndependently();

private:
    // Not a slot, so Qt Test does not run it as a test of its own.
    void addKinds();
};

// The initial values differ: a CRC-32 over nothing is 0, while Adler-32 starts its low sum at 1.
void TestChecksum::addKinds() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<quint32>("initial");
    QTest::newRow("crc32") << QStringLiteral("crc32") << quint32(0);
    QTest::newRow("adler32") << QStringLiteral("adler32") << quint32(1);
}

void TestChecksum::knownValues_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("crc32 empty") << QStringLiteral("crc32") << QByteArray() << quint32(0);
    QTest::newRow("crc32 check") << QStringLiteral("crc32") << QByteArray("123456789")
                                 << quint32(0xCBF43926);
    QTest::newRow("crc32 fox") << QStringLiteral("crc32")
                               << QByteArray("The quick brown fox jumps over the lazy dog")
                               << quint32(0x414FA339);
    // Zero bytes still change a CRC-32, because its register starts with all bits set; a result of
    // 0 would mean the length went unnoticed.
    QTest::newRow("crc32 zeros") << QStringLiteral("crc32") << QByteArray(32, '\0')
                                 << quint32(0x190A55AD);
    QTest::newRow("adler32 empty") << QStringLiteral("adler32") << QByteArray() << quint32(1);
    // The low half can be checked by hand: the nine character codes add up to 919, plus the
    // starting 1 gives 920, which is 0x0398.
    QTest::newRow("adler32 Wikipedia")
        << QStringLiteral("adler32") << QByteArray("Wikipedia") << quint32(0x11E60398);
    // Here the codes 49 to 57 add up to 477, and with the starting 1 that is 478, or 0x01DE.
    QTest::newRow("adler32 check")
        << QStringLiteral("adler32") << QByteArray("123456789") << quint32(0x091E01DE);
}

// Each vector goes through both ways of summing: calculate in one call, then update on the running
// value.
void TestChecksum::knownValues() {
    QFETCH(QString, kind);
    QFETCH(QByteArray, data);
    QFETCH(quint32, expected);
    std::unique_ptr<PloChecksum32> sum = make(kind);
    // Taken before calculate, so that the check after it can show the running value did not move.
    const quint32 initial = sum->value();
    QCOMPARE(sum->calculate(data), expected);
    // calculate leaves the running value alone.
    QCOMPARE(sum->value(), initial);
    sum->update(data);
    QCOMPARE(sum->value(), expected);
}

void TestChecksum::incrementalEqualsOneShot_data() {
    addKinds();
}

// For each cut the same object is reset and fed the data in two pieces, and must end at the
// one-shot value.
void TestChecksum::incrementalEqualsOneShot() {
    QFETCH(QString, kind);
    QFETCH(quint32, initial);
    std::unique_ptr<PloChecksum32> sum = make(kind);
    QCOMPARE(sum->value(), initial);

    // Large enough for Adler-32's modulo to matter between pieces.
    const QByteArray data = PlovitTest::randomBytes(200000, 7);
    const quint32 whole = sum->calculate(data);
    // If the whole sum equalled the initial value, an update that did nothing would pass the
    // checks below.
    QVERIFY(whole != initial);
    // The cuts 0 and 200000 leave one piece empty, and 1 and 199999 split off a single byte at
    // either end.
    for (int cut : {0, 1, 5552, 100000, 199999, 200000}) {
        sum->reset();
        QCOMPARE(sum->value(), initial);
        sum->update(data.left(cut));
        const quint32 halfway = sum->value();
        // An empty piece and a calculate in between change nothing.
        sum->update(QByteArray());
        QCOMPARE(sum->value(), halfway);
        // The sum in mid-run must give what a fresh object gives, so calculate may not start from
        // the running value.
        QCOMPARE(sum->calculate("unrelated"), make(kind)->calculate("unrelated"));
        QCOMPARE(sum->value(), halfway);
        sum->update(data.mid(cut));
        QCOMPARE(sum->value(), whole);
    }
    sum->reset();
    QCOMPARE(sum->value(), initial);
}

// Uses the concrete classes, since copying through a base pointer would not copy the whole object.
void TestChecksum::copiesContinueIndependently() {
    PloCrc32 crc;
    crc.update("1234");
    PloCrc32 copy(crc);
    copy.update("56789");
    QCOMPARE(copy.value(), quint32(0xCBF43926));
    // The original must still stand at "1234" after its copy has gone on to the full check string.
    QCOMPARE(crc.value(), crc.calculate("1234"));

    PloCrc32 assigned;
    assigned = crc;
    // The source moves on before the assigned object does. If the two shared state, the "x" would
    // spoil the result for "123456789" below.
    crc.update("x");
    assigned.update("56789");
    QCOMPARE(assigned.value(), quint32(0xCBF43926));
    // Looked at again because the assignment and later updates must not reach the earlier copy
    // either.
    QCOMPARE(copy.value(), quint32(0xCBF43926));

    PloAdler32 adler;
    adler.update("Wiki");
    PloAdler32 adlerCopy(adler);
    adlerCopy.update("pedia");
    QCOMPARE(adlerCopy.value(), quint32(0x11E60398));
    QCOMPARE(adler.value(), adler.calculate("Wiki"));
}

QTEST_GUILESS_MAIN(TestChecksum)
#include "tst_checksum.moc"
