// Extraction against hostile trees and archives: what stood in the
// destination before stays as it was when a call fails, nothing is written
// through a link, link entries stay inside, and every entry arrives from its
// own place in the directory.
// Layer: facade

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/compress_facade.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The high byte of a zip entry's "made by" field names the host system, and 3 stands for Unix.
// Combined with 20 in the low byte it gives 0x0314.
const quint32 unixHost = 3 << 8;

// Two equal snapshots mean nothing changed.
const char kCompressFileArgument[] = "--compress-file";

QStringList snapshot(const QString &root) {
    return PlovitTest::treeSnapshot(root);
}

// Adds an entry whose central header carries Unix file type and permissions. With mode 0120777 the
// entry is a symbolic link and data is the text of its target; with 0100644 it is a regular file.
ZipBuilder::Entry &addUnixEntry(ZipBuilder &builder, const QByteArray &name, const QByteArray &data,
                                quint32 mode) {
    ZipBuilder::Entry &entry = builder.addEntry(name, data, 0);
    entry.central.versionMadeBy = quint16(unixHost | 20);
    // The Unix mode fills the upper 16 bits of the attributes: 0100644 is 0x81A4 and becomes
    // 0x81A40000. Readers look there only when the made-by host says Unix, so the line above
    // belongs to this one.
    entry.central.externalAttr = mode << 16;
    return entry;
}

// The damage lies in the data and not in the headers. The listing reads normally and the call
// fails only once it checks the CRC of this entry, after it has begun its work.
ZipBuilder::Entry &addBadEntry(ZipBuilder &builder, const QByteArray &name) {
    return builder.addCorruptEntry(name, PlovitTest::textBytes(3000, 9));
}

// Returns the link's text exactly as stored, which the tests compare byte for byte; QFileInfo
// would turn a relative target into an absolute path. A path that is missing or is no link gives a
// null array.
QByteArray readLink(const QString &path) {
    char buffer[4096];
    // readlink() writes no terminating zero, so the returned size is the only mark of where the
    // text ends. A target longer than the buffer would be cut off without an error.
    const ssize_t size = readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return size < 0 ? QByteArray() : QByteArray(buffer, int(size));
}

// Sets the umask for one test and puts the old one back.
class Umask {
public:
    // umask() sets the new mask and returns the previous one, so this single call both saves and
    // changes it. The mask belongs to the whole process, not to the object.
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }
    // A copy would put the saved mask back a second time, possibly after someone else had set
    // another.
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t saved_;
};

} // namespace

// Each test builds its tree and archive in a temporary directory of its own, calls ZeCompress and
// then looks at the disk as well as at the returned list. On failure the list is empty and the
// destination must equal its earlier snapshot, or still not exist if it did not before. A function
// ending in _data supplies the rows for the test of the same name, which runs once for each row.
class TestExtractSafety : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void failureKeepsWhatWasThere_data();
    // Fails a call halfway and compares the destination before and after. The rows run the same
    // archive through extractDir and through extractFiles, as both must undo their work.
    void failureKeepsWhatWasThere();
    void archiveInsideItsDestination();
    void linksInTheDestination_data();
    void linksInTheDestination();
    void linkEntries_data();
    void linkEntries();
    void linksUnderOtherSpellings_data();
    void linksUnderOtherSpellings();
    void linkChain();
    void modes_data();
    void modes();
    void caseVariantsAndDuplicates();
    void selectionPrefersExactName();
    void countThatHidesEntries();
    void dotEntriesAreSkipped();
    void damagedThirdHeader();
    void longNameFromCompressDir();
    void peerLinks_data();
    void peerLinks();
    void manyDirectoriesFewDescriptors();
    void refusesToOverwriteWhenAsked();
    void compressKeepsExistingArchive_data();
    void compressKeepsExistingArchive();
};

void TestExtractSafety::failureKeepsWhatWasThere_data() {
    QTest::addColumn<bool>("wholeArchive");
    QTest::newRow("extractDir") << true;
    QTest::newRow("extractFiles") << false;
}

// notes.txt and a directory stand in the destination; the archive rewrites
// notes.txt, makes new directories and then fails.
void TestExtractSafety::failureKeepsWhatWasThere() {
    QFETCH(bool, wholeArchive);
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    QVERIFY(Peers::makeTree(dest, {{"notes.txt", "my notes"}, {"keep/x.txt", "x"}}));
    // Owner-only permissions differ from what a newly written file usually gets, so a replaced
    // notes.txt would differ in mode as well as in content.
    QVERIFY(QFile::setPermissions(dest + "/notes.txt", QFile::ReadOwner | QFile::WriteOwner));
    // Must follow the permission change and precede the call, or the comparison at the end would
    // measure the setup.
    const QStringList before = snapshot(dest);
    ZipBuilder builder;
    builder.addEntry("notes.txt", "replaced", 8);
    builder.addEntry("keep/x.txt", "replaced too");
    builder.addEntry("new/deep/er/y.txt", "new");
    // Stands after entries that replace files and create new/deep/er, and before one more good
    // entry, so there is something to undo when the damage is found.
    addBadEntry(builder, "new/bad.txt");
    builder.addEntry("z.txt", "after");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    // The selection for extractFiles has to name new/bad.txt too, as the damaged entry is what
    // makes the call fail.
    const QStringList result =
        wholeArchive ? ZeCompress::extractDir(archive, dest)
                     : ZeCompress::extractFiles(
                           archive, {"notes.txt", "new/deep/er/y.txt", "new/bad.txt"}, dest);
    QVERIFY(result.isEmpty());
    QCOMPARE(snapshot(dest), before);
}

// Extracts into the very directory that holds the archive, so the snapshots cover the archive file
// along with its neighbours.
void TestExtractSafety::archiveInsideItsDestination() {
    QTemporaryDir tmp;
    const QString archive = tmp.filePath("in.zip");
    ZipBuilder builder;
    builder.addEntry("a.txt", "alpha");
    addBadEntry(builder, "b.txt");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    // Holds in.zip alone. If a.txt, which is intact, stayed behind after the failure on b.txt, the
    // later snapshot would differ.
    const QStringList before = snapshot(tmp.path());
    QString error;
    QVERIFY(ZeCompress::extractDir(archive, tmp.path(), ZeCompress::ExtractOptions(), &error)
                .isEmpty());
    QCOMPARE(error, QStringLiteral("damaged data in entry \"b.txt\" (CRC mismatch)"));
    QCOMPARE(snapshot(tmp.path()), before);

    // An entry of the archive's own name would replace it: refused.
    ZipBuilder itself;
    itself.addEntry("a.txt", "alpha");
    // Below tmp this name leads to tmp/in.zip, the file being read. Its data is intact, so only
    // the check on the name can refuse it.
    itself.addEntry("in.zip", "not the archive");
    QVERIFY(PlovitTest::writeFile(archive, itself.build()));
    // The archive was rewritten just above, so the first snapshot no longer describes the
    // directory.
    const QStringList again = snapshot(tmp.path());
    // Emptied so that a message left from the first call cannot be taken for one from the second.
    error.clear();
    QVERIFY(ZeCompress::extractDir(archive, tmp.path(), ZeCompress::ExtractOptions(), &error)
                .isEmpty());
    QCOMPARE(error,
             QStringLiteral("refusing entry \"in.zip\": it would replace the archive itself"));
    QCOMPARE(snapshot(tmp.path()), again);
}

// What decides is where the link stands in the entry's path. As a directory on the way it would
// lead the write outside, so the call is refused; as the last part it is replaced by the new file
// and its target stays untouched.
void TestExtractSafety::linksInTheDestination_data() {
    QTest::addColumn<QString>("link");   // in dest
    QTest::addColumn<QString>("target"); // its text
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("refused");
    QTest::newRow("directory link") << "link"
                                    << "../outside" << QByteArray("link/pwned.txt") << true;
    // The link is the first of two directories, and sub/a does not exist behind it. A check of the
    // direct parent alone would not see the link.
    QTest::newRow("directory link deeper") << "sub"
                                           << "../outside" << QByteArray("sub/a/pwned.txt") << true;
    QTest::newRow("file link") << "f.txt"
                               << "../outside/target.txt" << QByteArray("f.txt") << false;
    // Nothing exists at the target yet. Opening g.txt for writing would follow the link and create
    // outside/new.txt, which the snapshot of outside would show.
    QTest::newRow("dangling file link") << "g.txt"
                                        << "../outside/new.txt" << QByteArray("g.txt") << false;
}

void TestExtractSafety::linksInTheDestination() {
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QByteArray, entry);
    QFETCH(bool, refused);
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    QVERIFY(Peers::makeTree(tmp.filePath("outside"), {{"target.txt", "precious"}}));
    QVERIFY(QDir().mkpath(dest));
    // The target text is relative to the directory of the link, so "../outside" seen from dest is
    // tmp/outside.
    QVERIFY(QFile::link(target, dest + "/" + link));
    const QStringList outside = snapshot(tmp.filePath("outside"));
    const QStringList before = snapshot(dest);
    ZipBuilder builder;
    // A harmless entry ahead of the one in question: when the call is refused, it must not be left
    // in dest either.
    builder.addEntry("ok.txt", "fine");
    builder.addEntry(entry, "payload");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    QString error;
    const QStringList result =
        ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error);
    // Holds for both outcomes: whether the entry is refused or written, nothing outside dest may
    // change.
    QCOMPARE(snapshot(tmp.filePath("outside")), outside);
    if (refused) {
        QVERIFY(result.isEmpty());
        QVERIFY2(error.contains("meets the symbolic link " + link), qPrintable(error));
        QCOMPARE(snapshot(dest), before);
    } else {
        QCOMPARE(result.size(), 2);
        // The link itself was replaced by the file.
        QVERIFY(!QFileInfo(dest + "/" + link).isSymLink());
        QCOMPARE(PlovitTest::readFile(dest + "/" + link), QByteArray("payload"));
    }
}

// A target is resolved from the directory of its link. For sub/l, "../sub/f.txt" goes up to dest
// and down again and stays inside, while "../../x" ends one level above dest. For l, which lies in
// dest itself, "../x" is already outside.
void TestExtractSafety::linkEntries_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("made");
    QTest::newRow("to a sibling") << QByteArray("l") << QByteArray("sub/f.txt") << true;
    QTest::newRow("up and back down") << QByteArray("sub/l") << QByteArray("../sub/f.txt") << true;
    QTest::newRow("to a directory") << QByteArray("d") << QByteArray("sub") << true;
    // From sub, ".." is dest itself. The destination still counts as inside.
    QTest::newRow("to the destination") << QByteArray("sub/top") << QByteArray("..") << true;
    QTest::newRow("climbs out") << QByteArray("l") << QByteArray("../x") << false;
    QTest::newRow("climbs out from below") << QByteArray("sub/l") << QByteArray("../../x") << false;
    QTest::newRow("absolute") << QByteArray("l") << QByteArray("/etc/passwd") << false;
    QTest::newRow("empty") << QByteArray("l") << QByteArray("") << false;
    // self leads back to dest, so the first ".." already leaves it and the second climbs one level
    // further.
    QTest::newRow("through another link") << QByteArray("l") << QByteArray("self/../../x") << false;
}

// Each archive also holds sub/f.txt and a link "self" -> ".".
void TestExtractSafety::linkEntries() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, text);
    QFETCH(bool, made);
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    ZipBuilder builder;
    addUnixEntry(builder, "sub/f.txt", "file", 0100644);
    addUnixEntry(builder, "self", ".", 0120777);
    addUnixEntry(builder, name, text, 0120777);
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    QString error;
    const QStringList result =
        ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error);
    if (made) {
        QCOMPARE(result.size(), 3);
        QVERIFY(QFileInfo(dest + "/" + name).isSymLink());
        // The text must arrive unchanged, neither made absolute nor shortened: "../sub/f.txt"
        // stays as it is.
        QCOMPARE(readLink(dest + "/" + name), text);
        QCOMPARE(readLink(dest + "/self"), QByteArray("."));
    } else {
        QVERIFY(result.isEmpty());
        QVERIFY2(error.startsWith("refusing link \"" + name + "\""), qPrintable(error));
        QVERIFY(!QFileInfo::exists(dest));
    }
    // A file entry below a link entry of the same archive is refused too.
    ZipBuilder below;
    addUnixEntry(below, "sub/f.txt", "file", 0100644);
    addUnixEntry(below, "d", "sub", 0120777);
    // Followed through d, this would land at sub/g.txt, still inside dest. It is refused all the
    // same, and with it the whole archive.
    addUnixEntry(below, "d/g.txt", "through the link", 0100644);
    QVERIFY(PlovitTest::writeFile(archive, below.build()));
    // Clears what an accepted row extracted, so that the last check speaks about the second
    // archive. After a refused row there is no dest, and Qt reports success for that as well.
    QVERIFY(QDir(dest).removeRecursively());
    QVERIFY(ZeCompress::extractDir(archive, dest).isEmpty());
    QVERIFY(!QFileInfo::exists(dest));
}

// Each row adds one other entry and then the link l, whose target spells that entry's name
// differently. With b -> ".", the target "B/.." looks like dest if names are just counted, but
// through the link it is the parent of dest, so it is refused.
void TestExtractSafety::linksUnderOtherSpellings_data() {
    QTest::addColumn<QByteArray>("other");
    QTest::addColumn<QByteArray>("otherText");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("made");
    const QByteArray composed("\xc3\xa9");    // U+00E9
    const QByteArray decomposed("e\xcc\x81"); // e, U+0301
    QTest::newRow("through a link in other case")
        << QByteArray("b") << QByteArray(".") << QByteArray("B/..") << false;
    QTest::newRow("through a link in the other Unicode form")
        << composed << QByteArray(".") << decomposed + "/.." << false;
    // sub/Up points to dest, so "sub/uP/.." is the parent of dest and x would lie outside, though
    // the text alone reads as sub/x.
    QTest::newRow("through a link in other case, deeper")
        << QByteArray("sub/Up") << QByteArray("..") << QByteArray("sub/uP/../x") << false;
    // Reaching the link is allowed when it ends inside: B matches b, which leads to dest.
    QTest::newRow("at a link in other case")
        << QByteArray("b") << QByteArray(".") << QByteArray("B") << true;
    // A null text marks the other entry as a regular file. SUB matches the directory sub and no
    // link, so ".." simply returns to dest and the target is sub/f.txt.
    QTest::newRow("through a directory in other case")
        << QByteArray("sub/g.txt") << QByteArray() << QByteArray("SUB/../sub/f.txt") << true;
}

// On a file system that ignores case or Unicode form, another spelling of
// a link's name reaches the link: the check compares folded names, even
// where this file system leaves the link dangling.
void TestExtractSafety::linksUnderOtherSpellings() {
    QFETCH(QByteArray, other);
    QFETCH(QByteArray, otherText);
    QFETCH(QByteArray, text);
    QFETCH(bool, made);
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    ZipBuilder builder;
    addUnixEntry(builder, "sub/f.txt", "file", 0100644);
    // Tests for null and not for empty, since only the default-constructed array of the last row
    // is meant to give a regular file.
    addUnixEntry(builder, other, otherText.isNull() ? "other" : otherText,
                 otherText.isNull() ? 0100644 : 0120777);
    addUnixEntry(builder, "l", text, 0120777);
    // Flag bit 11 declares names to be UTF-8. Without it the bytes of the accented names could be
    // read in another character set, and the two forms would no longer match. It is set in both
    // headers so that they agree.
    for (ZipBuilder::Entry &entry : builder.entries) {
        entry.local.flags |= 0x800;
        entry.central.flags |= 0x800;
    }
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    QString error;
    const QStringList result =
        ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error);
    if (made) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Checks just the text of the link and does not open it, since on a file system that minds
        // case its target may not exist.
        QCOMPARE(readLink(dest + "/l"), text);
    } else {
        QCOMPARE(error, QStringLiteral("refusing link \"l\": its target \"%1\" is outside %2")
                            .arg(QString::fromUtf8(text), dest));
        QVERIFY(result.isEmpty());
        QVERIFY(!QFileInfo::exists(dest));
    }
}

// A link to a link of the same archive is followed to its file.
void TestExtractSafety::linkChain() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    addUnixEntry(builder, "b", "a", 0120777);
    addUnixEntry(builder, "a", "f.txt", 0120777);
    addUnixEntry(builder, "f.txt", "the file", 0100644);
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    for (int threads : {1, 4}) {
        const QString dest = tmp.filePath(QStringLiteral("dest%1").arg(threads));
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        QString error;
        QCOMPARE(ZeCompress::extractDir(archive, dest, options, &error),
                 (QStringList{dest + "/b", dest + "/a", dest + "/f.txt"}));
        QCOMPARE(readLink(dest + "/b"), QByteArray("a"));
        // Opening b goes through a to f.txt, so both links must be in place and correct.
        QCOMPARE(PlovitTest::readFile(dest + "/b"), QByteArray("the file"));
    }
}

// The rows show what is kept of a stored mode: the nine permission bits and nothing above them, so
// 0104755 gives 0755 and 0103777 gives 0777. If those bits are all zero, or the host is not Unix,
// the file gets 0644.
void TestExtractSafety::modes_data() {
    QTest::addColumn<quint32>("madeBy");
    QTest::addColumn<quint32>("mode");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << unixHost << quint32(0100644) << 0644;
    QTest::newRow("executable") << unixHost << quint32(0100755) << 0755;
    QTest::newRow("setuid") << unixHost << quint32(0104755) << 0755;
    QTest::newRow("setgid and sticky") << unixHost << quint32(0103777) << 0777;
    QTest::newRow("others may write, as the archive says") << unixHost << quint32(0100666) << 0666;
    QTest::newRow("no mode bits") << unixHost << quint32(0100000) << 0644;
    QTest::newRow("no Unix host") << quint32(0) << quint32(0100777) << 0644;
}

void TestExtractSafety::modes() {
    QFETCH(quint32, madeBy);
    QFETCH(quint32, mode);
    QFETCH(int, expected);
    // With a common mask of 022, 0666 would arrive as 0644 and 0777 as 0755, and those rows would
    // fail. A mask of zero lets the mode chosen by the extraction show as it is.
    Umask none(0);
    QTemporaryDir tmp;
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("f", "data", 0);
    entry.central.versionMadeBy = quint16(madeBy | 20);
    entry.central.externalAttr = mode << 16;
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    QVERIFY(!ZeCompress::extractDir(archive, tmp.filePath("dest")).isEmpty());
    struct stat st;
    QVERIFY(stat(QFile::encodeName(tmp.filePath("dest/f")).constData(), &st) == 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one that
    // slipped through would make the comparison fail.
    QCOMPARE(int(st.st_mode & 07777), expected);
}

// Names that differ in case are separate files, which needs a file system that minds case. Entries
// with the very same name are written in archive order: the last one stays, and its path is listed
// twice.
void TestExtractSafety::caseVariantsAndDuplicates() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("README", "upper");
    builder.addEntry("readme", "lower", 8);
    builder.addEntry("src/Main.c", "Main");
    builder.addEntry("src/main.c", "main");
    builder.addEntry("dup.txt", "first");
    builder.addEntry("dup.txt", "second", 8);
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString dest = tmp.filePath("dest");

    const QStringList result = ZeCompress::extractDir(archive, dest);
    QCOMPARE(result, (QStringList{dest + "/README", dest + "/readme", dest + "/src/Main.c",
                                  dest + "/src/main.c", dest + "/dup.txt", dest + "/dup.txt"}));
    QCOMPARE(PlovitTest::readFile(dest + "/README"), QByteArray("upper"));
    QCOMPARE(PlovitTest::readFile(dest + "/readme"), QByteArray("lower"));
    QCOMPARE(PlovitTest::readFile(dest + "/src/Main.c"), QByteArray("Main"));
    QCOMPARE(PlovitTest::readFile(dest + "/src/main.c"), QByteArray("main"));
    QCOMPARE(PlovitTest::readFile(dest + "/dup.txt"), QByteArray("second"));
    // README, readme and dup.txt; src is a directory and not counted. Hidden is asked for so that
    // leftovers with a leading dot would be counted too.
    QCOMPARE(QDir(dest).entryList(QDir::Files | QDir::Hidden).size(), 3); // no temporaries left

    // Again over the files of the first run: each is replaced, the repeated one twice.
    QVERIFY(PlovitTest::writeFile(dest + "/dup.txt", "changed"));
    QCOMPARE(ZeCompress::extractDir(archive, dest), result);
    QCOMPARE(PlovitTest::readFile(dest + "/dup.txt"), QByteArray("second"));
    QCOMPARE(PlovitTest::readFile(dest + "/readme"), QByteArray("lower"));
    QCOMPARE(QDir(dest).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

// An end record whose count is 1 for a directory of three headers: every
// call sees all three, as every common tool does, and passes the warning on.
void TestExtractSafety::countThatHidesEntries() {
    QTemporaryDir tmp;
    // Builds a three-entry archive with a false count and returns its path, or a null string if it
    // could not be written.
    const auto archiveOf = [&](const QByteArray &third) {
        ZipBuilder builder;
        builder.addEntry("a.txt", "a");
        builder.addEntry("b.txt", "b");
        builder.addEntry(third, "hidden");
        QByteArray bytes = builder.build();
        // Searches from the back because the end record closes the archive.
        const int end = bytes.lastIndexOf(QByteArray("PK\x05\x06", 4));
        // Offsets 8 and 10 are the low bytes of the two 16-bit counts, entries on this disk and
        // entries in total. Both go from 3 to 1, so they still agree with each other and only the
        // directory contradicts them.
        bytes[end + 8] = bytes[end + 10] = 1;
        // Takes just the last five characters, so the archive stays in tmp even for a name with
        // "../" in it: "../hidden_evil.txt" gives l.txt.zip.
        const QString archive = tmp.filePath(QString::fromUtf8(third.right(5)) + ".zip");
        return PlovitTest::writeFile(archive, bytes) ? archive : QString();
    };
    const QString warning =
        QStringLiteral("the central directory holds 3 entries where the end record counts 1");
    const QString plain = archiveOf("c.txt");
    QStringList heard;
    ZeCompress::ExtractOptions options;
    // Collects into heard by reference, across all the calls that use these options. The list
    // therefore grows by one warning with each call.
    options.onWarning = [&](const QString &text) { heard.append(text); };
    const QString dest = tmp.filePath("dest");
    QString error;
    QCOMPARE(ZeCompress::extractDir(plain, dest, options, &error),
             (QStringList{dest + "/a.txt", dest + "/b.txt", dest + "/c.txt"}));
    QCOMPARE(heard, QStringList{warning});
    QCOMPARE(PlovitTest::readFile(dest + "/c.txt"), QByteArray("hidden"));
    QCOMPARE(ZeCompress::extractFiles(plain, {"c.txt"}, tmp.filePath("one"), options, &error),
             QStringList{tmp.filePath("one/c.txt")});
    QCOMPARE(heard, (QStringList{warning, warning}));
    // Without a callback the warning is printed after the call's name.
    PlovitTest::expectWarning(qPrintable("ZeCompress::getFileList(): " + warning));
    QCOMPARE(ZeCompress::getFileList(plain), (QStringList{"a.txt", "b.txt", "c.txt"}));
    PlovitTest::expectWarning(qPrintable("ZeCompress::extractDir(): " + warning));
    QCOMPARE(ZeCompress::extractDir(plain, tmp.filePath("two")).size(), 3);

    // The entry the count hid is checked like any other.
    const QString hostile = archiveOf("../hidden_evil.txt");
    QVERIFY(ZeCompress::extractDir(hostile, tmp.filePath("three"), options, &error).isEmpty());
    QCOMPARE(error, QStringLiteral("refusing entry \"../hidden_evil.txt\": it would be written "
                                   "outside %1")
                        .arg(tmp.filePath("three")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("three")));
    // The place the entry would reach from tmp/three by its "..".
    QVERIFY(!QFileInfo::exists(tmp.filePath("hidden_evil.txt")));
}

void TestExtractSafety::selectionPrefersExactName() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("Readme", "mixed");
    builder.addEntry("README", "upper");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString dest = tmp.filePath("dest");

    // README and Readme each have an entry of exactly that name. For readme there is none, both
    // entries match when case is ignored, and the later one, README, is taken. The paths returned
    // use the spelling that was asked for.
    QCOMPARE(ZeCompress::extractFiles(archive, {"README", "readme", "Readme"}, dest),
             (QStringList{dest + "/README", dest + "/readme", dest + "/Readme"}));
    QCOMPARE(PlovitTest::readFile(dest + "/README"), QByteArray("upper"));
    QCOMPARE(PlovitTest::readFile(dest + "/readme"), QByteArray("upper")); // last match
    QCOMPARE(PlovitTest::readFile(dest + "/Readme"), QByteArray("mixed"));
    // The last argument of extractFile is the path of the file to write, not a directory.
    QCOMPARE(ZeCompress::extractFile(archive, "README", tmp.filePath("one")), tmp.filePath("one"));
    QCOMPARE(PlovitTest::readFile(tmp.filePath("one")), QByteArray("upper"));
}

void TestExtractSafety::dotEntriesAreSkipped() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    QVERIFY(Peers::makeTree(source, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}));
    const QString archive = tmp.filePath("tar.zip");
    // Packing "." from inside the source makes bsdtar store an entry "./" for the directory
    // itself.
    const Peers::Result made =
        Peers::run("bsdtar", {"-cf", archive, "--format", "zip", "."}, source);
    QVERIFY2(made.ok(), made.err.constData());
    // Makes sure the archive really has the entry this test is about; otherwise the count below
    // would not mean what it should.
    QVERIFY(ZeCompress::getFileList(archive).contains("./"));
    const QString dest = tmp.filePath("dest");
    const QStringList result = ZeCompress::extractDir(archive, dest);
    // Exactly one listed entry, "./", yields no path.
    QCOMPARE(result.size(), ZeCompress::getFileList(archive).size() - 1);
    const Peers::Result diff = Peers::run("diff", {"-r", source, dest});
    QVERIFY2(diff.ok(), (diff.out + diff.err).constData());
}

// The third of five central headers is damaged: the walk ends there, and a
// partial extraction would look like a whole one.
void TestExtractSafety::damagedThirdHeader() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    for (int i = 1; i <= 5; ++i)
        builder.addEntry("f" + QByteArray::number(i) + ".txt", "entry " + QByteArray::number(i));
    // The valid signature ends in 50, so the third header no longer passes as a central header.
    // The two before it and the two after it are intact.
    builder.entries[2].central.signature = 0x02014b51;
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString dest = tmp.filePath("dest");

    QCOMPARE(ZeCompress::getFileList(archive), QStringList());
    QCOMPARE(ZeCompress::extractDir(archive, dest), QStringList());
    // f1.txt lies before the damage and could be read, yet a directory that cannot be read to its
    // end fails the call for selected files as well.
    QCOMPARE(ZeCompress::extractFiles(archive, {"f1.txt"}, dest), QStringList());
    QCOMPARE(ZeCompress::extractFile(archive, "f1.txt", dest + "/one"), QString());
    QVERIFY(!QFileInfo::exists(dest));
}

void TestExtractSafety::longNameFromCompressDir() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    // 100 + 1 + 100 + 1 + 94 + 4 characters. No single part comes near the usual limit of 255
    // bytes, so only the length of the whole name is put to the test.
    const QString name = QString(100, 'a') + "/" + QString(100, 'b') + "/" + QString(94, 'c') +
                         ".txt"; // 300 characters
    QCOMPARE(name.size(), 300);
    QVERIFY(Peers::makeTree(source, {{name, "deep"}, {"short.txt", "short"}}));
    const QString archive = tmp.filePath("out.zip");
    QVERIFY(ZeCompress::compressDir(archive, source, true));
    const QString dest = tmp.filePath("dest");
    QCOMPARE(ZeCompress::extractDir(archive, dest),
             (QStringList{dest + "/" + name, dest + "/short.txt"}));
    QCOMPARE(PlovitTest::readFile(dest + "/" + name), QByteArray("deep"));
    QCOMPARE(ZeCompress::extractFiles(archive, {name}, tmp.filePath("one")),
             QStringList{tmp.filePath("one") + "/" + name});
}

// Two rows for each tool: with links that stay inside, and with one more that leads out.
void TestExtractSafety::peerLinks_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<bool>("outside");
    for (const char *tool : {"zip -y", "bsdtar", "7zz"}) {
        QTest::newRow(qPrintable(QString("%1, inside").arg(tool))) << tool << false;
        QTest::newRow(qPrintable(QString("%1, outside").arg(tool))) << tool << true;
    }
}

void TestExtractSafety::peerLinks() {
    QFETCH(QString, tool);
    QFETCH(bool, outside);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    QVERIFY(Peers::makeTree(source, {{"sub/f.txt", "linked to"}, {"a.txt", "alpha"}}));
    // Relative to source, so the same text is valid in dest after extraction.
    QVERIFY(QFile::link("sub/f.txt", source + "/link"));
    QVERIFY(QFile::link("../sub", source + "/sub/up")); // sub/up -> ../sub stays inside
    if (outside)
        QVERIFY(QFile::link("../../etc/passwd", source + "/bad"));
    const QString archive = tmp.filePath("peer.zip");
    // Each tool must store links as links and not as the files behind them: -y asks zip for that
    // and -snl asks 7zz, while bsdtar does so without an option.
    Peers::Result made;
    if (tool == "zip -y")
        made = Peers::zip(source, {"-q", "-r", "-y", archive, "."});
    else if (tool == "bsdtar")
        made = Peers::run("bsdtar", {"-cf", archive, "--format", "zip", "."}, source);
    else
        made = Peers::run("7zz", {"a", "-snl", archive, "."}, source);
    QVERIFY2(made.ok(), (made.out + made.err).constData());
    const QString dest = tmp.filePath("dest");

    QString error;
    const QStringList result =
        ZeCompress::extractDir(archive, dest, ZeCompress::ExtractOptions(), &error);
    if (outside) {
        QVERIFY(result.isEmpty());
        QVERIFY2(error.contains("refusing link"), qPrintable(error));
        QVERIFY(!QFileInfo::exists(dest));
        return;
    }
    QVERIFY2(!result.isEmpty(), qPrintable(error));
    // The texts are those given to QFile::link above, so they came through packing and extraction
    // unchanged.
    QCOMPARE(readLink(dest + "/link"), QByteArray("sub/f.txt"));
    QCOMPARE(readLink(dest + "/sub/up"), QByteArray("../sub"));
    QCOMPARE(PlovitTest::readFile(dest + "/link"), QByteArray("linked to"));
    QCOMPARE(PlovitTest::readFile(dest + "/a.txt"), QByteArray("alpha"));
}

// More directories than descriptors left: the renames go by path.
void TestExtractSafety::manyDirectoriesFewDescriptors() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    for (int i = 0; i < 300; ++i)
        builder.addEntry("d" + QByteArray::number(i) + "/f.txt", QByteArray::number(i));
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    struct rlimit saved;
    QVERIFY(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    struct rlimit limited = saved;
    // Far fewer than the 300 directories, so one open descriptor for each cannot work. Only the
    // soft limit is lowered; an unprivileged process could not raise the hard one again.
    limited.rlim_cur = 128;
    QVERIFY(setrlimit(RLIMIT_NOFILE, &limited) == 0);
    const QStringList result = ZeCompress::extractDir(archive, tmp.filePath("dest"));
    // Restored before the first check, because a failing QCOMPARE leaves the function at once and
    // later tests would run with the low limit.
    setrlimit(RLIMIT_NOFILE, &saved);
    QCOMPARE(result.size(), 300);
    // Samples nine of the files, 0, 37 and so on up to 296, each holding its own number.
    for (int i = 0; i < 300; i += 37)
        QCOMPARE(PlovitTest::readFile(tmp.filePath(QString("dest/d%1/f.txt").arg(i))),
                 QByteArray::number(i));
}

void TestExtractSafety::refusesToOverwriteWhenAsked() {
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    QVERIFY(Peers::makeTree(dest, {{"b.txt", "mine"}}));
    ZipBuilder builder;
    // Comes before the entry that is in the way. The snapshot of size 1 below shows that it was
    // not left behind when the call was refused.
    builder.addEntry("a.txt", "alpha");
    builder.addEntry("b.txt", "theirs");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    ZeCompress::ExtractOptions options;
    options.overwrite = false;
    QString error;
    QVERIFY(ZeCompress::extractDir(archive, dest, options, &error).isEmpty());
    QCOMPARE(error, "refusing to overwrite " + dest + "/b.txt");
    QCOMPARE(snapshot(dest).size(), 1);
    QCOMPARE(PlovitTest::readFile(dest + "/b.txt"), QByteArray("mine"));
    options.overwrite = true;
    QCOMPARE(ZeCompress::extractDir(archive, dest, options, &error).size(), 2);
    QCOMPARE(PlovitTest::readFile(dest + "/b.txt"), QByteArray("theirs"));

    // Two entries of one name are the call's own: the second replaces the
    // first, in a new directory and in one that was there.
    ZipBuilder twice;
    twice.addEntry("new/x.txt", "first");
    twice.addEntry("new/x.txt", "second");
    twice.addEntry("x.txt", "first");
    twice.addEntry("x.txt", "second");
    QVERIFY(PlovitTest::writeFile(archive, twice.build()));
    options.overwrite = false;
    for (int threads : {1, 4}) {
        options.threads = threads;
        const QString into = tmp.filePath(QStringLiteral("twice%1").arg(threads));
        // The destination exists and new does not, which gives the two cases: x.txt goes into a
        // directory that was there, new/x.txt into one the call makes.
        QVERIFY(QDir().mkpath(into));
        QCOMPARE(ZeCompress::extractDir(archive, into, options, &error).size(), 4);
        QCOMPARE(PlovitTest::readFile(into + "/new/x.txt"), QByteArray("second"));
        QCOMPARE(PlovitTest::readFile(into + "/x.txt"), QByteArray("second"));
        QCOMPARE(snapshot(into).size(), 3);
    }
}

void TestExtractSafety::compressKeepsExistingArchive_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("archive not writable") << "read-only";
    QTest::newRow("source missing") << "missing";
    QTest::newRow("directory missing") << "no dir";
    QTest::newRow("archive path is a directory") << "is a dir";
}

// Root may write any file, so the read-only case runs as user 65534, who
// then owns the tree as its unprivileged owner would: this binary again, with
// the arguments that make it run the one call.
void TestExtractSafety::compressKeepsExistingArchive() {
    QFETCH(QString, how);
    const bool asNobody = how == "read-only" && geteuid() == 0;
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"a.txt", "alpha"}, {"src/b.txt", "beta"}}));
    const QString archive = tmp.filePath(how == "is a dir" ? "src" : "old.zip");
    if (how != "is a dir")
        QVERIFY(ZeCompress::compressFile(archive, tmp.filePath("a.txt")));
    if (how == "read-only")
        QVERIFY(QFile::setPermissions(archive, QFile::ReadOwner));
    if (asNobody) {
        // Comes after all files are made and before the snapshot. The temporary directory is open
        // to its owner alone, so the other user could not even enter it otherwise.
        const Peers::Result owned = Peers::run("chown", {"-R", "65534:65534", tmp.path()});
        QVERIFY2(owned.ok(), owned.err.constData());
    }
    const QStringList before = snapshot(tmp.path());

    bool ok = true;
    if (asNobody) {
        const Peers::Result run =
            Peers::run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   QCoreApplication::applicationFilePath(), kCompressFileArgument,
                                   archive, tmp.filePath("a.txt")});
        // 1 is what main() below returns when compressFile fails. A launcher that fails may use
        // the same status but would print a message, so the empty error output is checked too.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        ok = false;
    } else if (how == "read-only" || how == "is a dir")
        ok = ZeCompress::compressFile(archive, tmp.filePath("a.txt"));
    else if (how == "missing")
        ok = ZeCompress::compressFiles(archive, {tmp.filePath("a.txt"), tmp.filePath("nope")});
    else
        ok = ZeCompress::compressDir(archive, tmp.filePath("nodir"), true);
    QVERIFY(!ok);
    QCOMPARE(snapshot(tmp.path()), before);
    // The same user writes a new archive there: the read-only one stood in the way.
    if (asNobody) {
        // The same user, program and directory with just the archive path changed. Success here
        // shows that the failure above came from the read-only file and not from the way the call
        // is run.
        const Peers::Result run =
            Peers::run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   QCoreApplication::applicationFilePath(), kCompressFileArgument,
                                   tmp.filePath("new.zip"), tmp.filePath("a.txt")});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(ZeCompress::getFileList(tmp.filePath("new.zip")), QStringList{"a.txt"});
    }

    // A call that succeeds replaces the archive and leaves nothing beside it.
    if (how == "missing" || how == "no dir") {
        QVERIFY(ZeCompress::compressDir(archive, tmp.filePath("src"), true));
        QCOMPARE(ZeCompress::getFileList(archive), QStringList{"b.txt"});
        // Just the source file and the archive; src is a directory and not listed. Hidden entries
        // are included so that a leftover temporary with a leading dot would show.
        QCOMPARE(QDir(tmp.path()).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{"a.txt", "old.zip"}));
    }
}

// "--compress-file ARCHIVE SOURCE": the one call, run by another user; the
// exit status tells whether it succeeded.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Four arguments are the program, the flag, the archive and the source. This has to be decided
    // before qExec, which would treat the flag as an option of its own; any other command line
    // goes to the test runner.
    if (argc == 4 && strcmp(argv[1], kCompressFileArgument) == 0)
        return ZeCompress::compressFile(QString::fromLocal8Bit(argv[2]),
                                        QString::fromLocal8Bit(argv[3]))
                   ? 0
                   : 1;
    TestExtractSafety test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_extract_safety.moc"
