// Walks over archives that are valid however unusual: no entries at all, or
// as many as the format counts. Their ends are ends, not damage.
// Layer: archive

#include <QBuffer>
#include <QtTest>

#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>

// Both tests build their archives in memory with ZipBuilder and read them through a QBuffer, so no
// file or peer program is needed.
class TestArchiveWalk : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void emptyArchiveIsValid_data();
    void emptyArchiveIsValid();
    void fullDirectoryWalksToItsEnd();
};

void TestArchiveWalk::emptyArchiveIsValid_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::newRow("nothing else") << ZipBuilder().build();
    // The stub and the comment are 14 bytes each. The end record therefore starts at offset 14 and
    // not 0, and with its comment takes 22 + 14 = 36 bytes, so it is not simply the last 22 bytes
    // of the file.
    ZipBuilder stubbed;
    stubbed.prefix = "a program stub";
    stubbed.end.comment = "nothing inside";
    QTest::newRow("behind a stub, with a comment") << stubbed.build();
}

// Moving and searching give false here because there is nothing to find. Each false is followed by
// a check for ZA_OK, since the status is what tells an end or a missing name from damage.
void TestArchiveWalk::emptyArchiveIsValid() {
    QFETCH(QByteArray, archive);
    // The buffer works on archive itself and not on a copy, so archive has to outlive the device.
    QBuffer device(&archive);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount(), 0);
    QVERIFY(!zip.goToFirstFile());
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.hasCurrentFile());
    // Asked with no current entry at all, which must count as the end and not as misuse.
    QVERIFY(!zip.goToNextFile());
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QVERIFY(!zip.setCurrentFile(QStringLiteral("anything")));
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
}

void TestArchiveWalk::fullDirectoryWalksToItsEnd() {
    // 65535 entries store the count 0xFFFF; the walk ends at the end record.
    ZipBuilder builder;
    // The largest value the 16-bit count can hold. ZIP also uses it as the sign that a ZIP64
    // record has the true count, so a reader must accept it as a plain number here.
    const int count = 0xFFFF;
    for (int i = 0; i < count; ++i)
        builder.addEntry("n" + QByteArray::number(i), QByteArray());
    QByteArray archive = builder.build();
    QBuffer device(&archive);
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.getEntriesCount(), count);
    int walked = 0;
    QString last;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        ++walked;
        // The name is read only at the last expected step. If the walk stops early, last stays
        // empty and the comparison below fails as well.
        if (walked == count)
            last = zip.getCurrentFileName();
    }
    // The loop ends on false for an end and for an error alike; this check makes sure it was the
    // end.
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    QCOMPARE(walked, count);
    // Names count from n0, so the entry numbered 65535 in the walk is n65534.
    QCOMPARE(last, QStringLiteral("n65534"));
    // The walk has just run off the end, so finding a name must not depend on where the walk
    // stands.
    QVERIFY(zip.setCurrentFile(QStringLiteral("n65534")));
    QVERIFY(!zip.setCurrentFile(QStringLiteral("absent")));
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_OK));
}

QTEST_GUILESS_MAIN(TestArchiveWalk)
#include "tst_archive_walk.moc"
