// ZeCompress: one-call compression and extraction, checked against peer
// tools, damaged archives and hostile entry names.
// Layer: facade

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using Tree = QList<QPair<QString, QByteArray>>;

// Here a link is listed as its bare name, wherever it points.
QStringList listing(const QString &root) {
    return PlovitTest::listing(root, PlovitTest::Links::AsNames);
}

// Appends one name per element, so archive order and duplicates survive and callers can compare
// the whole list. An element without the key gives an empty string instead of being dropped, which
// keeps the count right.
QStringList pythonNames(const QJsonArray &entries) {
    QStringList names;
    for (const QJsonValue &value : entries)
        names.append(value.toObject().value(QStringLiteral("filename")).toString());
    return names;
}

// Returns the first entry of that name, so a later duplicate has to be reached by its index, as
// compressFilesContents() does. The bytes travel as hex because a JSON string cannot carry
// arbitrary binary data.
QByteArray pythonData(const QJsonArray &entries, const QString &name) {
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("filename")).toString() == name)
            return QByteArray::fromHex(
                entry.value(QStringLiteral("data_hex")).toString().toLatin1());
    }
    // A marker instead of an empty array, so that a missing entry cannot pass for an empty one and
    // a failed comparison shows what went wrong.
    return QByteArray("<no such entry>");
}

// Returns -1 when the archive does not open, which keeps that apart from a valid archive holding 0
// entries.
int entryCount(const QString &archivePath) {
    Plovit archive(archivePath);
    if (!archive.open(Plovit::mdUnzip))
        return -1;
    const int count = archive.getEntriesCount();
    archive.close();
    return count;
}

// Writes an archive with Python's zipfile, names taken exactly as given.
bool pythonArchive(const QString &path, const Tree &entries) {
    // The arguments are the path, then a name and its data for each entry, both in hex. Hex
    // carries backslashes and any data bytes through the command line unchanged: "../x" goes as
    // 2e2e2f78. An empty name becomes an empty argument, which still holds its place, so the
    // script's steps of two stay aligned.
    QStringList args{path};
    for (const auto &entry : entries)
        args << QString::fromLatin1(entry.first.toUtf8().toHex())
             << QString::fromLatin1(entry.second.toHex());
    // The script sets the method on each ZipInfo because writestr() takes it from the ZipInfo it
    // is given, where the default is stored, and not from the archive's own setting.
    const Peers::Result result = Peers::python(QStringLiteral(R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as archive:
    args = sys.argv[2:]
    for i in range(0, len(args), 2):
        info = zipfile.ZipInfo(bytes.fromhex(args[i]).decode('utf-8'))
        info.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(info, bytes.fromhex(args[i + 1]))
)PY"),
                                               args);
    return result.ok();
}

// Restores the current directory when a test leaves, however it leaves.
class CurrentDir {
public:
    // The initializer runs before the body, so saved_ holds the directory from before the change.
    explicit CurrentDir(const QString &path) : saved_(QDir::currentPath()) {
        QDir::setCurrent(path);
    }
    ~CurrentDir() { QDir::setCurrent(saved_); }
    // A copy would restore the directory a second time, at the end of its own life, so copying is
    // ruled out.
    CurrentDir(const CurrentDir &) = delete;
    CurrentDir &operator=(const CurrentDir &) = delete;

private:
    QString saved_;
};

const char unreadable[] = "/proc/self/mem"; // opens, but reading offset 0 fails

// True only if the file opens and the read then reports an error. read() returns -1 for an error
// but 0 at the end of a file, so an empty file does not count, and neither does one that cannot be
// opened.
bool readFails(const QString &path) {
    QFile file(path);
    char byte;
    return file.open(QIODevice::ReadOnly) && file.read(&byte, 1) < 0;
}

} // namespace

// Qt Test runs the slots in the order declared here, and a slot with a partner ending in _data
// once for each row of that table. Tests build their archives and trees in their own
// QTemporaryDir, so none relies on files left by another. What outlives a test is process-wide:
// the current directory, the file size limit and the signal handler. A test that changes one of
// these has to put it back, or the tests after it run under the wrong conditions.
class TestFacade : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void compressNothing_data();
    void compressNothing();
    void compressFailureLeavesNoArchive_data();
    void compressFailureLeavesNoArchive();
    void compressDirNamesAndOrder_data();
    void compressDirNamesAndOrder();
    void compressDirListsAsQDir();
    void compressFilesContents();
    void compressSkipsArchiveInsideTree_data();
    void compressSkipsArchiveInsideTree();
    void compressSymlinkLoopTerminates();
    void compressKeepsPermissionsForUnzip();

    void containedPathCases_data();
    void containedPathCases();
    void fileList();
    void extractFileBasics();
    void extractFileToCurrentDir();
    void extractRollback_data();
    void extractRollback();
    void extractRollbackPastRemovedFile();
    void extractWriteFailureRemovesFile();
    void extractReplacesLinkAtDestination();
    void extractHostileNames_data();
    void extractHostileNames();
    void extractHostileNameToCurrentDir_data();
    void extractHostileNameToCurrentDir();
    void extractInfoZipTree();
};

// All three rows must succeed with no entries. The last one shows that directories get no entries
// of their own, however deeply they are nested.
void TestFacade::compressNothing_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("dirs");
    QTest::newRow("empty list") << "files" << QStringList();
    QTest::newRow("empty directory") << "dir" << QStringList();
    QTest::newRow("only directories") << "dir" << QStringList{"a/b/", "c/"};
}

void TestFacade::compressNothing() {
    QFETCH(QString, call);
    QFETCH(QStringList, dirs);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    Tree tree;
    for (const QString &dir : dirs)
        tree.append({dir, QByteArray()});
    QVERIFY(Peers::makeTree(source, tree));
    const QString archive = tmp.filePath("out.zip");

    // Having nothing to add counts as success and still produces an archive, which the checks
    // below open.
    const bool ok = call == "files" ? ZeCompress::compressFiles(archive, QStringList())
                                    : ZeCompress::compressDir(archive, source, true);
    QVERIFY(ok);
    QCOMPARE(entryCount(archive), 0);
    QString log;
    // entryCount() uses the library's own reader, so Python gives a second, independent opinion on
    // whether the empty archive is well formed.
    QVERIFY2(Peers::pythonTest(archive, QByteArray(), &log), qPrintable(log));
}

// In the "third of five" rows two sources are good before the failing one and two after it, so the
// call has already had work to do for the archive when it meets the failure.
void TestFacade::compressFailureLeavesNoArchive_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("sources"); // "@" stands for the unreadable file
    QTest::newRow("file missing") << "file" << QStringList{"missing.txt"};
    QTest::newRow("file is a directory") << "file" << QStringList{"dir"};
    QTest::newRow("file read error") << "file" << QStringList{"@"};
    QTest::newRow("third of five missing")
        << "files" << QStringList{"f1", "f2", "missing.txt", "f4", "f5"};
    QTest::newRow("third of five read error")
        << "files" << QStringList{"f1", "f2", "@", "f4", "f5"};
    QTest::newRow("directory missing") << "dir" << QStringList{"missing"};
}

void TestFacade::compressFailureLeavesNoArchive() {
    QFETCH(QString, call);
    QFETCH(QStringList, sources);
    // Rows without "@" run everywhere, since the first condition is false for them and the special
    // file is not even tried.
    if (sources.contains("@") && !readFails(unreadable))
        QSKIP("no file here fails on reading");
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"f1", "one"},
                                         {"f2", "two"},
                                         {"f4", "four"},
                                         {"f5", "five"},
                                         {"dir/inner.txt", "inner"}}));
    QStringList paths;
    // The sources in the table are relative names, because the temporary directory is known only
    // here. The unreadable file lies outside it and is passed by its absolute path.
    for (const QString &source : sources)
        paths.append(source == "@" ? QString::fromLatin1(unreadable) : tmp.filePath(source));
    // The parent is made for the archive and stays when the call fails.
    const QString archive = tmp.filePath("made/for/out.zip");

    bool ok = true;
    if (call == "file")
        ok = ZeCompress::compressFile(archive, paths.first());
    else if (call == "files")
        ok = ZeCompress::compressFiles(archive, paths);
    else
        ok = ZeCompress::compressDir(archive, paths.first(), true);
    QVERIFY(!ok);
    QVERIFY(!QFileInfo::exists(archive));
    QVERIFY(QFileInfo(tmp.filePath("made/for")).isDir());
}

void TestFacade::compressDirNamesAndOrder_data() {
    QTest::addColumn<bool>("recurse");
    QTest::addColumn<QStringList>("expected");
    // Subdirectories come before a directory's own files; hidden files stay out.
    QTest::newRow("recursive") << true << QStringList{"sub/deeper/c.txt", "sub/b.txt", "a.txt"};
    QTest::newRow("flat") << false << QStringList{"a.txt"};
}

// The expected list serves three times: it names the files to be stamped with a known time, the
// entries Python must find, and the answer of getFileList(). Order counts in both comparisons.
void TestFacade::compressDirNamesAndOrder() {
    QFETCH(bool, recurse);
    QFETCH(QStringList, expected);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    // Contents that deflating makes smaller, so that every entry is deflated.
    const Tree tree{{"a.txt", QByteArray("alpha ").repeated(20)},
                    {"sub/b.txt", QByteArray("beta ").repeated(20)},
                    {"sub/deeper/c.txt", QByteArray("gamma ").repeated(20)},
                    {"empty/", ""},
                    {".hidden", "not listed"},
                    {"sub/.hidden", "not listed"}};
    QVERIFY(Peers::makeTree(source, tree));
    // An even second, which the DOS time in the entry can hold exactly.
    const QDateTime stamp(QDate(2021, 3, 4), QTime(5, 6, 8));
    for (const QString &name : expected) {
        QFile file(QDir(source).filePath(name));
        // setFileTime() needs an open file. ReadWrite does not truncate, so the contents written
        // by makeTree() stay as they were.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    const QString archive = tmp.filePath("out.zip");

    QVERIFY(ZeCompress::compressDir(archive, source, recurse));
    const QJsonArray entries = Peers::pythonList(archive);
    QCOMPARE(pythonNames(entries), expected);
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value("filename").toString();
        // Entry names are relative to the source directory, so the same name leads to the file on
        // disk. The names in this tree are unique, so the lookup by name finds this very entry.
        QCOMPARE(pythonData(entries, name), PlovitTest::readFile(QDir(source).filePath(name)));
        // Method 8 is deflate in the ZIP format, and 0 would be stored.
        QCOMPARE(entry.value("compress_type").toInt(), 8);
        // Bit 0 of the flags marks an encrypted entry, and no password was given here.
        QCOMPARE(entry.value("flag_bits").toInt() & 1, 0);
        // Python's date tuple arrives as an array of year, month, day, hour, minute and second.
        // The stamp was built in local time, and the DOS fields carry no time zone, so the numbers
        // must come back exactly as given.
        QCOMPARE(entry.value("date_time").toArray(), (QJsonArray{2021, 3, 4, 5, 6, 8}));
    }
    QCOMPARE(ZeCompress::getFileList(archive), expected);
}

// The names and order QDir's own listing gives, recursively: the walk must
// agree with it on case, hidden names, links and what is neither file nor
// directory.
static void qdirNames(const QString &dirPath, const QDir &base, QStringList *names) {
    // Each subdirectory is walked to its end before the directory's own files are added, so sub/Q
    // comes before a.txt. There is no guard against loops: a link to a directory above itself
    // would recurse without end, so the tree handed in must not have one.
    const QDir dir(dirPath);
    // NoSort does not mean unsorted here. It tells entryInfoList() to use the QDir's own setting,
    // which by default is by name without regard to case. NoDotAndDotDot is needed because "."
    // would send the walk into the same directory again and again. Hidden names stay out since the
    // Hidden filter is not asked for.
    for (const QFileInfo &sub :
         dir.entryInfoList(QDir::AllDirs | QDir::NoDotAndDotDot, QDir::NoSort))
        qdirNames(sub.absoluteFilePath(), base, names);
    // The Files filter takes links that lead to a file, but neither a broken link nor a FIFO,
    // which QDir counts as system entries.
    for (const QFileInfo &file : dir.entryInfoList(QDir::Files, QDir::NoSort))
        names->append(base.relativeFilePath(file.absoluteFilePath()));
}

void TestFacade::compressDirListsAsQDir() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    // The names are picked to tell orderings apart. By byte value "B.txt" (66) comes before
    // "a.txt" (97), but without regard to case it comes after. "_" (95) and "[" (91) lie between
    // the upper and lower case letters, so they sort before the letters if case is folded down and
    // after them if it is folded up.
    const Tree tree{{"B.txt", "b"},
                    {"a.txt", "a"},
                    {"Zeta", "z"},
                    {"_u", "u"},
                    {"[x", "x"},
                    {"sub/Q", "q"},
                    {"Sub2/p", "p"},
                    {".hid/h", "h"},
                    {"sub/.h", "h"},
                    {"\u00fc dir/\u00c4.txt", "ae"},
                    {"\u00fc dir/a.txt", "a"},
                    {"e/", ""}};
    QVERIFY(Peers::makeTree(source, tree));
    const QDir dir(source);
    // A relative target is resolved from the directory that holds the link, so "B.txt" means the
    // one in src, whatever the current directory is.
    QVERIFY(QFile::link("B.txt", dir.filePath("link.txt")));
    QVERIFY(QFile::link("sub", dir.filePath("dirlink")));
    QVERIFY(QFile::link("/nonexistent/target", dir.filePath("broken")));
    QVERIFY(QFile::link("B.txt", dir.filePath(".hiddenlink")));
    // Opening a FIFO for reading can block until a writer turns up, so a walk that took it for a
    // file could hang as well as list a wrong name.
    QVERIFY(mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);

    QStringList expected;
    qdirNames(source, QDir(source), &expected);
    // These two lines check the reference list itself. Without them the comparison below could
    // pass although the tree did not exercise a followed directory link or the two names to be
    // left out.
    QVERIFY(expected.contains("dirlink/Q"));
    QVERIFY(!expected.contains("fifo") && !expected.contains("broken"));
    const QString archive = tmp.filePath("out.zip");
    QVERIFY(ZeCompress::compressDir(archive, source, true));
    QCOMPARE(ZeCompress::getFileList(archive), expected);
    // A relative source with a trailing separator names the same entries.
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));
    const bool again = ZeCompress::compressDir("again.zip", "src/", true);
    // The directory is restored before the result is checked, because a failing QVERIFY returns at
    // once and would leave the process inside the temporary directory.
    QVERIFY(QDir::setCurrent(cwd));
    QVERIFY(again);
    QCOMPARE(ZeCompress::getFileList(tmp.filePath("again.zip")), expected);
}

void TestFacade::compressFilesContents() {
    QTemporaryDir tmp;
    // Larger than one copy block, and mixed so deflate has work of both kinds.
    const QByteArray big = PlovitTest::textBytes(150000, 1) + PlovitTest::randomBytes(100000, 2) +
                           PlovitTest::textBytes(70000, 3);
    // The two files called small.txt lie in different directories and differ in content, so their
    // entries share a name but can still be told apart.
    QVERIFY(Peers::makeTree(tmp.path(), {{"one/big.bin", big},
                                         {"two/empty.txt", ""},
                                         {"three/small.txt", "small"},
                                         {"four/small.txt", "again"}}));
    const QString archive = tmp.filePath("out.zip");
    // Whatever was at the archive path is replaced, not added to.
    QVERIFY(PlovitTest::writeFile(archive, "not an archive at all"));

    QVERIFY(ZeCompress::compressFiles(
        archive, {tmp.filePath("one/big.bin"), tmp.filePath("two/empty.txt"),
                  tmp.filePath("three/small.txt"), tmp.filePath("four/small.txt")}));
    QString log;
    QVERIFY2(Peers::allPeersAccept(archive, QByteArray(), &log), qPrintable(log));
    const QJsonArray entries = Peers::pythonList(archive);
    // Names are last components only, duplicates kept in list order.
    QCOMPARE(pythonNames(entries), (QStringList{"big.bin", "empty.txt", "small.txt", "small.txt"}));
    QCOMPARE(pythonData(entries, "big.bin"), big);
    // Taken by index, as pythonData() would return "small", the data of the first small.txt. Index
    // 3 is the fourth source in the list.
    QCOMPARE(QByteArray::fromHex(entries.at(3).toObject().value("data_hex").toString().toLatin1()),
             QByteArray("again"));

    // This time the path holds a valid archive of four entries. Ending up with one entry proves
    // that the old archive is replaced here too, and not extended.
    QVERIFY(ZeCompress::compressFile(archive, tmp.filePath("three/small.txt")));
    QCOMPARE(pythonNames(Peers::pythonList(archive)), QStringList{"small.txt"});
}

void TestFacade::compressSkipsArchiveInsideTree_data() {
    QTest::addColumn<QString>("archiveName");
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("top level") << "out.zip" << false;
    QTest::newRow("in a subdirectory") << "sub/out.zip" << false;
    QTest::newRow("tree reached through a link") << "out.zip" << true;
}

// With the link, the archive is given as src/out.zip while the walk meets the same file as
// link/out.zip. Comparing path texts would not match the two, so this row needs the archive to be
// recognised by what the path leads to.
void TestFacade::compressSkipsArchiveInsideTree() {
    QFETCH(QString, archiveName);
    QFETCH(bool, throughLink);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    QVERIFY(Peers::makeTree(source, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}));
    QString walked = source;
    if (throughLink) {
        walked = tmp.filePath("link");
        QVERIFY(QFile::link(source, walked));
    }
    const QString archive = QDir(source).filePath(archiveName);

    // Twice: the second run finds the first run's archive in the tree.
    for (int run = 0; run < 2; ++run) {
        QVERIFY(ZeCompress::compressDir(archive, walked, true));
        QStringList names = ZeCompress::getFileList(archive);
        // Sorted because only the set of names matters here; compressDirNamesAndOrder() checks the
        // order.
        names.sort();
        QCOMPARE(names, (QStringList{"a.txt", "sub/b.txt"}));
    }
}

void TestFacade::compressSymlinkLoopTerminates() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    QVERIFY(Peers::makeTree(source, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}}));
    QVERIFY(Peers::makeTree(tmp.filePath("outside"), {{"o.txt", "outer"}}));
    QVERIFY(QFile::link("..", QDir(source).filePath("sub/up")));       // to the root
    QVERIFY(QFile::link(".", QDir(source).filePath("sub/self")));      // to itself
    QVERIFY(QFile::link("a.txt", QDir(source).filePath("alink.txt"))); // to a file
    QVERIFY(QFile::link("../outside", QDir(source).filePath("out")));
    // The target is absolute, so following out and then back returns to the source by a path that
    // leaves the tree first.
    QVERIFY(QFile::link(source, tmp.filePath("outside/back"))); // back in, from outside
    const QString archive = tmp.filePath("out.zip");

    QVERIFY(ZeCompress::compressDir(archive, source, true));
    const QJsonArray entries = Peers::pythonList(archive);
    QStringList names = pythonNames(entries);
    names.sort();
    // Of the four links to directories only "out" adds a file. "up", "self" and "out/back" each
    // lead to a directory the walk is already inside, and are not entered. That is narrower than
    // skipping whatever was seen before: in compressDirListsAsQDir() both dirlink/Q and sub/Q are
    // expected, though they are one file.
    QCOMPARE(names, (QStringList{"a.txt", "alink.txt", "out/o.txt", "sub/b.txt"}));
    // A link to a file is stored as the file's contents, not as the text of its target.
    QCOMPARE(pythonData(entries, "alink.txt"), QByteArray("alpha"));
}

void TestFacade::compressKeepsPermissionsForUnzip() {
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"src/run.sh", "#!/bin/sh\n"}, {"src/notes.txt", "x"}}));
    // These flags are mode 0755, and the ones for the notes below are 0640. Two different modes
    // show that each file's own mode is kept and not one default for all.
    const QFile::Permissions script = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                      QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::ExeOther;
    const QFile::Permissions notes = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(tmp.filePath("src/run.sh"), script));
    QVERIFY(QFile::setPermissions(tmp.filePath("src/notes.txt"), notes));
    const QString archive = tmp.filePath("out.zip");
    QVERIFY(ZeCompress::compressDir(archive, tmp.filePath("src")));

    // Info-ZIP restores the Unix mode the archive declares; a mode of 0 would
    // leave the files unreadable.
    QVERIFY(QDir().mkpath(tmp.filePath("out")));
    const Peers::Result unzip = Peers::run("unzip", {"-q", archive, "-d", tmp.filePath("out")});
    QVERIFY2(unzip.ok(), unzip.err.constData());
    // QFile::permissions() also reports what the current user may do, in separate User flags. The
    // mask drops those, leaving the owner, group and other bits that were set above.
    const QFile::Permissions mask = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                    QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFile::permissions(tmp.filePath("out/run.sh")) & mask, script);
    QCOMPARE(QFile::permissions(tmp.filePath("out/notes.txt")) & mask, notes);
}

// Names are resolved as a whole before they are judged: "a/../b" steps into a and out again and
// gives "b", while "a/../../x" ends one level above the destination and is refused.
void TestFacade::containedPathCases_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // relative to the destination; "-" for refused
    QTest::newRow("plain") << "a.txt"
                           << "a.txt";
    QTest::newRow("nested") << "sub/b.txt"
                            << "sub/b.txt";
    QTest::newRow("empty components") << "a//b"
                                      << "a/b";
    QTest::newRow("inner dot-dot") << "a/../b"
                                   << "b";
    // On Unix a backslash is an ordinary character in a file name, yet here it separates
    // components. "a\b" therefore becomes two levels, and "a\..\..\x" further down is read as
    // "a/../../x" and refused.
    QTest::newRow("backslash separator") << "a\\b"
                                         << "a/b";
    QTest::newRow("folder") << "dir/"
                            << "dir";
    QTest::newRow("empty") << ""
                           << "-";
    QTest::newRow("dot") << "."
                         << "-";
    QTest::newRow("dot slash") << "./"
                               << "-";
    // A name that comes out as the destination itself is refused, just as one outside it is, since
    // it leaves no name to write to.
    QTest::newRow("resolves to destination") << "a/.."
                                             << "-";
    QTest::newRow("climbs out") << "../x"
                                << "-";
    QTest::newRow("climbs out later") << "a/../../x"
                                      << "-";
    QTest::newRow("climbs out by backslash") << "a\\..\\..\\x"
                                             << "-";
    // An absolute name is refused, not moved below the destination as dest/etc/passwd.
    QTest::newRow("absolute") << "/etc/passwd"
                              << "-";
    QTest::newRow("absolute by backslash") << "\\etc\\passwd"
                                           << "-";
    // This resolves to a path ending in "/dest-other/x", which begins with the same text as the
    // destination ending in "/dest". A comparison of leading characters alone would let it
    // through, so the separator after "dest" has to be part of the check.
    QTest::newRow("sibling with same prefix") << "../dest-other/x"
                                              << "-";
}

// The destination is not created here, so the answer must come from the paths alone. A refusal is
// a null string, which is what isNull() tests.
void TestFacade::containedPathCases() {
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    const QString got = ZeCompress::containedPath(dest, name);
    if (expected == QLatin1String("-"))
        QVERIFY2(got.isNull(), qPrintable(got));
    else
        QCOMPARE(got, QDir::cleanPath(dest + QLatin1Char('/') + expected));
}

void TestFacade::fileList() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("b.txt", "first b");
    builder.addEntry("dir/", "");
    builder.addEntry("a.txt", "a", 8);
    builder.addEntry("b.txt", "second b");
    const QString archive = tmp.filePath("list.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    // The list is the archive's own: folder entries keep their "/", and duplicates appear as often
    // as they are stored, in archive order.
    QCOMPARE(ZeCompress::getFileList(archive), (QStringList{"b.txt", "dir/", "a.txt", "b.txt"}));
    QVERIFY(PlovitTest::writeFile(tmp.filePath("junk.zip"), "no archive here"));
    // A file that is no archive and a file that does not exist both give an empty list, so a
    // caller cannot tell the two apart by this call.
    QVERIFY(ZeCompress::getFileList(tmp.filePath("junk.zip")).isEmpty());
    QVERIFY(ZeCompress::getFileList(tmp.filePath("missing.zip")).isEmpty());

    // Both spellings of the duplicate select the last entry of that name,
    // the one extractDir() leaves.
    const QString dest = tmp.filePath("dest");
    const QStringList written = ZeCompress::extractFiles(archive, {"b.txt", "B.TXT"}, dest);
    // Entries are matched without regard to case, but the files are named as requested. One stored
    // "b.txt" thus yields two separate files, which needs a file system that distinguishes case.
    QCOMPARE(written, (QStringList{dest + "/b.txt", dest + "/B.TXT"}));
    QCOMPARE(PlovitTest::readFile(dest + "/b.txt"), QByteArray("second b"));
    QCOMPARE(PlovitTest::readFile(dest + "/B.TXT"), QByteArray("second b"));
    QVERIFY(!ZeCompress::extractDir(archive, tmp.filePath("whole")).isEmpty());
    QCOMPARE(PlovitTest::readFile(tmp.filePath("whole/b.txt")), QByteArray("second b"));
    QCOMPARE(ZeCompress::extractFile(archive, "b.txt", tmp.filePath("one")), tmp.filePath("one"));
    QCOMPARE(PlovitTest::readFile(tmp.filePath("one")), QByteArray("second b"));
}

void TestFacade::extractFileBasics() {
    QTemporaryDir tmp;
    const QByteArray big = PlovitTest::textBytes(200000, 7);
    ZipBuilder builder;
    builder.addEntry("sub/", "");
    builder.addEntry("sub/b.txt", big, 8);
    builder.addEntry("c.txt", "stored");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    // Neither x nor x/y exists yet, so the call has to make both. The target given replaces the
    // entry's whole name, and nothing of "sub/" appears in the result.
    const QString target = tmp.filePath("x/y/out.bin");
    QCOMPARE(ZeCompress::extractFile(archive, "sub/b.txt", target), target);
    QCOMPARE(PlovitTest::readFile(target), big);
    // Names compare without regard to case.
    const QString other = tmp.filePath("other.txt");
    QCOMPARE(ZeCompress::extractFile(archive, "C.TXT", other), other);
    QCOMPARE(PlovitTest::readFile(other), QByteArray("stored"));

    // An unknown name creates nothing, not even the directories on the way.
    QVERIFY(ZeCompress::extractFile(archive, "nope.txt", tmp.filePath("n/nope.txt")).isEmpty());
    QVERIFY(!QFileInfo::exists(tmp.filePath("n")));

    // A folder entry becomes a directory, reported with a trailing "/".
    QCOMPARE(ZeCompress::extractFile(archive, "sub/", tmp.filePath("made")),
             tmp.filePath("made") + "/");
    QVERIFY(QFileInfo(tmp.filePath("made")).isDir());

    // An empty request opens and closes the archive and extracts nothing.
    QVERIFY(ZeCompress::extractFiles(archive, QStringList(), tmp.filePath("d")).isEmpty());
    QVERIFY(!QFileInfo::exists(tmp.filePath("d")));
    QVERIFY(ZeCompress::extractFile(tmp.filePath("missing.zip"), "c.txt", other).isEmpty());
}

void TestFacade::extractFileToCurrentDir() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("sub/", "");
    builder.addEntry("sub/b.txt", "beta", 8);
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    QVERIFY(QDir(tmp.path()).mkdir("cwd"));
    // The current directory is reported with links resolved, while the temporary path may lead
    // through one. The canonical form lets the returned paths be compared as text.
    const QString cwd = QDir(tmp.filePath("cwd")).canonicalPath();
    // Declared after tmp and so destroyed before it: the process leaves the directory before the
    // directory is removed.
    CurrentDir here(cwd);

    // Without a target the entry keeps its full name below the current directory, "sub/" included,
    // and the path returned is absolute.
    QCOMPARE(ZeCompress::extractFile(archive, "sub/b.txt"), cwd + "/sub/b.txt");
    QCOMPARE(PlovitTest::readFile(cwd + "/sub/b.txt"), QByteArray("beta"));
    // The directory sub already exists from the extraction above, and the folder entry still
    // succeeds.
    QCOMPARE(ZeCompress::extractFile(archive, "sub/"), cwd + "/sub/");
}

void TestFacade::extractRollback_data() {
    QTest::addColumn<QString>("third"); // how the third of five entries is spoiled
    QTest::addColumn<bool>("wholeArchive");
    for (const char *third : {"missing", "crc", "crc deflated", "climbs out", "dest is a dir"}) {
        QTest::newRow(qPrintable(QString("%1, extractFiles").arg(third))) << third << false;
        // extractDir() takes its names from the archive, so it cannot be asked for one that is not
        // there. The five ways of failing therefore give nine rows, not ten.
        if (qstrcmp(third, "missing") != 0)
            QTest::newRow(qPrintable(QString("%1, extractDir").arg(third))) << third << true;
    }
}

void TestFacade::extractRollback() {
    QFETCH(QString, third);
    QFETCH(bool, wholeArchive);
    QTemporaryDir tmp;
    const QString dest = tmp.filePath("dest");
    ZipBuilder builder;
    // A file and a directory come before the failing entry, so the rollback has one of each to
    // undo.
    builder.addEntry("one.txt", "first", 8);
    builder.addEntry("sub/", "");
    if (third == "crc" || third == "crc deflated") {
        ZipBuilder::Entry &bad =
            builder.addEntry("sub/bad.txt", PlovitTest::textBytes(5000, 4), third == "crc" ? 0 : 8);
        // One bit is flipped in both headers alike, so they still agree with each other and only
        // the check against the data can fail.
        bad.local.crc ^= 0x1;
        bad.central.crc ^= 0x1;
    } else if (third == "climbs out") {
        builder.addEntry("sub/../../bad.txt", "escapee");
    } else if (third == "dest is a dir") {
        builder.addEntry("sub/bad.txt", "blocked");
        // A directory stands where the file should go. It is made before the call, so it must
        // outlast the rollback.
        QVERIFY(QDir().mkpath(dest + "/sub/bad.txt"));
    }
    builder.addEntry("four.txt", "fourth");
    builder.addEntry("five.txt", "fifth");
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    // In the "missing" row no third entry was added, so asking for "sub/bad.txt" is what fails
    // there.
    const QString thirdName = third == "climbs out" ? "sub/../../bad.txt" : "sub/bad.txt";
    const QStringList result =
        wholeArchive ? ZeCompress::extractDir(archive, dest)
                     : ZeCompress::extractFiles(
                           archive, {"one.txt", "sub/", thirdName, "four.txt", "five.txt"}, dest);
    QVERIFY(result.isEmpty());
    // Nothing the call made stays, not even the directories; what was there
    // before does, and nothing lands beside the destination.
    QStringList expected{"in.zip"};
    // Without this directory made beforehand, dest itself is created by the call and has to vanish
    // with it. Here dest/sub was there already, so it stays although the archive's own "sub/"
    // entry names it too.
    if (third == "dest is a dir")
        expected << "dest/"
                 << "dest/sub/"
                 << "dest/sub/bad.txt/";
    // "in.zip" was put in first but sorts after "dest/", and listing() returns its items in sorted
    // order.
    expected.sort();
    QCOMPARE(listing(tmp.path()), expected);
}

// The failing entry lands on the path of the first file written ("./one.txt"
// is "one.txt"), and removes it itself; the rollback must still remove
// every file written after it.
void TestFacade::extractRollbackPastRemovedFile() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    // The file that will be gone by the time of the rollback is the first one written. A rollback
    // that works in that order and stops at the first path it cannot remove would leave two.txt
    // and three.txt behind.
    builder.addEntry("one.txt", "first");
    builder.addEntry("two.txt", "second", 8);
    builder.addEntry("three.txt", "third");
    ZipBuilder::Entry &bad = builder.addEntry("./one.txt", PlovitTest::textBytes(3000, 6), 8);
    bad.local.crc ^= 0x1;
    bad.central.crc ^= 0x1;
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    const QString dest = tmp.filePath("dest");
    QVERIFY(ZeCompress::extractDir(archive, dest).isEmpty());
    QCOMPARE(listing(dest), QStringList());
    // The same four entries again, this time picked by name, as the list of files to undo has to
    // hold up for both calls.
    QVERIFY(
        ZeCompress::extractFiles(archive, {"one.txt", "two.txt", "three.txt", "./one.txt"}, dest)
            .isEmpty());
    QCOMPARE(listing(dest), QStringList());
}

void TestFacade::extractWriteFailureRemovesFile() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("a.txt", "alpha");
    // At 100000 bytes this entry crosses the limit set below partway through, while the 5 bytes of
    // a.txt fit under it.
    builder.addEntry("b.txt", PlovitTest::textBytes(100000, 5), 8);
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString dest = tmp.filePath("dest");
    QVERIFY(QDir().mkpath(dest));

    // Files may not grow past 50000 bytes here: the second entry's writes fail.
    struct rlimit saved;
    QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
    struct rlimit limited = saved;
    // Only the soft limit is lowered. An ordinary process may raise that again up to the hard
    // limit, but could not win back a lowered hard limit.
    limited.rlim_cur = 50000;
    // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is ignored
    // the write returns an error instead, and that is the failure wanted here. It has to be in
    // place before the limit is lowered.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
    // Both results are kept and checked only after the limit and the handler are restored. A
    // QVERIFY failing in between would return from the function and leave the later tests under
    // the 50000 byte limit.
    const QStringList result = ZeCompress::extractFiles(archive, {"a.txt", "b.txt"}, dest);
    const QString single = ZeCompress::extractFile(archive, "b.txt", tmp.filePath("single"));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    QVERIFY(result.isEmpty());
    QVERIFY(single.isEmpty());
    // a.txt was written in full and must go as well, since the call fails as a whole. dest was
    // made before the call and stays, as the next listing shows.
    QCOMPARE(listing(dest), QStringList());
    QCOMPARE(listing(tmp.path()), (QStringList{"dest/", "in.zip"}));
}

// A link at a destination name is replaced by the extracted file; what it
// pointed at is never written.
void TestFacade::extractReplacesLinkAtDestination() {
    if (!QFileInfo(QStringLiteral("/dev/full")).exists())
        QSKIP("no /dev/full here");
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("a.txt", "alpha");
    builder.addEntry("b.txt", PlovitTest::textBytes(100000, 5), 8);
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString dest = tmp.filePath("dest");
    QVERIFY(QDir().mkpath(dest));
    // Writes to /dev/full fail for lack of space, so the extraction can only succeed if it puts a
    // new file in the link's place and does not write through it.
    QVERIFY(QFile::link("/dev/full", dest + "/b.txt"));
    QVERIFY(QFile::link("/dev/full", tmp.filePath("full")));

    QCOMPARE(ZeCompress::extractFiles(archive, {"a.txt", "b.txt"}, dest),
             (QStringList{dest + "/a.txt", dest + "/b.txt"}));
    QVERIFY(!QFileInfo(dest + "/b.txt").isSymLink());
    QCOMPARE(PlovitTest::readFile(dest + "/b.txt"), PlovitTest::textBytes(100000, 5));
    QCOMPARE(ZeCompress::extractFile(archive, "a.txt", tmp.filePath("full")), tmp.filePath("full"));
    QVERIFY(!QFileInfo(tmp.filePath("full")).isSymLink());
    QCOMPARE(PlovitTest::readFile(tmp.filePath("full")), QByteArray("alpha"));
    // Still a device and not a regular file, so it was the link that was replaced and not what it
    // points at.
    QVERIFY(!QFileInfo(QStringLiteral("/dev/full")).isFile());
}

void TestFacade::extractHostileNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("landsAt"); // below the destination; empty: refused; ".": skipped
    QTest::newRow("..") << "../x"
                        << "";
    // The sandbox's path is known only while the test runs, so "@" is replaced there: "@abs"
    // becomes the sandbox path followed by "/abs".
    QTest::newRow("absolute") << "@abs"
                              << ""; // "@": the sandbox's absolute path
    QTest::newRow("climbs back out") << "a/../../x"
                                     << "";
    QTest::newRow("backslashes climb out") << "a\\..\\..\\x"
                                           << "";
    QTest::newRow("backslash ..") << "..\\x"
                                  << "";
    QTest::newRow("empty") << ""
                           << "";
    // A name consisting only of "." and slashes is passed over and the rest of the archive is
    // still extracted, whereas containedPath() refuses "." and "./". "a/.." further down leads to
    // the destination too, but makes the whole call fail.
    QTest::newRow("dot") << "."
                         << ".";
    QTest::newRow("dot slash") << "./"
                               << ".";
    QTest::newRow("dot slash slash") << ".//"
                                     << ".";
    // On Unix "C:" would be a usable directory name, yet both forms of a drive letter are refused
    // here, with or without a slash after it.
    QTest::newRow("drive letter") << "C:/x"
                                  << "";
    QTest::newRow("drive letter, no slash") << "c:x"
                                            << "";
    QTest::newRow("back to the destination") << "a/.."
                                             << "";
    QTest::newRow("folder outside") << "../up/"
                                    << "";
    QTest::newRow("empty component") << "a//b"
                                     << "a/b";
    QTest::newRow("backslash separator") << "a\\b"
                                         << "a/b";
    QTest::newRow("dot component") << "./c"
                                   << "c";
    QTest::newRow(".. that stays inside") << "a/../c"
                                          << "c";
}

// The destination lies one level inside the sandbox, so a file that climbed out would still be
// seen: "../x" would land at sandbox/x, and the listing covers the whole sandbox.
void TestFacade::extractHostileNames() {
    QFETCH(QString, name);
    QFETCH(QString, landsAt);
    QTemporaryDir sandbox;
    if (name.startsWith('@'))
        name = sandbox.path() + "/" + name.mid(1);
    const QString archive = sandbox.filePath("hostile.zip");
    // The good entry comes first, so when the second name is refused, ok.txt has to be taken back
    // as well.
    QVERIFY(pythonArchive(archive, {{"ok.txt", "fine"}, {name, "payload"}}));
    const QString dest = sandbox.filePath("dest");
    QVERIFY(QDir().mkpath(dest));

    const QStringList result = ZeCompress::extractDir(archive, dest);
    if (landsAt == ".") {
        // Only ok.txt is reported, so a skipped entry leaves no trace in the result either.
        QCOMPARE(result, QStringList{dest + "/ok.txt"});
        QCOMPARE(listing(sandbox.path()), (QStringList{"dest/", "dest/ok.txt", "hostile.zip"}));
    } else if (landsAt.isEmpty()) {
        QVERIFY(result.isEmpty());
        QCOMPARE(listing(sandbox.path()), (QStringList{"dest/", "hostile.zip"}));
    } else {
        QCOMPARE(result, (QStringList{dest + "/ok.txt", dest + "/" + landsAt}));
        QCOMPARE(PlovitTest::readFile(dest + "/" + landsAt), QByteArray("payload"));
        // Directories made on the way, such as "dest/a/", are fine here; only an item beside the
        // destination fails the check.
        for (const QString &item : listing(sandbox.path()))
            QVERIFY2(item.startsWith("dest/") || item == "hostile.zip", qPrintable(item));
    }
}

void TestFacade::extractHostileNameToCurrentDir_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("..") << "../x";
    QTest::newRow("absolute") << "@abs";
    QTest::newRow("backslashes") << "a\\..\\..\\x";
    // Asked for by name, "." fails, whereas extractDir() passes over such an entry and goes on.
    QTest::newRow("dot") << ".";
}

void TestFacade::extractHostileNameToCurrentDir() {
    QFETCH(QString, name);
    QTemporaryDir sandbox;
    if (name.startsWith('@'))
        name = sandbox.path() + "/" + name.mid(1);
    const QString archive = sandbox.filePath("hostile.zip");
    QVERIFY(pythonArchive(archive, {{name, "payload"}}));
    QVERIFY(QDir().mkpath(sandbox.filePath("cwd")));
    // Declared after the sandbox, so the process is out of "cwd" again before the sandbox is
    // deleted. "../x" would land in the sandbox itself, where the listing shows it.
    CurrentDir here(sandbox.filePath("cwd"));

    QVERIFY(ZeCompress::extractFile(archive, name).isEmpty());
    QCOMPARE(listing(sandbox.path()), (QStringList{"cwd/", "hostile.zip"}));
}

void TestFacade::extractInfoZipTree() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    QVERIFY(Peers::makeTree(source, {{"a.txt", PlovitTest::textBytes(3000, 8)},
                                     {"sub/b.bin", PlovitTest::randomBytes(90000, 9)},
                                     {"sub/deeper/c.txt", "gamma"},
                                     {"sub/empty/", ""},
                                     {"zero.txt", ""},
                                     {".hidden", "hidden too"}}));
    // Kept outside the source tree, so that neither zip nor the comparisons at the end come across
    // the archive itself.
    const QString archive = tmp.filePath("tree.zip");
    const Peers::Result zipped = Peers::zip(source, {"-r", "-q", archive, "."});
    QVERIFY2(zipped.ok(), zipped.err.constData());
    const QStringList names = ZeCompress::getFileList(archive);
    QVERIFY(names.contains("sub/empty/")); // folder entries are there to be handled

    const QString dest = tmp.filePath("dest");
    const QStringList result = ZeCompress::extractDir(archive, dest);
    QStringList expected;
    // The result must follow archive order and keep the "/" of folder entries, so it can be built
    // from the listing by putting the destination in front.
    for (const QString &name : names)
        expected.append(dest + "/" + name);
    QCOMPARE(result, expected);
    // diff -r compares the contents of each file and also fails on a name found on one side only,
    // so a file lost or added in extraction shows up too.
    const Peers::Result diff = Peers::run("diff", {"-r", source, dest});
    QVERIFY2(diff.ok(), (diff.out + diff.err).constData());
    QCOMPARE(listing(dest), listing(source));
}

// Starts the tests with a QCoreApplication, so no display is needed. The class with its Q_OBJECT
// is defined in this source file, so moc's output has to be included below it.
QTEST_GUILESS_MAIN(TestFacade)
#include "tst_facade.moc"
