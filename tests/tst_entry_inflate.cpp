// Deflated entries read through PlovitFile, byte for byte as the peer wrote
// them, small and large, and a damaged small entry gives the sentence it
// always gave, whichever of deflate's decoders the build reads it with.
// Layer: entry

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <functional>

#include <plovit/archive.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Reads deflated entries through PlovitFile and checks both the bytes and the errors. One test
// packs known content with an external zip program and expects the same bytes back; the other
// damages a hand-built entry and expects an exact sentence. Both go through readAllOf, which
// records the state after the read apart from the state after the close, since some damage shows
// only at the close.
struct Contents {
    QByteArray data;
    int error = 0;
    QString errorString;
    int closeError = 0;
    QString closeErrorString;
};

// INT_MIN marks an archive or entry that could not be reached, so it cannot pass for a clean read.
// If the entry itself fails to open, only the error number is filled in and the strings stay
// empty.
Contents readAllOf(const QByteArray &archive, const QString &name) {
    Contents contents;
    QBuffer device;
    device.setData(archive);
    Plovit zip(&device);
    if (!zip.open(Plovit::mdUnzip) || !zip.setCurrentFile(name, Plovit::csSensitive)) {
        contents.error = INT_MIN;
        return contents;
    }
    PlovitFile file(&zip);
    if (!file.open(QIODevice::ReadOnly)) {
        contents.error = file.getZipError();
        return contents;
    }
    contents.data = file.readAll();
    // Taken before close(), because the close can report an error of its own after a read that
    // ended with 0.
    contents.error = file.getZipError();
    contents.errorString = file.errorString();
    file.close();
    contents.closeError = file.getZipError();
    contents.closeErrorString = file.errorString();
    zip.close();
    return contents;
}

} // namespace

// Qt Test runs each _data slot before the test of the same name, and QFETCH finds columns by name
// and type, so both must change together.
class TestEntryInflate : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void readAllFromPeer_data();
    void readAllFromPeer();
    void damagedSmallEntrySentence_data();
    void damagedSmallEntrySentence();
};

void TestEntryInflate::readAllFromPeer_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("text, 5 KB") << PlovitTest::textBytes(5000, 1);
    QTest::newRow("noise, 200 KB") << PlovitTest::randomBytes(200000, 2);
    QTest::newRow("text, 3 MB") << PlovitTest::textBytes(3 * 1024 * 1024, 3);
    QTest::newRow("text, 12 MB") << PlovitTest::textBytes(12 * 1024 * 1024, 4);
}

void TestEntryInflate::readAllFromPeer() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    QVERIFY(Peers::makeTree(dir.path(), {{QStringLiteral("entry.bin"), content}}));
    const QString archive = dir.filePath(QStringLiteral("peer.zip"));
    // Naming entry.bin alone keeps peer.zip, which lies in the same directory, out of the archive.
    QVERIFY(Peers::zip(dir.path(), {"-q", archive, "entry.bin"}).ok());
    const Contents got = readAllOf(PlovitTest::readFile(archive), QStringLiteral("entry.bin"));
    QCOMPARE(got.error, 0);
    QVERIFY(got.data == content);
    QCOMPARE(got.closeError, 0);
}

void TestEntryInflate::damagedSmallEntrySentence_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<bool>("atClose"); // the read succeeds; the close finds it
    const QByteArray content = PlovitTest::textBytes(30000, 5);
    const QByteArray stream = zbDeflate(content);
    auto build = [&](const std::function<void(ZipBuilder::Entry &)> &spoil) {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("e.txt", content, 8);
        spoil(entry);
        // Set after spoil, which may change the data's length: the cut entry declares just the
        // bytes it holds, so the stream ends early, not the archive.
        entry.local.compressedSize = entry.central.compressedSize = quint32(entry.data.size());
        return builder.build();
    };
    QTest::newRow("bad block type")
        << build([](ZipBuilder::Entry &e) { e.data[0] = char(0x07); })
        << QStringLiteral("ZIP/UNZIP API error -3: damaged data in entry \"e.txt\" (invalid "
                          "compressed data)")
        << false;
    QTest::newRow("cut short")
        << build([&](ZipBuilder::Entry &e) { e.data = stream.left(stream.size() / 2); })
        << QStringLiteral("ZIP/UNZIP API error -5: damaged data in entry \"e.txt\" (the "
                          "compressed data ends early)")
        << false;
    // The stream still decodes to 30000 bytes while both headers say 30001. The read ends with 0
    // and the close gives the CRC sentence.
    QTest::newRow("declared size too large") << build([&](ZipBuilder::Entry &e) {
        e.local.uncompressedSize = e.central.uncompressedSize = quint32(content.size() + 1);
    }) << QStringLiteral("ZIP/UNZIP API error -105: damaged data in entry \"e.txt\" (CRC mismatch)")
                                             << true;
    ZipBuilder corrupt;
    corrupt.addCorruptEntry("e.txt", content);
    QTest::newRow("CRC mismatch")
        << corrupt.build()
        << QStringLiteral(
               "ZIP/UNZIP API error -105: damaged data in entry \"e.txt\" (CRC mismatch)")
        << true;
}

void TestEntryInflate::damagedSmallEntrySentence() {
    QFETCH(QByteArray, archive);
    QFETCH(QString, sentence);
    QFETCH(bool, atClose);
    const Contents got = readAllOf(archive, QStringLiteral("e.txt"));
    if (atClose) {
        QCOMPARE(got.error, 0);
        QCOMPARE(got.closeErrorString, sentence);
    } else {
        // The sign is enough here, as the sentence holds the exact number, -3 or -5.
        QVERIFY(got.error < 0);
        QCOMPARE(got.errorString, sentence);
    }
}

QTEST_MAIN(TestEntryInflate)
#include "tst_entry_inflate.moc"
