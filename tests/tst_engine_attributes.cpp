// The engine's Unix modes in external attributes: what the writer records for
// a mode or for none, and what a reader takes back, against fixed values of
// the layout Info-ZIP and 7-Zip use.
// Layer: engine

#include <QtTest>

#include <plovit/engine/zip_attributes.h>

#include "testsupport.h"

class TestEngineAttributes : public QObject {
    Q_OBJECT
private slots:
    PLOVIT_GUARD_WARNINGS()
    void encodesModes_data();
    void encodesModes();
    void defaultsOnlyWithoutMode_data();
    void defaultsOnlyWithoutMode();
    void decodesByHost_data();
    void decodesByHost();
};

void TestEngineAttributes::encodesModes_data() {
    QTest::addColumn<uint>("mode");
    QTest::addColumn<uint>("attributes");
    QTest::newRow("file 0644") << 0100644u << 0x81A40000u;
    QTest::newRow("file 0755") << 0100755u << 0x81ED0000u;
    // A directory also gets MS-DOS's directory bit, for readers that look only there.
    QTest::newRow("directory 0755") << 040755u << 0x41ED0010u;
    QTest::newRow("link 0777") << 0120777u << 0xA1FF0000u;
    QTest::newRow("setuid kept") << 0104755u << 0x89ED0000u;
}

void TestEngineAttributes::encodesModes() {
    QFETCH(uint, mode);
    QFETCH(uint, attributes);
    QCOMPARE(uint(zattr_from_unix_mode(mode)), attributes);
    QCOMPARE(uint(zattr_unix_mode(ZATTR_HOST_UNIX << 8, attributes)), mode);
}

void TestEngineAttributes::defaultsOnlyWithoutMode_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<uint>("given");
    QTest::addColumn<uint>("recorded");
    QTest::newRow("file without mode") << QByteArray("a.txt") << 0u << 0x81A40000u;
    QTest::newRow("directory without mode") << QByteArray("d/") << 0u << 0x41ED0010u;
    // MS-DOS bits (read-only 0x01, archive 0x20) survive beside the default.
    QTest::newRow("DOS bits kept") << QByteArray("a.txt") << 0x21u << 0x81A40021u;
    QTest::newRow("DOS directory bit, no slash") << QByteArray("d") << 0x10u << 0x81A40010u;
    QTest::newRow("explicit mode kept") << QByteArray("a.sh") << 0x81C00000u << 0x81C00000u;
    QTest::newRow("explicit mode on a directory name")
        << QByteArray("d/") << 0x41C00010u << 0x41C00010u;
    QTest::newRow("empty name") << QByteArray() << 0u << 0x81A40000u;
}

void TestEngineAttributes::defaultsOnlyWithoutMode() {
    QFETCH(QByteArray, name);
    QFETCH(uint, given);
    QFETCH(uint, recorded);
    const char *bytes = name.isNull() ? nullptr : name.constData();
    QCOMPARE(uint(zattr_with_default_mode(bytes, uint32_t(name.size()), given)), recorded);
}

void TestEngineAttributes::decodesByHost_data() {
    QTest::addColumn<uint>("madeBy");
    QTest::addColumn<uint>("attributes");
    QTest::addColumn<bool>("hasMode");
    QTest::addColumn<uint>("mode");
    // Version made by: host in the high byte, format version in the low one.
    QTest::newRow("Unix host") << 0x031Eu << 0x81A40000u << true << 0100644u;
    QTest::newRow("Unix host, no mode") << 0x0314u << 0x00000020u << true << 0u;
    QTest::newRow("MS-DOS host") << 0x0014u << 0x81A40020u << false << 0u;
    QTest::newRow("NTFS host") << 0x0A3Fu << 0x81A40020u << false << 0u;
    // 7-Zip on Windows names the MS-DOS host and flags the mode in the low half.
    QTest::newRow("7-Zip extension flag") << 0x003Fu << 0x81ED8020u << true << 0100755u;
    QTest::newRow("macOS host") << 0x133Fu << 0x81A40000u << false << 0u;
}

void TestEngineAttributes::decodesByHost() {
    QFETCH(uint, madeBy);
    QFETCH(uint, attributes);
    QFETCH(bool, hasMode);
    QFETCH(uint, mode);
    QCOMPARE(zattr_has_unix_mode(madeBy, attributes) != 0, hasMode);
    QCOMPARE(uint(zattr_unix_mode(madeBy, attributes)), mode);
}

QTEST_GUILESS_MAIN(TestEngineAttributes)
#include "tst_engine_attributes.moc"
