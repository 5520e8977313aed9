// setCurrentFile finds entries through a name index built at the first
// lookup. Whatever the archive holds, every lookup must end exactly as the
// plain walk over goToFirstFile/goToNextFile/getCurrentFileName ends: same
// result, same current entry, same status.
// Layer: archive

#include <QBuffer>
#include <QTextCodec>
#include <QtTest>

#include <unordered_map>

#include <plovit/archive.h>
#include <plovit/engine/zip_reader.h>

#include "testsupport.h"
#include "zipbuilder.h"

namespace {

struct Query {
    QString name;
    Plovit::CaseSensitivity cs;
    QByteArray codec; // empty: keep the codec in use
};

struct Outcome {
    bool found = false;
    bool hasCurrent = false;
    int error = ZA_OK;
    int entryStatus = ZA_OK; // zr_get_entry_pos: ZA_END_OF_LIST without a valid entry
    quint32 entry = 0;
    quint32 offset = 0;
    QString currentName;
};

// Where the archive object and its reader stand after a lookup.
Outcome observe(Plovit &zip, bool found) {
    Outcome o;
    o.found = found;
    o.hasCurrent = zip.hasCurrentFile();
    o.error = zip.getZipError();
    zr_entry_pos pos = {0, 0};
    o.entryStatus = zr_get_entry_pos(static_cast<zr_handle *>(zip.getUnzFile()), &pos);
    o.entry = pos.entry_number;
    o.offset = pos.header_offset;
    if (o.hasCurrent)
        o.currentName = zip.getCurrentFileName();
    return o;
}

// The walk setCurrentFile is defined by, through the public calls.
Outcome walk(Plovit &zip, const QString &fileName, Plovit::CaseSensitivity cs) {
    const bool exact = cs == Plovit::csSensitive;
    const QString wanted = exact ? fileName : fileName.toLower();
    for (bool moved = zip.goToFirstFile(); moved; moved = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (name.isEmpty())
            return observe(zip, false);
        if ((exact ? name : name.toLower()) == wanted)
            return observe(zip, true);
    }
    return observe(zip, zip.hasCurrentFile());
}

QString describe(const Outcome &o) {
    return QStringLiteral("found %1, current %2, status %3, entry %4/%5 at %6, name \"%7\"")
        .arg(o.found)
        .arg(o.hasCurrent)
        .arg(o.error)
        .arg(o.entryStatus)
        .arg(o.entry)
        .arg(o.offset)
        .arg(o.currentName);
}

bool sameOutcome(const Outcome &a, const Outcome &b) {
    return a.found == b.found && a.hasCurrent == b.hasCurrent && a.error == b.error &&
           a.entryStatus == b.entryStatus && a.currentName == b.currentName &&
           (a.entryStatus != ZA_OK || (a.entry == b.entry && a.offset == b.offset));
}

// Runs the queries on one archive object, so that the index is built once
// and then reused (and rebuilt at codec or case-rule changes), against a walk
// on a second object over the same bytes. Between lookups the indexed object
// is moved elsewhere, which must not matter.
void compareWithWalk(const QByteArray &archive, const QList<Query> &queries) {
    QByteArray bytesA = archive;
    QByteArray bytesB = archive;
    QBuffer deviceA(&bytesA);
    QBuffer deviceB(&bytesB);
    Plovit indexed(&deviceA);
    Plovit walked(&deviceB);
    QVERIFY(indexed.open(Plovit::mdUnzip));
    QVERIFY(walked.open(Plovit::mdUnzip));
    int step = 0;
    for (const Query &q : queries) {
        if (!q.codec.isEmpty()) {
            indexed.setFileNameCodec(q.codec.constData());
            walked.setFileNameCodec(q.codec.constData());
        }
        if (step % 2 == 1 && indexed.goToFirstFile())
            indexed.goToNextFile();
        const Outcome actual = observe(indexed, indexed.setCurrentFile(q.name, q.cs));
        if (q.name.isEmpty() || q.name.size() > 256) {
            // Refused before any walk: an empty name deselects, a long one fails.
            QCOMPARE(actual.found, q.name.isEmpty());
            QVERIFY(!q.name.isEmpty() || !actual.hasCurrent);
            QCOMPARE(actual.error, int(q.name.isEmpty() ? ZA_OK : ZA_PARAM_ERROR));
            ++step;
            continue;
        }
        const Outcome expected = walk(walked, q.name, q.cs);
        if (!sameOutcome(actual, expected))
            QFAIL(
                qPrintable(QStringLiteral("lookup %1 of \"%2\" (rule %3):\n  index %4\n  walk  %5")
                               .arg(step)
                               .arg(q.name)
                               .arg(int(q.cs))
                               .arg(describe(actual), describe(expected))));
        ++step;
    }
    indexed.close();
    walked.close();
}

// Each name under all three rules, and as the other case would spell it.
QList<Query> everyWay(const QStringList &names) {
    QList<Query> queries;
    for (const QString &name : names) {
        for (const QString &spelling : {name, name.toUpper(), name.toLower()}) {
            for (Plovit::CaseSensitivity cs :
                 {Plovit::csDefault, Plovit::csSensitive, Plovit::csInsensitive})
                queries.append({spelling, cs, QByteArray()});
        }
    }
    return queries;
}

// Two different lower-case names whose qHash values agree in their low 32
// bits, found by search: the index must tell them apart by their names. The
// names are letters drawn from the index number, as structured names such as
// numbers can miss each other under a CRC-based hash.
QByteArray nameNumber(int number) {
    QByteArray name = PlovitTest::randomBytes(12, quint32(number));
    for (char &c : name)
        c = char('a' + quint8(c) % 26);
    return "c/" + name;
}

QPair<QByteArray, QByteArray> namesWithOneHash() {
    std::unordered_map<uint32_t, int> seen;
    for (int i = 0; i < (1 << 22); ++i) {
        const auto found = seen.emplace(uint32_t(qHash(QString::fromLatin1(nameNumber(i)))), i);
        if (!found.second)
            return {nameNumber(found.first->second), nameNumber(i)};
    }
    return {};
}

QByteArray archiveOf(const QList<QByteArray> &names) {
    ZipBuilder builder;
    for (const QByteArray &name : names)
        builder.addEntry(name, "contents of " + name + "\n");
    return builder.build();
}

// Plovit on a copy of the bytes, opened for reading.
struct OpenArchive {
    QByteArray bytes;
    QBuffer device;
    Plovit zip;
    explicit OpenArchive(const QByteArray &archive) : bytes(archive), device(&bytes), zip(&device) {
        zip.setFileNameCodec("UTF-8");
    }
};

// Counts the reads the engine makes through the table.
struct CountingTable {
    zlib_filefunc_def_s bridge;
    zlib_filefunc_def_s table;
    int reads = 0;

    CountingTable() {
        fill_device_filefunc(&bridge);
        table = bridge;
        table.user_data = this;
        table.open_fn = [](void *self, void *target, int mode) {
            return static_cast<CountingTable *>(self)->bridge.open_fn(nullptr, target, mode);
        };
        table.read_fn = [](void *self, void *stream, void *buffer, uint32_t size) {
            auto *counting = static_cast<CountingTable *>(self);
            ++counting->reads;
            return counting->bridge.read_fn(nullptr, stream, buffer, size);
        };
    }
};

} // namespace

class TestLookupIndex : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void duplicatesAndCaseVariants();
    void codecChanges();
    void namesCutAt256Bytes();
    void emptyStoredNameStops();
    void damagedHeaders_data();
    void damagedHeaders();
    void refusalsLeaveIndexAlone();
    void laterLookupsDoNotWalk();
    void namesSharingAHash();
};

void TestLookupIndex::duplicatesAndCaseVariants() {
    const QByteArray archive = archiveOf({"a.txt", "B.TXT", "b.txt", "a.txt", "dir/Mixed.Case",
                                          "DIR/mixed.case", "x", "\xc3\x84rger.txt"});
    QList<Query> queries = everyWay({"a.txt", "b.txt", "dir/mixed.case", "x",
                                     QString::fromUtf8("\xc3\x84rger.txt"), "absent", "a.tx"});
    queries.append({"A.TXT", Plovit::CaseSensitivity(3), QByteArray()}); // any other rule folds
    compareWithWalk(archive, queries);

    // The first match in directory order wins under each rule.
    OpenArchive a(archive);
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    QVERIFY(a.zip.setCurrentFile("b.txt", Plovit::csSensitive));
    QCOMPARE(a.zip.getCurrentFileName(), QStringLiteral("b.txt"));
    QVERIFY(a.zip.setCurrentFile("b.txt", Plovit::csDefault));
    QCOMPARE(a.zip.getCurrentFileName(), QStringLiteral("B.TXT"));
    QVERIFY(a.zip.setCurrentFile("DIR/MIXED.CASE", Plovit::csInsensitive));
    QCOMPARE(a.zip.getCurrentFileName(), QStringLiteral("dir/Mixed.Case"));
    QVERIFY(!a.zip.setCurrentFile("A.TXT", Plovit::csSensitive));
    QCOMPARE(a.zip.getZipError(), int(ZA_OK));
    QVERIFY(!a.zip.hasCurrentFile());
    QVERIFY(a.zip.setCurrentFile(QString::fromUtf8("\xc3\xa4rger.TXT"), Plovit::csDefault));
    QCOMPARE(a.zip.getCurrentFileName(), QString::fromUtf8("\xc3\x84rger.txt"));
}

void TestLookupIndex::codecChanges() {
    // The same word in UTF-8 and in Latin-1: which entry a name selects
    // depends on the codec at the time of the lookup.
    const QByteArray archive =
        archiveOf({"caf\xc3\xa9.txt", "caf\xe9.txt", "CAF\xc3\x89.TXT", "plain.txt"});
    const QString cafe = QString::fromUtf8("caf\xc3\xa9.txt");
    const QString upper = QString::fromUtf8("CAF\xc3\x89.TXT");
    QList<Query> queries;
    for (const QByteArray &codec : {QByteArray("UTF-8"), QByteArray("ISO-8859-1"),
                                    QByteArray("UTF-8"), QByteArray("ISO-8859-1")}) {
        queries.append({cafe, Plovit::csSensitive, codec});
        queries.append({upper, Plovit::csSensitive, QByteArray()});
        queries.append({upper, Plovit::csDefault, QByteArray()});
        queries.append({QString::fromLatin1("caf\xc3\xa9.txt"), Plovit::csDefault, QByteArray()});
        queries.append({"plain.txt", Plovit::csSensitive, QByteArray()});
    }
    compareWithWalk(archive, queries);

    OpenArchive a(archive);
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    auto *reader = static_cast<zr_handle *>(a.zip.getUnzFile());
    zr_entry_pos pos;
    QVERIFY(a.zip.setCurrentFile(cafe, Plovit::csSensitive));
    QCOMPARE(zr_get_entry_pos(reader, &pos), int(ZA_OK));
    QCOMPARE(pos.entry_number, 0u);
    a.zip.setFileNameCodec("ISO-8859-1");
    QVERIFY(a.zip.setCurrentFile(cafe, Plovit::csSensitive));
    QCOMPARE(zr_get_entry_pos(reader, &pos), int(ZA_OK));
    QCOMPARE(pos.entry_number, 1u);
    a.zip.setFileNameCodec(QTextCodec::codecForName("UTF-8"));
    QVERIFY(a.zip.setCurrentFile(cafe, Plovit::csDefault));
    QCOMPARE(zr_get_entry_pos(reader, &pos), int(ZA_OK));
    QCOMPARE(pos.entry_number, 0u);
}

void TestLookupIndex::namesCutAt256Bytes() {
    const QByteArray b256(256, 'b');
    const QByteArray archive = archiveOf(
        {QByteArray(255, 'a'), b256 + "first", b256, QByteArray(300, 'c'), b256 + "second"});
    QList<Query> queries = everyWay({QString(255, 'a'), QString(256, 'b'), QString(256, 'c'),
                                     QString(255, 'c'), QString(254, 'a')});
    queries.append({QString(257, 'b'), Plovit::csSensitive, QByteArray()});
    compareWithWalk(archive, queries);

    // Longer stored names compare in their cut form: the first of them wins.
    OpenArchive a(archive);
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    zr_entry_pos pos;
    QVERIFY(a.zip.setCurrentFile(QString(256, 'b'), Plovit::csSensitive));
    QCOMPARE(zr_get_entry_pos(static_cast<zr_handle *>(a.zip.getUnzFile()), &pos), int(ZA_OK));
    QCOMPARE(pos.entry_number, 1u);
    QVERIFY(a.zip.setCurrentFile(QString(256, 'C'), Plovit::csDefault));
    PlovitFileInfo info;
    QVERIFY(a.zip.getCurrentFileInfo(&info));
    QCOMPARE(info.name, QString(300, 'c'));
    QVERIFY(!a.zip.setCurrentFile(QString(257, 'b'), Plovit::csSensitive));
    QCOMPARE(a.zip.getZipError(), int(ZA_PARAM_ERROR));
}

void TestLookupIndex::emptyStoredNameStops() {
    const QByteArray archive = archiveOf({"first", "dup", "", "after", "dup"});
    compareWithWalk(archive, everyWay({"first", "dup", "after", "nowhere"}));

    // Past the empty name nothing is found, and the empty entry stays current.
    OpenArchive a(archive);
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    QVERIFY(!a.zip.setCurrentFile("after", Plovit::csSensitive));
    QVERIFY(a.zip.hasCurrentFile());
    QCOMPARE(a.zip.getZipError(), int(ZA_OK));
    QCOMPARE(a.zip.getCurrentFileName(), QString());
    QVERIFY(a.zip.setCurrentFile("DUP", Plovit::csDefault));
    zr_entry_pos pos;
    QCOMPARE(zr_get_entry_pos(static_cast<zr_handle *>(a.zip.getUnzFile()), &pos), int(ZA_OK));
    QCOMPARE(pos.entry_number, 1u);
}

void TestLookupIndex::damagedHeaders_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("status"); // of a lookup that reaches the damage

    {
        ZipBuilder builder;
        for (const char *name : {"one", "two", "three", "four"})
            builder.addEntry(name, name);
        builder.entries[2].central.signature = 0x02014b51;
        QTest::newRow("wrong signature in the middle") << builder.build() << int(ZA_BAD_ARCHIVE);
    }
    {
        // The last name is declared longer than the device: the move reads,
        // the name does not.
        ZipBuilder builder;
        for (const char *name : {"one", "two", "three"})
            builder.addEntry(name, name);
        builder.entries[2].central.nameLength = 400;
        QTest::newRow("name past the end") << builder.build() << int(ZA_ERRNO);
    }
    {
        // A count of 0xFFFF over three: the directory's end ends the walk.
        ZipBuilder builder;
        for (const char *name : {"one", "two", "three"})
            builder.addEntry(name, name);
        builder.build();
        builder.autoEnd = false;
        builder.end.entriesOnDisk = 0xFFFF;
        builder.end.entriesTotal = 0xFFFF;
        QTest::newRow("count of 0xFFFF") << builder.build() << int(ZA_OK);
    }
    {
        // No entries behind other data: an empty archive, nothing to find.
        ZipBuilder builder;
        builder.prefix = "a program stub in front";
        QTest::newRow("no entries behind a stub") << builder.build() << int(ZA_OK);
    }
}

void TestLookupIndex::damagedHeaders() {
    QFETCH(QByteArray, archive);
    QFETCH(int, status);
    compareWithWalk(archive, everyWay({"one", "two", "three", "four", "absent"}));

    OpenArchive a(archive);
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    for (int attempt = 0; attempt < 2; ++attempt) {
        QVERIFY(!a.zip.setCurrentFile("absent", Plovit::csDefault));
        QCOMPARE(a.zip.getZipError(), status);
    }
}

void TestLookupIndex::refusalsLeaveIndexAlone() {
    const QByteArray archive = archiveOf({"a", "b", "c"});
    QList<Query> queries = everyWay({"c"});
    queries.append({QString(), Plovit::csDefault, QByteArray()});
    queries.append({QString(257, 'a'), Plovit::csDefault, QByteArray()});
    queries.append(everyWay({"a", "b"}));

    OpenArchive a(archive);
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    QVERIFY(a.zip.setCurrentFile("b", Plovit::csDefault));
    QVERIFY(a.zip.setCurrentFile(QString(), Plovit::csDefault));
    QVERIFY(!a.zip.hasCurrentFile());
    QCOMPARE(a.zip.getZipError(), int(ZA_OK));
    QVERIFY(!a.zip.setCurrentFile(QString(257, 'a'), Plovit::csDefault));
    QCOMPARE(a.zip.getZipError(), int(ZA_PARAM_ERROR));
    QVERIFY(a.zip.setCurrentFile("C", Plovit::csDefault));
    QCOMPARE(a.zip.getCurrentFileName(), QStringLiteral("c"));

    // Closing and reopening on other bytes forgets the old names.
    a.zip.close();
    a.bytes = archiveOf({"d", "a"});
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    QVERIFY(!a.zip.setCurrentFile("b", Plovit::csDefault));
    QVERIFY(a.zip.setCurrentFile("a", Plovit::csDefault));
    zr_entry_pos pos;
    QCOMPARE(zr_get_entry_pos(static_cast<zr_handle *>(a.zip.getUnzFile()), &pos), int(ZA_OK));
    QCOMPARE(pos.entry_number, 1u);

    compareWithWalk(archive, queries);
}

void TestLookupIndex::laterLookupsDoNotWalk() {
    // A directory far larger than any read the reader makes at once: a walk
    // to its last entry would read it all.
    QList<QByteArray> names;
    for (int i = 0; i < 6000; ++i)
        names.append(QByteArray("entries/number-") + QByteArray::number(i) + ".txt");
    QByteArray bytes = archiveOf(names);
    QBuffer device(&bytes);
    CountingTable counting;
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdUnzip, &counting.table));
    QVERIFY(zip.setCurrentFile("entries/number-3000.txt", Plovit::csSensitive));

    counting.reads = 0;
    QVERIFY(zip.setCurrentFile("entries/number-0.txt", Plovit::csSensitive));
    const int nearStart = counting.reads;
    counting.reads = 0;
    QVERIFY(zip.setCurrentFile("ENTRIES/NUMBER-5999.TXT", Plovit::csDefault));
    counting.reads = 0;
    QVERIFY(zip.setCurrentFile("entries/number-5999.txt", Plovit::csDefault));
    const int nearEnd = counting.reads;
    QVERIFY2(nearEnd <= nearStart, qPrintable(QStringLiteral("%1 reads for the last entry, %2 for "
                                                             "the first")
                                                  .arg(nearEnd)
                                                  .arg(nearStart)));
    QCOMPARE(zip.getCurrentFileName(), QStringLiteral("entries/number-5999.txt"));
    zip.close();
}

void TestLookupIndex::namesSharingAHash() {
    const QPair<QByteArray, QByteArray> pair = namesWithOneHash();
    QVERIFY(!pair.first.isEmpty());
    const QString first = QString::fromLatin1(pair.first);
    const QString second = QString::fromLatin1(pair.second);
    QCOMPARE(uint32_t(qHash(first)), uint32_t(qHash(second)));
    const QByteArray archive = archiveOf({"before", pair.first, "between", pair.second, "after"});
    compareWithWalk(archive, everyWay({first, second, "between", "c/absent"}));

    OpenArchive a(archive);
    QVERIFY(a.zip.open(Plovit::mdUnzip));
    for (Plovit::CaseSensitivity cs : {Plovit::csSensitive, Plovit::csInsensitive}) {
        QVERIFY(a.zip.setCurrentFile(second, cs));
        QCOMPARE(a.zip.getCurrentFileName(), second);
        QVERIFY(a.zip.setCurrentFile(first, cs));
        QCOMPARE(a.zip.getCurrentFileName(), first);
    }
}

QTEST_GUILESS_MAIN(TestLookupIndex)
#include "tst_lookup_index.moc"
