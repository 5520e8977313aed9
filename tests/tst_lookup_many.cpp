// Finding entries by name in an archive of many entries, as extractFile,
// extractFiles and Plovit::setCurrentFileLast do it: one scan that compares
// name bytes where they tell, and decodes names only where they do not. The
// entry found is always the one the name a user sees stands for: the last
// of exactly that name, else the last equal to it once both are lowered.
// Layer: facade

#include <QDir>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip_status.h>

#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Places run from 0 to 19999, so the plain names reach n/19999.txt. A place listed in specials()
// has no plain entry: n/00100.txt does not exist, since dup.txt lies there.
const int entryCount = 20000;
// Bit 11 of a header's flags, which declares the stored name to be UTF-8. Without it the default
// reading is IBM 437.
const quint16 utf8Flag = 0x0800;

// The entries that are not "n/NNNNN.txt", by their place in the directory.
struct Special {
    // Must ascend through the list, because manyEntries() compares each place with the next
    // special alone.
    int index;
    QByteArray stored; // the name's bytes
    QByteArray content;
    quint16 flags;
    QByteArray unicodePath; // the UTF-8 name a Unicode Path field gives, if any
};

// Two pairs share a name once lowered. The dup.txt entries at 100 and 19000 are also equal byte
// for byte, while those at 500 and 15000 differ in case. The first of each pair lies early and the
// second late, so a scan that stops at the first match gives the wrong content.
QList<Special> specials() {
    return {
        {100, "dup.txt", "first dup", 0, {}},
        {500, "Case/Mixed.TXT", "mixed one", 0, {}},
        {7000, "caf_.txt", "cafe by its field", 0, "caf\xc3\xa9.txt"},
        {9000, "r\x82sum\x82.txt", "resume in IBM 437", 0, {}},
        {10000, "\xcf\xf0\xe8.txt", "cyrillic bytes", 0, {}},
        {11000,
         "\xc3\x89"
         "COLE.txt",
         "ecole in UTF-8",
         utf8Flag,
         {}},
        {15000, "CASE/mixed.txt", "mixed two", 0, {}},
        {19000, "dup.txt", "last dup", 0, {}},
    };
}

// Five digits with leading zeros, so 42 gives n/00042.txt and names have one length throughout.
QByteArray plainName(int i) {
    return "n/" + QByteArray::number(i).rightJustified(5, '0') + ".txt";
}

// The text carries the entry's number, so content read back proves which entry was chosen.
QByteArray plainContent(int i) {
    return "entry " + QByteArray::number(i);
}

// Lays the entries in directory order and puts a special in place of the plain entry whenever its
// index comes up. The total therefore stays entryCount.
QByteArray manyEntries() {
    ZipBuilder builder;
    const QList<Special> special = specials();
    int next = 0;
    for (int i = 0; i < entryCount; ++i) {
        if (next < special.size() && special.at(next).index == i) {
            // Taking the special also moves on to the next one; an index out of order would stop
            // all later specials from being placed.
            const Special &s = special.at(next++);
            ZipBuilder::Entry &entry = builder.addEntry(s.stored, s.content, 0);
            entry.local.flags = s.flags;
            entry.central.flags = s.flags;
            // The field goes into the central header alone. It is built from the stored bytes as
            // well as the UTF-8 name, because a Unicode Path field carries a checksum of the name
            // it replaces.
            if (!s.unicodePath.isEmpty())
                entry.central.extra = zbUnicodeField(0x7075, s.stored, s.unicodePath);
            continue;
        }
        // Two entries in three are deflated and the third is stored: 7777 leaves remainder 1 and
        // is deflated, 12345 leaves 0 and is stored.
        builder.addEntry(plainName(i), plainContent(i), i % 3 ? 8 : 0);
    }
    return builder.build();
}

// The archive, written once for every test of the run.
QString archivePath() {
    // The directory is a static, so the file outlives the single test that first asks for it and
    // is removed when the process ends. It must stand before the path that is built from it.
    static QTemporaryDir dir;
    static const QString path = dir.filePath("many.zip");
    static const bool written = PlovitTest::writeFile(path, manyEntries());
    // A failed write is remembered too: later callers get the null path again, which the tests
    // check or run into as a failed open.
    return written ? path : QString();
}

// The entry a name selects, found by walking every entry with the public
// calls: the expectation the scan must meet.
int walkedChoice(Plovit &zip, const QString &name, bool folded) {
    // Both results are overwritten on each match, so the last match wins. A name equal only after
    // lowering is kept apart, to be used when no exact one turns up.
    int exact = -1;
    int lowered = -1;
    int index = 0;
    // The index advances together with the archive's own position, so it counts from 0 in
    // directory order.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++index) {
        PlovitFileInfo info;
        if (!zip.getCurrentFileInfo(&info))
            return -2;
        // An exact match need not count as a lowered one as well, since any exact match outranks
        // those at the end. The value -2 above differs from -1, so a failed read cannot pass for
        // an absent name.
        if (info.name == name)
            exact = index;
        else if (folded && info.name.toLower() == name.toLower())
            lowered = index;
    }
    return exact >= 0 ? exact : lowered;
}

} // namespace

class TestLookupMany : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this pair around each data row, so a warning is charged to the row that caused
    // it.
    void init() { PlovitTest::guardWarnings(); }
    void cleanup() { PlovitTest::checkWarnings(); }

    void extractFileFindsWhatUsersSee_data();
    void extractFileFindsWhatUsersSee();
    void extractFilesNamesWhatIsMissing();
    void extractFilesTakesEachName();
    void setCurrentFileLastMatchesTheWalk_data();
    void setCurrentFileLastMatchesTheWalk();
};

void TestLookupMany::extractFileFindsWhatUsersSee_data() {
    QTest::addColumn<QString>("name");
    // Null and empty differ here: the test asks isNull(), so an entry with empty content could
    // still be expected as QByteArray("").
    QTest::addColumn<QByteArray>("content"); // null: no entry has the name
    QTest::newRow("plain") << QStringLiteral("n/12345.txt") << plainContent(12345);
    QTest::newRow("first of the directory") << QStringLiteral("n/00000.txt") << plainContent(0);
    QTest::newRow("last of the directory") << QStringLiteral("n/19999.txt") << plainContent(19999);
    QTest::newRow("two of one name: the last")
        << QStringLiteral("dup.txt") << QByteArray("last dup");
    // Entry 15000 also equals this name once lowered and lies later, yet entry 500 has the exact
    // spelling and wins.
    QTest::newRow("exact beats a later case match")
        << QStringLiteral("Case/Mixed.TXT") << QByteArray("mixed one");
    // Neither spelling is exact, so both 500 and 15000 are candidates and the later one is taken.
    QTest::newRow("case ignored: the last match")
        << QStringLiteral("case/MIXED.txt") << QByteArray("mixed two");
    QTest::newRow("plain name, case ignored") << QStringLiteral("N/00042.TXT") << plainContent(42);
    QTest::newRow("by its Unicode field")
        << QString::fromUtf8("caf\xc3\xa9.txt") << QByteArray("cafe by its field");
    QTest::newRow("not by the bytes a Unicode field stands for")
        << QStringLiteral("caf_.txt") << QByteArray();
    // Byte 0x82 is e acute in IBM 437, so the bytes in the archive differ from the UTF-8 bytes of
    // the name asked for. Comparing raw bytes would miss the entry.
    QTest::newRow("IBM 437 bytes without the flag")
        << QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.txt") << QByteArray("resume in IBM 437");
    // The stored name starts with a capital E acute. Lowering ASCII letters alone would leave it
    // different from the name asked for.
    QTest::newRow("UTF-8, case ignored beyond ASCII") << QString::fromUtf8("\xc3\xa9"
                                                                           "cole.txt")
                                                      << QByteArray("ecole in UTF-8");
    QTest::newRow("no such entry") << QStringLiteral("nope.txt") << QByteArray();
    // It begins the names n/12340.txt to n/12349.txt, so a comparison that stops at the shorter
    // length would wrongly succeed.
    QTest::newRow("a prefix of entries") << QStringLiteral("n/1234") << QByteArray();
}

void TestLookupMany::extractFileFindsWhatUsersSee() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const QString archive = archivePath();
    QVERIFY(!archive.isEmpty());
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("out.bin");
    const QString written = ZeCompress::extractFile(archive, name, dest);
    // A miss must return a null path and leave no file at the destination.
    if (content.isNull()) {
        QCOMPARE(written, QString());
        QVERIFY(!QFileInfo::exists(dest));
        return;
    }
    QCOMPARE(written, dest);
    QCOMPARE(PlovitTest::readFile(dest), content);
}

// A name no entry has fails the call before anything is written, in the
// sentence the call always gave.
void TestLookupMany::extractFilesNamesWhatIsMissing() {
    QTemporaryDir tmp;
    QString error;
    // The first name exists and the second does not, so the absence of the directory afterwards
    // shows that all names are looked up before extraction begins. The stored bytes caf_.txt are
    // in the archive, but the Unicode field hides them.
    const QStringList results = ZeCompress::extractFiles(
        archivePath(), {QStringLiteral("n/00001.txt"), QStringLiteral("caf_.txt")},
        tmp.filePath("dest"), ZeCompress::ExtractOptions(), &error);
    QCOMPARE(results, QStringList());
    QCOMPARE(error, QStringLiteral("no entry named \"caf_.txt\""));
    QVERIFY(!QFileInfo::exists(tmp.filePath("dest")));
}

void TestLookupMany::extractFilesTakesEachName() {
    QTemporaryDir tmp;
    // The results are compared as text with this path, so it is brought to its clean form first.
    const QString dest = QDir::cleanPath(tmp.filePath("dest"));
    // The names lie at 19000, 7777, 9000, 15000 and 3, out of directory order, while the results
    // must come in the order asked.
    const QStringList names = {QStringLiteral("dup.txt"), QStringLiteral("n/07777.txt"),
                               QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.txt"),
                               QStringLiteral("CASE/MIXED.TXT"), QStringLiteral("n/00003.txt")};
    QString error;
    const QStringList results =
        ZeCompress::extractFiles(archivePath(), names, dest, ZeCompress::ExtractOptions(), &error);
    QCOMPARE(error, QString());
    QCOMPARE(results.size(), names.size());
    // Files take the name as it was asked for: the entry stored as CASE/mixed.txt is written as
    // CASE/MIXED.TXT.
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(results.at(i), dest + "/" + names.at(i));
    QCOMPARE(PlovitTest::readFile(results.at(0)), QByteArray("last dup"));
    QCOMPARE(PlovitTest::readFile(results.at(1)), plainContent(7777));
    QCOMPARE(PlovitTest::readFile(results.at(2)), QByteArray("resume in IBM 437"));
    QCOMPARE(PlovitTest::readFile(results.at(3)), QByteArray("mixed two"));
    QCOMPARE(PlovitTest::readFile(results.at(4)), plainContent(3));
}

void TestLookupMany::setCurrentFileLastMatchesTheWalk_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("cs");
    QTest::addColumn<QByteArray>("codec"); // empty: the default
    QTest::addColumn<int>("index");        // where the entry lies; -1 for none
    const int sensitive = Plovit::csSensitive;
    const int byDefault = Plovit::csDefault;
    QTest::newRow("last of two") << QStringLiteral("dup.txt") << byDefault << QByteArray() << 19000;
    QTest::newRow("no fallback when case counts")
        << QStringLiteral("case/MIXED.txt") << sensitive << QByteArray() << -1;
    QTest::newRow("fallback otherwise")
        << QStringLiteral("case/MIXED.txt") << int(Plovit::csInsensitive) << QByteArray() << 15000;
    // The field's name is Unicode already, so choosing a codec must not change it.
    QTest::newRow("Unicode field, codec chosen")
        << QString::fromUtf8("caf\xc3\xa9.txt") << sensitive << QByteArray("windows-1251") << 7000;
    // In windows-1251 the bytes CF F0 E8 are three Cyrillic letters; the next row finds the same
    // entry by the three symbols IBM 437 gives them.
    QTest::newRow("a chosen codec reads the bytes")
        << QString::fromUtf8("\xd0\x9f\xd1\x80\xd0\xb8.txt") << sensitive
        << QByteArray("windows-1251") << 10000;
    QTest::newRow("the default codec reads them as IBM 437")
        << QString::fromUtf8("\xe2\x95\xa7\xe2\x89\xa1\xce\xa6.txt") << sensitive << QByteArray()
        << 10000;
    // Byte 0x82 is a low quotation mark in windows-1251, so no entry has this name any more.
    QTest::newRow("IBM 437 only while the codec is the default")
        << QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.txt") << byDefault << QByteArray("windows-1251")
        << -1;
    QTest::newRow("plain, codec chosen")
        << QStringLiteral("n/04321.txt") << sensitive << QByteArray("windows-1251") << 4321;
}

// Whatever codec and case rule, the lookup ends on the entry the walk over
// every decoded name chooses, or on none.
void TestLookupMany::setCurrentFileLastMatchesTheWalk() {
    QFETCH(QString, name);
    QFETCH(int, cs);
    QFETCH(QByteArray, codec);
    QFETCH(int, index);
    Plovit zip(archivePath());
    QVERIFY(zip.open(Plovit::mdUnzip));
    if (!codec.isEmpty())
        zip.setFileNameCodec(codec.constData());
    // The walk is first held to the index written in the table, so a mistake in the walk cannot
    // excuse one in the lookup. It folds case for csDefault too, but the two rows using that value
    // do not depend on case.
    QCOMPARE(walkedChoice(zip, name, cs != Plovit::csSensitive), index);
    const bool found = zip.setCurrentFileLast(name, Plovit::CaseSensitivity(cs));
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    // A missing name is an ordinary answer: the status stays ZA_OK, there is no current entry, and
    // its number is -1.
    QCOMPARE(found, index >= 0);
    QCOMPARE(zip.hasCurrentFile(), index >= 0);
    QCOMPARE(zip.getCurrentFileNumber(), qint64(index));
    if (index >= 0) {
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        // When case does not count, the entry may be spelt differently from the name, so both
        // sides are lowered.
        QCOMPARE(cs == Plovit::csSensitive ? info.name : info.name.toLower(),
                 cs == Plovit::csSensitive ? name : name.toLower());
    }
}

QTEST_GUILESS_MAIN(TestLookupMany)
#include "tst_lookup_many.moc"
