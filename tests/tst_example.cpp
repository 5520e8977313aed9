// The plovit command-line tool: what it writes must satisfy the peer tools,
// and what they write it must extract exactly.

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_info.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// The path is fixed by the build through a macro. Without it the result is empty, which
// initTestCase turns into a failure.
QString toolPath() {
#ifdef PLOVIT_TOOL_PATH
    return QStringLiteral(PLOVIT_TOOL_PATH);
#else
    return QString();
#endif
}

// Runs the tool through the same helper as the peers, so exit codes and output can be compared
// directly. Tests that pass relative paths give the directory in workDir.
Peers::Result tool(const QStringList &args, const QString &workDir = QString()) {
    return Peers::run(toolPath(), args, workDir);
}

// The message for a failed check: the exit code on its own line, then standard output and standard
// error.
QByteArray describe(const Peers::Result &result) {
    return "exit " + QByteArray::number(result.exitCode) + "\n" + result.out + result.err;
}

// Every file and directory below root, relative, directories with a trailing
// "/", sorted; hidden ones included.
QStringList listing(const QString &root) {
    QStringList items;
    // Without the flag for following links, the iterator lists a link to a directory but does not
    // descend into it. System brings in links whose target does not exist.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        // isDir() follows links, so a link to a directory gets the trailing "/" too.
        items.append(base.relativeFilePath(path) + (it.fileInfo().isDir() ? "/" : ""));
    }
    // The iterator promises no order, and callers compare whole lists. A root that does not exist
    // gives an empty list.
    items.sort();
    return items;
}

// One of each kind that matters: compressible text, noise, an empty directory, an empty file and a
// hidden file. Names ending in "/" stand for directories, and the numbers differ so that the
// larger files do too.
bool makeSampleTree(const QString &root) {
    return Peers::makeTree(root, {{"a.txt", PlovitTest::textBytes(5000, 11)},
                                  {"sub/b.bin", PlovitTest::randomBytes(150000, 12)},
                                  {"sub/deeper/c.txt", PlovitTest::textBytes(200000, 13)},
                                  {"sub/empty/", ""},
                                  {"zero.txt", ""},
                                  {".hidden", "hidden"}});
}

// What a tree holds: each directory, each file with its bytes, and for an
// archive its entries' names and CRCs in order, so that archives by two
// tools compare by what they hold.
QStringList treeState(const QString &root) {
    QStringList state;
    for (const QString &item : listing(root)) {
        const QString path = root + "/" + item;
        if (item.endsWith('/')) {
            state.append(item);
        } else if (item.endsWith(".zip")) {
            Plovit archive(path);
            QStringList entries;
            // An archive that cannot be opened is still listed, with nothing between its brackets,
            // so it differs from a readable one with entries.
            if (archive.open(Plovit::mdUnzip)) {
                PlovitFileInfo info;
                for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
                    archive.getCurrentFileInfo(&info);
                    // An entry reads like "a.txt 0012abcd 8": name, CRC padded to eight hex
                    // digits, method. infoZipParity cuts the method off by its place just before a
                    // comma or the closing bracket, so keep it last.
                    entries.append(QStringLiteral("%1 %2 %3")
                                       .arg(info.name)
                                       .arg(info.crc, 8, 16, QLatin1Char('0'))
                                       .arg(info.method));
                }
            }
            state.append(item + " [" + entries.join(", ") + "]");
        } else {
            // Hex keeps binary contents comparable as text. infoZipParity looks for the " = "
            // after the name when it drops ignored files, so both must change together.
            state.append(item + " = " + QString::fromLatin1(PlovitTest::readFile(path).toHex()));
        }
    }
    return state;
}

// The same start for both tools: a small tree, an archive of part of it made
// by Info-ZIP, a file in the way of extraction, names that clash under -j, a
// damaged archive and an encrypted one.
bool makeParityTree(const QString &root) {
    return Peers::makeTree(root, {{"a.txt", PlovitTest::textBytes(5000, 21)},
                                  {".hidden", "hidden"},
                                  {"sub/b.txt", PlovitTest::textBytes(3000, 22)},
                                  {"empty/", ""},
                                  {"dup/x/s.txt", "one"},
                                  {"dup/y/s.txt", "two"}}) &&
           Peers::zip(root, {"-q", "-r", "old.zip", "a.txt", "sub"}).ok() &&
           Peers::zip(root, {"-q", "-P", "right", "enc.zip", "a.txt"}).ok() &&
           Peers::makeTree(root, {{"dest/a.txt", "mine"}});
}

// Adds damaged.zip with a sound entry and a bad one. The same CRC bit is flipped in both headers,
// so they agree with each other and the fault shows only once the data are unpacked and summed.
bool addDamagedArchive(const QString &root) {
    ZipBuilder builder;
    builder.addEntry("good.txt", PlovitTest::textBytes(800, 23), 8);
    ZipBuilder::Entry &bad = builder.addEntry("bad.txt", PlovitTest::textBytes(900, 24), 8);
    bad.local.crc ^= 1;
    bad.central.crc ^= 1;
    return PlovitTest::writeFile(root + "/damaged.zip", builder.build());
}

} // namespace

// Drives the built tool as a separate process and judges it by exit code, output and files. Qt
// Test runs initTestCase first and feeds each test the rows of the function with its name plus
// _data. Tests that write files make their own temporary directory, so none depends on what
// another left.
class TestExample : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase();
    void zipPassesPeers_data();
    void zipPassesPeers();
    void unzipInfoZipArchive_data();
    void unzipInfoZipArchive();
    void listAndTest();
    void damagedArchive();
    void unzipRefusesHostileNames();
    void unzipHostileTrees_data();
    void unzipHostileTrees();
    void usageErrors_data();
    void usageErrors();
    void infoZipParity_data();
    void infoZipParity();
    void zipUpdatesInPlace();
    void zipSameBytesForThreadCounts_data();
    void zipSameBytesForThreadCounts();
    void unzipAsksOnTerminal_data();
    void unzipAsksOnTerminal();
    void helpListsEveryOption();
};

// The tool is built with the tests wherever they are (or the suite leaves
// this test out): a missing tool is a failure, never a pass.
void TestExample::initTestCase() {
    QVERIFY2(!toolPath().isEmpty() && QFileInfo(toolPath()).isExecutable(),
             "the example tool is not built");
}

void TestExample::zipPassesPeers_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << QByteArray();
    QTest::newRow("encrypted") << QByteArray("s3cret");
}

// Archives a tree and a single file, then has the peers check the result and Python read back
// names, contents and flags.
void TestExample::zipPassesPeers() {
    QFETCH(QByteArray, password);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("tree");
    QVERIFY(makeSampleTree(source));
    QVERIFY(Peers::makeTree(tmp.path(), {{"single.txt", "one file"}}));
    QStringList args;
    // The password goes in front of the command word here, while other tests put options after it;
    // the tool has to take both.
    if (!password.isEmpty())
        args << "--password" << QString::fromLatin1(password);
    const QString archive = tmp.filePath("out.zip");
    // Run inside the temporary directory, so the relative arguments become the entry names.
    const Peers::Result zipped =
        tool(args + QStringList{"zip", archive, "tree", "single.txt"}, tmp.path());
    QVERIFY2(zipped.ok(), describe(zipped).constData());

    QString log;
    QVERIFY2(Peers::unzipTest(archive, password, &log), qPrintable(log));
    QVERIFY2(Peers::pythonTest(archive, password, &log), qPrintable(log));
    QVERIFY2(Peers::sevenZipTest(archive, password, &log), qPrintable(log));
    // bsdtar checks the archive without a password only; its helper takes none.
    if (password.isEmpty())
        QVERIFY2(Peers::bsdtarTest(archive, &log), qPrintable(log));

    // A directory argument recurses with its own name in front, folders included.
    const QJsonArray entries = Peers::pythonList(archive, password);
    QStringList names;
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value("filename").toString();
        names.append(name);
        // Directories have no contents to compare, but their names were already added to the list
        // above.
        if (name.endsWith('/'))
            continue;
        // Entry names are relative to the temporary directory, so a name leads straight back to
        // its source file.
        const QString path = tmp.filePath(name);
        QCOMPARE(QByteArray::fromHex(entry.value("data_hex").toString().toLatin1()),
                 PlovitTest::readFile(path));
        // Bit 0 of the flags marks an encrypted entry; it must be set on files exactly when a
        // password was given.
        QCOMPARE(entry.value("flag_bits").toInt() & 1, password.isEmpty() ? 0 : 1);
    }
    // The listing is relative to the tree and leaves out the tree itself. So sub/b.bin becomes
    // tree/sub/b.bin, and "tree/" and the single file are added by hand.
    QStringList expected = listing(source);
    for (QString &item : expected)
        item.prepend("tree/");
    expected << "tree/"
             << "single.txt";
    // Both lists are sorted because the order of entries is not what is tested here.
    expected.sort();
    names.sort();
    QCOMPARE(names, expected);
}

void TestExample::unzipInfoZipArchive_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << QByteArray();
    QTest::newRow("encrypted") << QByteArray("pa55");
}

// The reverse direction: Info-ZIP writes the sample tree, the tool extracts it, and the two trees
// must match.
void TestExample::unzipInfoZipArchive() {
    QFETCH(QByteArray, password);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("tree");
    QVERIFY(makeSampleTree(source));
    const QString archive = tmp.filePath("in.zip");
    QStringList zipArgs{"-r", "-q"};
    if (!password.isEmpty())
        zipArgs << "-P" << QString::fromLatin1(password);
    // Zipping "." from inside the source leaves the tree's own name out of the entries, so the
    // destination can be compared with the source directly.
    const Peers::Result zipped = Peers::zip(source, zipArgs + QStringList{archive, "."});
    QVERIFY2(zipped.ok(), describe(zipped).constData());

    QStringList args;
    if (!password.isEmpty())
        args << "--password" << QString::fromLatin1(password);
    const QString dest = tmp.filePath("dest");
    const Peers::Result unzipped = tool(args + QStringList{"unzip", archive, dest});
    QVERIFY2(unzipped.ok(), describe(unzipped).constData());
    // diff exits with 0 only when both trees hold the same names and the same bytes.
    const Peers::Result diff = Peers::run("diff", {"-r", source, dest});
    QVERIFY2(diff.ok(), describe(diff).constData());
    QCOMPARE(listing(dest), listing(source));

    if (!password.isEmpty()) {
        // Without the password the entries cannot be read, and nothing stays.
        const QString denied = tmp.filePath("denied");
        const Peers::Result refused = tool({"unzip", archive, denied});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains("--password"), refused.err.constData());
        // Directories may remain, as they need no password; an item without a trailing "/" would
        // be a file and fails.
        for (const QString &item : listing(denied))
            QVERIFY2(item.endsWith('/'), qPrintable(item));
    }
}

// Takes the sizes, CRCs and names from Python's reading of the archive and looks for a matching
// line in what the tool prints.
void TestExample::listAndTest() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("tree");
    QVERIFY(makeSampleTree(source));
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(Peers::zip(source, {"-r", "-q", archive, "."}).ok());

    const Peers::Result listed = tool({"list", archive});
    QVERIFY2(listed.ok(), describe(listed).constData());
    const QString text = QString::fromLocal8Bit(listed.out);
    const QJsonArray entries = Peers::pythonList(archive);
    QVERIFY(!entries.isEmpty());
    for (const QJsonValue &value : entries) {
        // The CRC goes through a variant because it can reach 4294967295, more than an int holds.
        // The name is escaped, so that the dot of .hidden matches a dot, and is filled in last, so
        // that a percent sign in it would not be taken for a placeholder.
        const QJsonObject entry = value.toObject();
        // length, method, size, ratio, date, time, CRC and name on one line
        const QString line =
            QStringLiteral("^\\s*%1\\s+(Stored|Defl:[NXFS])\\s+%2\\s+\\d+%\\s+\\d{4}-\\d\\d-\\d\\d "
                           "\\d\\d:\\d\\d\\s+%3\\s+%4$")
                .arg(entry.value("file_size").toInt())
                .arg(entry.value("compress_size").toInt())
                .arg(entry.value("crc").toVariant().toULongLong(), 8, 16, QLatin1Char('0'))
                .arg(QRegularExpression::escape(entry.value("filename").toString()));
        // With the multiline option, ^ and $ match at line ends within the output; without it the
        // pattern would have to match the whole text.
        QVERIFY2(
            QRegularExpression(line, QRegularExpression::MultilineOption).match(text).hasMatch(),
            qPrintable(line + "\n" + text));
    }
    QVERIFY(text.contains(QStringLiteral("%1 entries").arg(entries.size())));

    const Peers::Result tested = tool({"test", archive});
    QVERIFY2(tested.ok(), describe(tested).constData());
    QVERIFY(tested.out.contains("no errors"));
}

// Checks what the tool reports and what it leaves behind for an archive with one bad entry out of
// two, and for a file that is no archive.
void TestExample::damagedArchive() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("good.txt", "fine", 8);
    ZipBuilder::Entry &bad = builder.addEntry("bad.txt", PlovitTest::textBytes(4000, 14), 8);
    // Flipping one CRC bit in both headers keeps them consistent, so the error reported is the CRC
    // mismatch and not a disagreement between headers.
    bad.local.crc ^= 0x10;
    bad.central.crc ^= 0x10;
    const QString archive = tmp.filePath("damaged.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    const Peers::Result tested = tool({"test", archive});
    QCOMPARE(tested.exitCode, 1);
    QVERIFY2(tested.err.contains("damaged data in entry \"bad.txt\" (CRC mismatch)"),
             tested.err.constData());
    // The sound entry is still counted: one bad entry does not end the test run early.
    QVERIFY2(tested.err.contains("1 of 2 entries failed"), tested.err.constData());

    // A failed extraction takes back what it wrote.
    const QString dest = tmp.filePath("dest");
    const Peers::Result unzipped = tool({"unzip", archive, dest});
    QCOMPARE(unzipped.exitCode, 1);
    // Holds whether the destination is absent or empty. The good entry comes first in the archive,
    // and it must not remain either.
    QCOMPARE(listing(dest), QStringList());

    QVERIFY(PlovitTest::writeFile(tmp.filePath("junk.zip"), "no archive"));
    const Peers::Result junk = tool({"list", tmp.filePath("junk.zip")});
    QCOMPARE(junk.exitCode, 1);
    QVERIFY2(junk.err.contains("not a ZIP archive"), junk.err.constData());
}

// Uses a name that climbs out of the destination when backslashes count as separators:
// a\..\..\evil.txt would land one level above dest.
void TestExample::unzipRefusesHostileNames() {
    QTemporaryDir sandbox;
    const QString archive = sandbox.filePath("hostile.zip");
    // Python writes the archive because its zipfile module accepts such a name as given. The
    // script's lines start at the left margin because indentation has meaning in Python.
    const Peers::Result made = Peers::python(QStringLiteral(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    archive.writestr('ok.txt', b'fine')
    archive.writestr('a\\..\\..\\evil.txt', b'payload')
)PY"),
                                             {archive});
    QVERIFY2(made.ok(), describe(made).constData());
    QVERIFY(QDir().mkpath(sandbox.filePath("dest")));

    const Peers::Result unzipped = tool({"unzip", archive, sandbox.filePath("dest")});
    QCOMPARE(unzipped.exitCode, 1);
    QVERIFY2(unzipped.err.contains("refusing entry"), unzipped.err.constData());
    // Names are checked before anything is written.
    QCOMPARE(listing(sandbox.path()), (QStringList{"dest/", "hostile.zip"}));
}

void TestExample::unzipHostileTrees_data() {
    // The value selects the preparation in the test: a file in the way, a link in place of a
    // directory, or a link entry that leads outside. Empty means an empty destination.
    QTest::addColumn<QString>("tree");      // what stands in dest before
    QTest::addColumn<QStringList>("flags"); // before "unzip"
    QTest::addColumn<QString>("message");   // on standard error; empty: success
    // The @ stands for the destination, whose path is known only at run time; the test fills it
    // in.
    QTest::newRow("existing file")
        << "file" << QStringList()
        << "refusing to overwrite @/a.txt (give -o to overwrite, or -n to skip existing files)";
    QTest::newRow("existing file, -o") << "file" << QStringList{"-o"} << "";
    // Given with -o to show that leave to overwrite files is not leave to write through a
    // directory link.
    QTest::newRow("directory link")
        << "dirlink" << QStringList{"-o"} << "its path meets the symbolic link sub";
    QTest::newRow("link entry outside") << "outside" << QStringList() << "refusing link \"bad\"";
    QTest::newRow("clean") << "" << QStringList() << "";
}

// The source tree holds a.txt, sub/b.txt and a link l -> sub/b.txt; zip -y
// keeps the link as a link entry.
void TestExample::unzipHostileTrees() {
    QFETCH(QString, tree);
    QFETCH(QStringList, flags);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    QVERIFY(Peers::makeTree(source, {{"a.txt", "from the archive"}, {"sub/b.txt", "beta"}}));
    // The target is relative to the link's own directory, so the link still works wherever the
    // tree is extracted.
    QVERIFY(QFile::link("sub/b.txt", source + "/l"));
    // From dest, ../../x climbs past the temporary directory, so this link entry leads outside the
    // destination.
    if (tree == "outside")
        QVERIFY(QFile::link("../../x", source + "/bad"));
    const QString archive = tmp.filePath("in.zip");
    const Peers::Result zipped = Peers::zip(source, {"-q", "-r", "-y", archive, "."});
    QVERIFY2(zipped.ok(), describe(zipped).constData());
    const QString dest = tmp.filePath("dest");
    QVERIFY(QDir().mkpath(dest));
    if (tree == "file")
        QVERIFY(Peers::makeTree(dest, {{"a.txt", "mine"}}));
    if (tree == "dirlink") {
        // The target must exist for the link to count as a directory. If the tool followed it,
        // sub/b.txt would be written into elsewhere.
        QVERIFY(QDir().mkpath(tmp.filePath("elsewhere")));
        QVERIFY(QFile::link("../elsewhere", dest + "/sub"));
    }
    // Taken over the whole temporary directory, so that files landing outside dest are noticed as
    // well.
    const QStringList before = listing(tmp.path());

    const Peers::Result unzipped = tool(flags + QStringList{"unzip", archive, dest});
    if (!message.isEmpty()) {
        QCOMPARE(unzipped.exitCode, 1);
        message.replace("@", dest);
        QVERIFY2(QString::fromLocal8Bit(unzipped.err).contains(message),
                 describe(unzipped).constData());
        // A refusal must leave the names unchanged: no entry is extracted, not even those that
        // would have been allowed.
        QCOMPARE(listing(tmp.path()), before);
        if (tree == "file")
            QCOMPARE(PlovitTest::readFile(dest + "/a.txt"), QByteArray("mine"));
        return;
    }
    QVERIFY2(unzipped.ok(), describe(unzipped).constData());
    QCOMPARE(PlovitTest::readFile(dest + "/a.txt"), QByteArray("from the archive"));
    // symLinkTarget() gives an absolute path even for a relative link, so it is compared with the
    // absolute path of b.txt.
    QCOMPARE(QFileInfo(dest + "/l").symLinkTarget(),
             QFileInfo(dest + "/sub/b.txt").absoluteFilePath());
    QVERIFY(QFileInfo(dest + "/l").isSymLink());
    // Reading through the link gives the text of sub/b.txt, so the link was restored as a working
    // one.
    QCOMPARE(PlovitTest::readFile(dest + "/l"), QByteArray("beta"));
}

// Exit code 2 stands for a command line the tool cannot accept, 1 for a proper command that fails
// while running, such as one naming a path that does not exist.
void TestExample::usageErrors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("nothing") << QStringList() << 2;
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2;
    QTest::newRow("unknown option") << QStringList{"--fast", "list", "x.zip"} << 2;
    QTest::newRow("zip without paths") << QStringList{"zip", "x.zip"} << 2;
    QTest::newRow("zip of a missing path") << QStringList{"zip", "x.zip", "missing"} << 1;
    QTest::newRow("missing archive") << QStringList{"test", "missing.zip"} << 1;
    // -o belongs to unzip, so zip rejects it instead of ignoring it.
    QTest::newRow("-o for zip") << QStringList{"-o", "zip", "x.zip", "."} << 2;
    // A thread count is a positive integer, for both commands and both spellings.
    QTest::newRow("zip --threads 0") << QStringList{"zip", "--threads", "0", "x.zip", "."} << 2;
    QTest::newRow("zip --threads=-2") << QStringList{"zip", "--threads=-2", "x.zip", "."} << 2;
    QTest::newRow("zip --threads=") << QStringList{"zip", "--threads=", "x.zip", "."} << 2;
    // x.zip does not exist, which alone would give 1 as for the test command above. The 2 expected
    // here means that the count is checked before the archive is opened.
    QTest::newRow("unzip -j abc") << QStringList{"unzip", "-j", "abc", "x.zip"} << 2;
    // The whole value must be a number: 4x is not read as 4.
    QTest::newRow("unzip -j4x") << QStringList{"unzip", "-j4x", "x.zip"} << 2;
    // A plus sign is refused too, though many integer parsers would take +3 as 3.
    QTest::newRow("unzip --threads +3") << QStringList{"unzip", "--threads", "+3", "x.zip"} << 2;
}

void TestExample::usageErrors() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QTemporaryDir tmp;
    // Starts in an empty directory, so the relative names of the rows lead nowhere else and any
    // file left behind is seen below.
    const Peers::Result result = tool(args, tmp.path());
    QCOMPARE(result.exitCode, exitCode);
    // Errors go to standard error with the program's name in front.
    QVERIFY2(result.err.startsWith("plovit: "), result.err.constData());
    QCOMPARE(listing(tmp.path()), QStringList()); // a failed zip leaves no archive
}

// zip --threads 1 and --threads 4 write the same bytes, for a new archive and
// for an update, whose replaced entry keeps its place among the kept ones.
void TestExample::zipSameBytesForThreadCounts_data() {
    QTest::addColumn<bool>("update");
    QTest::newRow("new archive") << false;
    QTest::newRow("update") << true;
}

// Builds the archive once with one thread and once with four, and compares the bytes. The files
// range from empty to just over 2 MiB, both text and noise.
void TestExample::zipSameBytesForThreadCounts() {
    QFETCH(bool, update);
    QTemporaryDir tmp;
    const int mib = 1024 * 1024;
    QVERIFY(Peers::makeTree(tmp.path(),
                            {{"tree/empty.txt", ""},
                             {"tree/tiny.txt", "abc"},
                             {"tree/large.txt", PlovitTest::textBytes(2 * mib + 4321, 41)},
                             {"tree/noise.bin", PlovitTest::randomBytes(200000, 42)},
                             {"tree/large-noise.bin", PlovitTest::randomBytes(2 * mib + 1234, 43)},
                             {"tree/hollow/", ""},
                             {"keep1.txt", PlovitTest::textBytes(3000, 44)},
                             {"keep2.txt", PlovitTest::textBytes(3000, 45)}}));
    // The old archive holds tree/tiny.txt between two entries that are kept. The update then has
    // one entry to replace in the middle, where a change of order would show.
    if (update) {
        const Peers::Result old =
            tool({"zip", "-q", "old.zip", "keep1.txt", "tree/tiny.txt", "keep2.txt"}, tmp.path());
        QVERIFY2(old.ok(), describe(old).constData());
    }
    QByteArray first;
    for (const char *threads : {"1", "4"}) {
        const QString archive = QStringLiteral("t%1.zip").arg(threads);
        // The two runs start from their own copies of the same archive, so the second does not
        // update the first one's result.
        if (update)
            QVERIFY(QFile::copy(tmp.filePath("old.zip"), tmp.filePath(archive)));
        const Peers::Result zipped =
            tool({"zip", "--threads", threads, archive, "tree"}, tmp.path());
        QVERIFY2(zipped.ok(), describe(zipped).constData());
        // The tree gives 7 entries: five files, tree/ and tree/hollow/. In the update tiny.txt is
        // replaced and the other 6 are added, which with the two kept entries makes 9.
        QVERIFY2(zipped.out.contains(update ? "9 entries (6 added, 1 replaced)"
                                            : "7 entries (7 added, 0 replaced)"),
                 zipped.out.constData());
        const QByteArray bytes = PlovitTest::readFile(tmp.filePath(archive));
        // The first run sets the reference and so passes the comparison with itself; the second
        // run is the real check.
        if (first.isEmpty())
            first = bytes;
        QVERIFY2(bytes == first, threads);
    }
    const QString archive = tmp.filePath("t1.zip");
    QString log;
    QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
    const QStringList names = ZeCompress::getFileList(archive);
    // tree/tiny.txt must still be second, between the kept entries, and not moved to the end with
    // the new ones.
    if (update)
        QCOMPARE(names.mid(0, 3), (QStringList{"keep1.txt", "tree/tiny.txt", "keep2.txt"}));
    QCOMPARE(names.size(), update ? 9 : 7);
    // Equal bytes alone could be equally wrong, so Python also reads the contents back and
    // compares them with the files.
    for (const QJsonValue &value : Peers::pythonList(archive)) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value("filename").toString();
        if (!name.endsWith('/'))
            QCOMPARE(QByteArray::fromHex(entry.value("data_hex").toString().toLatin1()),
                     PlovitTest::readFile(tmp.filePath(name)));
    }
}

// Each row runs Info-ZIP's command and the tool's on two copies of one tree
// and compares exit codes and what changed. "same": both trees end alike
// (less the paths in "ignore", which only Info-ZIP leaves: directories it
// makes before failing, files it keeps after a bad CRC); "unchanged": the tool
// deliberately changes nothing where Info-ZIP does part of the job.
void TestExample::infoZipParity_data() {
    QTest::addColumn<QStringList>("infoZip"); // program, then its arguments
    QTest::addColumn<QStringList>("plovit");
    QTest::addColumn<int>("infoZipExit");
    QTest::addColumn<int>("plovitExit");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("ignore");
    QTest::addColumn<QString>("words"); // in the tool's output; empty: none printed
    const QStringList none;
    QTest::newRow("zip -r, new archive")
        << QStringList{"zip", "-q", "-r", "new.zip", "a.txt", ".hidden", "sub", "empty"}
        << QStringList{"zip", "-q", "-r", "new.zip", "a.txt", ".hidden", "sub", "empty"} << 0 << 0
        << "same" << none << "";
    QTest::newRow("zip adds and replaces")
        << QStringList{"zip", "-q", "old.zip", ".hidden", "sub/b.txt"}
        << QStringList{"zip", "-q", "old.zip", ".hidden", "sub/b.txt"} << 0 << 0 << "same" << none
        << "";
    QTest::newRow("zip -0 stores")
        << QStringList{"zip", "-q", "-0", "st.zip", "a.txt"}
        << QStringList{"zip", "-q", "-0", "st.zip", "a.txt"} << 0 << 0 << "same" << none << "";
    // The exit codes differ by design of the table: Info-ZIP's 16 against the tool's plain 1. What
    // has to agree is the state of the trees.
    QTest::newRow("zip -j, clashing names")
        << QStringList{"zip", "-q", "-j", "dup.zip", "dup/x/s.txt", "dup/y/s.txt"}
        << QStringList{"zip", "-q", "-j", "dup.zip", "dup/x/s.txt", "dup/y/s.txt"} << 16 << 1
        << "same" << none << "duplicate entry name \"s.txt\"";
    QTest::newRow("zip, missing path")
        << QStringList{"zip", "-q", "old.zip", "missing.txt"}
        << QStringList{"zip", "-q", "old.zip", "missing.txt"} << 12 << 1 << "same" << none
        << "missing.txt: no such file or directory";
    // dest/a.txt already holds "mine", so this row shows that -o replaces it; the -n row uses the
    // same tree to show that it stays.
    QTest::newRow("unzip -o") << QStringList{"unzip", "-q", "-o", "old.zip", "-d", "dest"}
                              << QStringList{"unzip", "-q", "-o", "old.zip", "-d", "dest"} << 0 << 0
                              << "same" << none << "";
    // Info-ZIP's -j junks paths; ours sets the thread count, which changes nothing written.
    for (const char *threads : {"1", "3"})
        QTest::newRow(qPrintable(QStringLiteral("unzip -j %1").arg(threads)))
            << QStringList{"unzip", "-q", "-o", "old.zip", "-d", "dest"}
            << QStringList{"unzip", "-q", "-o", "-j", threads, "old.zip", "-d", "dest"} << 0 << 0
            << "same" << none << "";
    QTest::newRow("unzip -n") << QStringList{"unzip", "-q", "-n", "old.zip", "-d", "dest"}
                              << QStringList{"unzip", "-q", "-n", "old.zip", "-d", "dest"} << 0 << 0
                              << "same" << none << "";
    QTest::newRow("unzip NAMES") << QStringList{"unzip", "-q", "old.zip", "sub/b.txt", "-d", "out"}
                                 << QStringList{"unzip", "-q", "old.zip", "sub/b.txt", "-d", "out"}
                                 << 0 << 0 << "same" << none << "";
    // No shell is involved, so the tools receive the pattern itself. The star also matches across
    // "/", hence both sub/ and sub/b.txt are meant.
    QTest::newRow("unzip wildcard") << QStringList{"unzip", "-q", "old.zip", "s*", "-d", "out"}
                                    << QStringList{"unzip", "-q", "old.zip", "s*", "-d", "out"} << 0
                                    << 0 << "same" << none << "";
    QTest::newRow("unzip, no match")
        << QStringList{"unzip", "-q", "old.zip", "nothing", "-d", "out"}
        << QStringList{"unzip", "-q", "old.zip", "nothing", "-d", "out"} << 11 << 1 << "same"
        << QStringList{"out/"} << "no entry matches nothing";
    // The archive holds a.txt, which stands in dest, and sub/b.txt, which does not. Info-ZIP skips
    // the first and extracts the second; the tool refuses the whole job.
    QTest::newRow("unzip, file in the way, no terminal")
        << QStringList{"unzip", "-q", "old.zip", "-d", "dest"}
        << QStringList{"unzip", "-q", "old.zip", "-d", "dest"} << 1 << 1 << "unchanged" << none
        << "refusing to overwrite";
    QTest::newRow("unzip, damaged entry")
        << QStringList{"unzip", "-q", "damaged.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "damaged.zip", "-d", "out"} << 2 << 1 << "unchanged" << none
        << "damaged data in entry \"bad.txt\" (CRC mismatch)";
    // With --keep-going the tool keeps the sound entry as Info-ZIP does, but not the bad one, so
    // the peer's out/bad.txt is left out of the comparison.
    QTest::newRow("unzip --keep-going, damaged entry")
        << QStringList{"unzip", "-q", "damaged.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "--keep-going", "damaged.zip", "-d", "out"} << 2 << 1
        << "same" << QStringList{"out/bad.txt"} << "damaged data in entry \"bad.txt\"";
    QTest::newRow("unzip -P, wrong password")
        << QStringList{"unzip", "-q", "-P", "wrong", "enc.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "-P", "wrong", "enc.zip", "-d", "out"} << 82 << 1 << "same"
        << QStringList{"out/"} << "wrong password";
    QTest::newRow("unzip -P, right password")
        << QStringList{"unzip", "-q", "-P", "right", "enc.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "-P", "right", "enc.zip", "-d", "out"} << 0 << 0 << "same"
        << none << "";
    // Run without -q because the listing itself is what the row looks for.
    QTest::newRow("unzip -l") << QStringList{"unzip", "-l", "old.zip"}
                              << QStringList{"unzip", "-l", "old.zip"} << 0 << 0 << "same" << none
                              << "sub/b.txt";
    // -l without a command word lists as well. The three entries are a.txt, sub/ and sub/b.txt.
    QTest::newRow("-l alone") << QStringList{"unzip", "-l", "old.zip"}
                              << QStringList{"-l", "old.zip"} << 0 << 0 << "same" << none
                              << "3 entries";
    QTest::newRow("unzip -t, damaged")
        << QStringList{"unzip", "-t", "damaged.zip"} << QStringList{"unzip", "-t", "damaged.zip"}
        << 2 << 1 << "same" << none << "1 of 2 entries failed";
    QTest::newRow("-t, sound") << QStringList{"unzip", "-tq", "old.zip"}
                               << QStringList{"-t", "old.zip"} << 0 << 0 << "same" << none
                               << "no errors";
}

// Runs both commands from identical trees, checks exit codes and words first, and then compares
// the trees as treeState describes them.
void TestExample::infoZipParity() {
    QFETCH(QStringList, infoZip);
    QFETCH(QStringList, plovit);
    QFETCH(int, infoZipExit);
    QFETCH(int, plovitExit);
    QFETCH(QString, outcome);
    QFETCH(QStringList, ignore);
    QFETCH(QString, words);
    QTemporaryDir tmp;
    const QString theirs = tmp.filePath("infozip");
    const QString ours = tmp.filePath("plovit");
    QVERIFY(makeParityTree(theirs) && addDamagedArchive(theirs));
    // A copy with -a keeps modes and times, so both tools start from the same files, archives
    // included.
    QVERIFY(Peers::run("cp", {"-a", theirs, ours}).ok());
    // Taken from one tree but valid for both, as neither command has run yet.
    const QStringList before = treeState(ours);

    // Takes the program's name off the list, leaving its arguments for the call below.
    const QString program = infoZip.takeFirst();
    const Peers::Result peer = Peers::run(program, infoZip, theirs);
    QCOMPARE(peer.exitCode, infoZipExit);
    const Peers::Result result = tool(plovit, ours);
    QVERIFY2(result.exitCode == plovitExit, describe(result).constData());
    const QString printed = QString::fromLocal8Bit(result.out + result.err);
    // Silence is demanded only of commands given -q; a row without it and without words would
    // accept whatever is printed.
    if (words.isEmpty())
        QVERIFY2(printed.isEmpty() || !plovit.contains("-q"), describe(result).constData());
    else
        QVERIFY2(printed.contains(words), describe(result).constData());

    QStringList theirState = treeState(theirs);
    // Drops ignored paths from Info-ZIP's side. A directory's item equals the path, while a file's
    // continues with " = " and its contents, so out/bad.txt is found without knowing its bytes.
    for (const QString &path : std::as_const(ignore)) {
        theirState.erase(std::remove_if(theirState.begin(), theirState.end(),
                                        [&](const QString &item) {
                                            return item == path || item.startsWith(path + " = ");
                                        }),
                         theirState.end());
    }
    if (outcome == "same") {
        // Info-ZIP chooses per file between storing and deflating; compare the method only
        // where it was asked for.
        if (!plovit.contains("-0")) {
            // Matches the method alone: in "a.txt 0012abcd 8, ..." it removes " 8" before the
            // comma. The CRC is followed by a space and so is not touched.
            const QRegularExpression method(QStringLiteral(" (0|8)(?=[,\\]])"));
            QStringList a = theirState;
            QStringList b = treeState(ours);
            for (QString &item : a)
                item.remove(method);
            for (QString &item : b)
                item.remove(method);
            QCOMPARE(b, a);
        } else {
            // With -0 the methods are compared too, so the tool has to store the entry as Info-ZIP
            // does.
            QCOMPARE(treeState(ours), theirState);
        }
    } else {
        // Keeps the row honest: had Info-ZIP changed nothing either, the row would belong under
        // "same".
        QVERIFY(theirState != before);
        QCOMPARE(treeState(ours), before);
    }
}

// An update goes through a new file renamed into place: a failure half-way
// leaves the archive byte for byte as it was, and kept entries (AES ones too)
// are copied as they are stored.
void TestExample::zipUpdatesInPlace() {
    // Goes through three states of one archive: new with an AES entry, updated with a plain one,
    // and an update that fails and must change nothing.
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"a.txt", PlovitTest::textBytes(4000, 31)},
                                         {"b.txt", PlovitTest::textBytes(4000, 32)}}));
    const QString archive = tmp.filePath("u.zip");
    const Peers::Result made = tool({"zip", "-P", "pw", "--aes", archive, "a.txt"}, tmp.path());
    QVERIFY2(made.ok(), describe(made).constData());
    // Kept for a later comparison that takes 200 bytes from offset 46: 30 for the fixed local
    // header, 5 for the name a.txt and 11 for an AES extra field.
    const QByteArray first = PlovitTest::readFile(archive);

    // No password is given, so the tool cannot decrypt a.txt and has to carry it over as it is.
    const Peers::Result added = tool({"zip", archive, "b.txt"}, tmp.path());
    QVERIFY2(added.ok(), describe(added).constData());
    QVERIFY2(added.out.contains("2 entries (1 added, 0 replaced)"), added.out.constData());
    QString log;
    QVERIFY2(Peers::sevenZipTest(archive, "pw", &log), qPrintable(log));
    // The AES entry's stored bytes went over unchanged.
    QVERIFY(PlovitTest::readFile(archive).contains(first.mid(30 + 5 + 11, 200)));

    const QByteArray second = PlovitTest::readFile(archive);
    // With b.txt gone, the next command names one path that exists and, after it, one that does
    // not.
    QVERIFY(QFile::remove(tmp.filePath("b.txt")));
    QVERIFY(Peers::makeTree(tmp.path(), {{"c.txt", "c"}}));
    const Peers::Result failed = tool({"zip", archive, "c.txt", "b.txt"}, tmp.path());
    QCOMPARE(failed.exitCode, 1);
    QCOMPARE(PlovitTest::readFile(archive), second);
    // The exact list also shows that no half-written new file was left beside the archive.
    QCOMPARE(listing(tmp.path()), (QStringList{"a.txt", "c.txt", "u.zip"}));
}

void TestExample::unzipAsksOnTerminal_data() {
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    // Each question takes one answer: a.txt is kept and b.txt replaced.
    QTest::newRow("no, then yes") << QByteArray("n\ny\n") << QByteArray("mine") << QByteArray("b");
    // x is no valid answer and decides nothing, so the next line, A, still applies to a.txt and
    // covers b.txt as well.
    QTest::newRow("unknown, then All")
        << QByteArray("x\nA\n") << QByteArray("a") << QByteArray("b");
    // Case matters: N answers for both files with one line, where n would answer for one.
    QTest::newRow("None") << QByteArray("N\n") << QByteArray("mine") << QByteArray("mine");
}

// On a terminal (here script's), unzip asks for each file in the way.
void TestExample::unzipAsksOnTerminal() {
    QFETCH(QByteArray, answers);
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"a.txt", "a"}, {"b.txt", "b"}}));
    QVERIFY(tool({"zip", "-q", "t.zip", "a.txt", "b.txt"}, tmp.path()).ok());
    // Made after the archive, so the files in the way differ from the entries and the contents
    // show which answer took effect.
    QVERIFY(Peers::makeTree(tmp.path(), {{"d/a.txt", "mine"}, {"d/b.txt", "mine"}}));
    // script gives the tool a terminal of its own and passes the answers on. Its -e returns the
    // tool's exit code, -c names the command, and the recording goes to /dev/null.
    const Peers::Result asked = Peers::run(
        "script", {"-qec", toolPath() + " unzip -d d t.zip", "/dev/null"}, tmp.path(), answers);
    // An exit code of -1 is taken to mean that script could not be run, so the test is skipped
    // rather than failed.
    if (asked.exitCode == -1)
        QSKIP("script(1) is not installed");
    QVERIFY2(asked.ok(), describe(asked).constData());
    // The question shows the full path although the destination was given as d. A terminal joins
    // both output streams, so it is found in out whichever one the tool writes to.
    QVERIFY2(asked.out.contains("replace " + tmp.filePath("d/a.txt").toLocal8Bit() +
                                "? [y]es, [n]o, [A]ll, [N]one: "),
             asked.out.constData());
    QCOMPARE(PlovitTest::readFile(tmp.filePath("d/a.txt")), a);
    QCOMPARE(PlovitTest::readFile(tmp.filePath("d/b.txt")), b);
}

// --help names every option the tool takes, and the README shows the same.
void TestExample::helpListsEveryOption() {
    const Peers::Result help = tool({"--help"});
    QVERIFY(help.ok());
    // Read from the source directory, so it is the README that belongs to this source tree.
    const QByteArray readme = PlovitTest::readFile(PlovitTest::sourceDir() + "/README.md");
    // The strings are searched for as written, so a range such as "-0 .. -9" must be spelled the
    // same in the help and in the README. Add new options here and in both texts.
    for (const char *option :
         {"-r", "-j", "-P", "-e", "--aes", "-q", "-o", "-n", "-d", "--keep-going", "--threads",
          "-l", "-t", "-0 .. -9", "PLOVIT_PASSWORD"}) {
        // The option itself is the failure message, so the output tells which one was not found.
        QVERIFY2(help.out.contains(option), option);
        QVERIFY2(readme.contains(option), option);
    }
}

// Needs no display, which suits a test that only starts other programs and reads files.
QTEST_GUILESS_MAIN(TestExample)
#include "tst_example.moc"
