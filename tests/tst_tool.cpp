// The plovit command-line tool: what it writes must satisfy the peer tools,
// and what they write it must extract exactly.
// Layer: tool

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/deflate_blocks.h>
#include <plovit/entry_info.h>
#include <plovit/messages.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Runs the built plovit binary itself, not the library, so exit codes and both output streams are
// what a user would see. Tests that use relative archive names or look for stray files pass
// workDir; those that pass only absolute paths leave it empty.
Peers::Result tool(const QStringList &args, const QString &workDir = QString()) {
    return Peers::run(PlovitTest::toolPath(), args, workDir);
}

// Runs program in workDir; "> FILE" among the args sends its standard
// output to FILE there, as a shell would.
Peers::Result runRedirected(const QString &program, QStringList args, const QString &workDir) {
    // Only the first ">" counts. Without one, or with nothing after it, the args go to Peers::run
    // as they are and the output is captured in Result::out instead.
    const int redirect = args.indexOf(QStringLiteral(">"));
    if (redirect < 0 || redirect + 1 >= args.size())
        return Peers::run(program, args, workDir);
    // The name must be read before the erase below removes it. With {"zip", "-q", "-", ">",
    // "out.zip"} redirect is 3, out is workDir/out.zip, and the program receives {"zip", "-q",
    // "-"}.
    const QString out = workDir + QLatin1Char('/') + args.at(redirect + 1);
    args.erase(args.begin() + redirect, args.begin() + redirect + 2);
    QProcess process;
    process.setWorkingDirectory(workDir);
    // The child's output goes straight to the file, so Result::out stays empty on this path and
    // callers find the bytes in workDir. QProcess creates the file even when the command then
    // fails, which is how a failing row still ends with an out.zip in its tree.
    process.setStandardOutputFile(out);
    process.start(program, args);
    // Closing the child's standard input gives it an immediate end of file, so a program that asks
    // a question gets no answer instead of blocking until the timeout.
    process.closeWriteChannel();
    Peers::Result result;
    // False both when the program could not be started and when it is still running after five
    // minutes. The result is then returned as constructed, and the QProcess destructor kills a
    // child that is still alive.
    if (!process.waitForFinished(300000))
        return result;
    result.err = process.readAllStandardError();
    // A crash is reported as -1 because exitCode() means nothing after one; this keeps it from
    // matching any exit code a test expects.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// Text for the failure message of QVERIFY2: the exit code on its own line, then standard output,
// then standard error. Callers take constData() of the temporary inside the same macro call, so
// the pointer must not be kept beyond it.
QByteArray describe(const Peers::Result &result) {
    return "exit " + QByteArray::number(result.exitCode) + "\n" + result.out + result.err;
}

// Here a link to a directory is listed as a directory, with its "/".
QStringList listing(const QString &root) {
    return PlovitTest::listing(root, PlovitTest::Links::FollowToDirectories);
}

// The row's args are a usage error: exit code 2, its message first, and
// nothing written where the tool ran.
void checkUsageError() {
    // QFETCH reads the row of whichever test is running, so this works from a plain function as
    // long as the caller's _data slot defines the columns args and message. A failing check
    // returns from this function only, not from the test that called it, so callers should do
    // nothing afterwards.
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    const Peers::Result result = tool(args, tmp.path());
    QCOMPARE(result.exitCode, 2);
    // Only the first line is compared, so whatever the tool prints after its message is free to
    // change.
    QCOMPARE(QString::fromLocal8Bit(result.err).section('\n', 0, 0), message);
    // The rows name archives such as x.zip that do not exist. An empty directory shows that a
    // refused command line created neither the archive nor a temporary file.
    QCOMPARE(listing(tmp.path()), QStringList());
}

// Names ending in "/" become empty directories. Two totals used elsewhere depend on this tree: its
// files hold 5000 + 150000 + 200000 + 0 + 6 = 355006 bytes, and its five files and three
// directories plus the top directory make 9 entries. A change here must be carried into the
// literals of zipToStandardOutputPipe.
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
            // An archive that cannot be opened still yields a line, "name.zip []". An empty file
            // left by a redirected command that failed therefore compares equal on both sides
            // instead of vanishing from the comparison.
            Plovit archive(path);
            QStringList entries;
            if (archive.open(Plovit::mdUnzip)) {
                PlovitFileInfo info;
                for (bool more = archive.goToFirstFile(); more; more = archive.goToNextFile()) {
                    archive.getCurrentFileInfo(&info);
                    // One entry reads "a.txt 0012ab3f 8": name, CRC padded to eight hex digits,
                    // method number. Sizes and times are left out, since two compressors may reach
                    // different sizes for the same content. The method comes last so that
                    // infoZipParity can strip it with a pattern anchored on the following "," or
                    // "]".
                    entries.append(QStringLiteral("%1 %2 %3")
                                       .arg(info.name)
                                       .arg(info.crc, 8, 16, QLatin1Char('0'))
                                       .arg(info.method));
                }
            }
            // The entries keep directory order, so two archives with the same content in another
            // order count as different.
            state.append(item + " [" + entries.join(", ") + "]");
        } else {
            // Hex keeps binary content intact in a string and free of line breaks. The " = " after
            // the name is also what infoZipParity looks for when it drops an ignored file, so the
            // two must change together.
            state.append(item + " = " + QString::fromLatin1(PlovitTest::readFile(path).toHex()));
        }
    }
    return state;
}

// Whether password opens the only entry of a traditionally encrypted archive
// past the check byte, which readers take from the CRC's high byte or, with a
// data descriptor, from the DOS time's.
bool passesCheckByte(const QByteArray &archive, const QByteArray &plain, const char *password) {
    // The cast to quint8 matters: a plain char of 0x80 or more may be negative and would spoil the
    // sums and shifts below.
    const auto field = [&](int at) { return quint8(archive.at(at)); };
    // A local header is 30 fixed bytes, then the name, whose length stands at offset 26, then the
    // extra field, whose length stands at 28, both little-endian. For "a.txt" with no extra field
    // the data begins at 30 + 5 + 0 = 35.
    const int dataAt = 30 + (field(26) | field(27) << 8) + (field(28) | field(29) << 8);
    // The traditional cipher puts a 12-byte header in front of the compressed data, and the check
    // byte comes from decrypting it with the password.
    const quint8 check = zbCheckByte(archive.mid(dataAt, 12), password);
    // Offset 11 is the high byte of the DOS time. Either value counts as a pass whatever the
    // entry's flags say, so an archive on which "wrong" fails here is refused by a reader using
    // either convention.
    return check == quint8(zbCrc32(plain) >> 24) || check == field(11);
}

// Info-ZIP's encrypted archive of a.txt. Its cipher header is random, so one
// password in 256 passes the check byte and then fails on the data: made
// again until "wrong" is refused at the check, as the wrong-password row needs.
bool makeEncryptedArchive(const QString &root) {
    const QString path = root + "/enc.zip";
    // Each attempt has only a small chance of a header that "wrong" happens to pass, so 32 in a
    // row is practically out of reach; should it happen, the false result fails the caller's
    // QVERIFY instead of looping on.
    for (int attempt = 0; attempt < 32; ++attempt) {
        // With the old file gone, zip makes a new archive instead of updating the one from the
        // last attempt.
        QFile::remove(path);
        if (!Peers::zip(root, {"-q", "-P", "right", "enc.zip", "a.txt"}).ok())
            return false;
        const QByteArray archive = PlovitTest::readFile(path);
        // The shortest length that holds a local header and a cipher header; passesCheckByte
        // indexes the bytes without checking the size itself.
        if (archive.size() < 30 + 12)
            return false;
        const QByteArray plain = PlovitTest::readFile(root + "/a.txt");
        // The right password passing shows that the check is read where readers read it.
        if (!passesCheckByte(archive, plain, "right"))
            return false;
        // "wrong" has to miss both possible check bytes. Then unzip reports a wrong password,
        // instead of going on to decrypt garbage and failing with a data error and another exit
        // code.
        if (!passesCheckByte(archive, plain, "wrong"))
            return true;
    }
    return false;
}

// The same start for both tools: a small tree, an archive of part of it made
// by Info-ZIP, a file in the way of extraction, names that clash under -j, a
// damaged archive and an encrypted one.
bool makeParityTree(const QString &root) {
    // The steps depend on their order: both archives need a.txt on disk, and && stops at the first
    // step that fails. old.zip ends up with three entries, a.txt, sub/ and sub/b.txt, which is the
    // "3 entries" a parity row looks for. dest/a.txt is the file in the way, recognisable by its
    // content "mine".
    return Peers::makeTree(root, {{"a.txt", PlovitTest::textBytes(5000, 21)},
                                  {".hidden", "hidden"},
                                  {"sub/b.txt", PlovitTest::textBytes(3000, 22)},
                                  {"empty/", ""},
                                  {"dup/x/s.txt", "one"},
                                  {"dup/y/s.txt", "two"}}) &&
           Peers::zip(root, {"-q", "-r", "old.zip", "a.txt", "sub"}).ok() &&
           makeEncryptedArchive(root) && Peers::makeTree(root, {{"dest/a.txt", "mine"}});
}

// The same bit is flipped in the local and the central CRC, so the two headers agree with each
// other and the data still inflates. The damage shows only when the extracted bytes are checked
// against the CRC. good.txt comes first, which lets tests see whether an entry already extracted
// is kept or taken back.
bool addDamagedArchive(const QString &root) {
    ZipBuilder builder;
    builder.addEntry("good.txt", PlovitTest::textBytes(800, 23), 8);
    ZipBuilder::Entry &bad = builder.addEntry("bad.txt", PlovitTest::textBytes(900, 24), 8);
    bad.local.crc ^= 1;
    bad.central.crc ^= 1;
    return PlovitTest::writeFile(root + "/damaged.zip", builder.build());
}

// Python zipfile's sizes of each entry, and from the central directory's own
// bytes how many ZIP64 fields each header's extra field holds: one line per
// entry, "name length size fields".
QStringList zip64Census(const QString &archive, QString *log) {
    // zipfile gives the true sizes, but it hides how they were stored, so the script walks the
    // central headers itself. It searches for each header's signature, reads the name and extra
    // lengths at offsets 28 and 30, and counts the extra records of kind 1, ZIP64's. Each record
    // is 4 bytes of kind and size plus its data. A line for a stored six-byte file reads "h.txt 6
    // 6 1".
    const Peers::Result result = Peers::python(QStringLiteral(R"PY(
import struct, sys, zipfile
def fields(extra):
    count, at = 0, 0
    while at + 4 <= len(extra):
        kind, size = struct.unpack('<HH', extra[at:at + 4])
        count += kind == 1
        at += 4 + size
    return count
data = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[1]) as archive:
    at = 0
    for info in archive.infolist():
        at = data.index(b'PK\x01\x02', at)
        names, extras = struct.unpack('<HH', data[at + 28:at + 32])
        extra = data[at + 46 + names:at + 46 + names + extras]
        print(info.filename, info.file_size, info.compress_size, fields(extra))
        at += 46
)PY"),
                                               {archive});
    // A failed script still returns the lines it printed before failing, so callers check the
    // number of lines first; its error text is only added to log.
    if (!result.ok())
        log->append(QString::fromUtf8(result.err));
    return QString::fromUtf8(result.out).split('\n', Qt::SkipEmptyParts);
}

// The tool's list line of an entry: length, method, size, ratio, date, time,
// CRC and name.
QString listLine(quint64 length, quint64 size, const QString &name) {
    // The numbers and the name are exact, while ratio, date, time and CRC are checked for their
    // form only. The name is escaped so that the dot in "a.txt" matches just a dot. The pattern's
    // ^ and $ are meant for single lines, so it has to be used through printedLine, which turns on
    // multi-line matching.
    return QStringLiteral("^\\s*%1\\s+(Stored|Defl:[NXFS])\\s+%2\\s+\\d+%\\s+\\d{4}-\\d\\d-\\d\\d "
                          "\\d\\d:\\d\\d\\s+[0-9a-f]{8}\\s+%3$")
        .arg(length)
        .arg(size)
        .arg(QRegularExpression::escape(name));
}

// True when any one line of the output matches the pattern; it says nothing about the order of
// lines or how many match.
bool printedLine(const QByteArray &out, const QString &pattern) {
    return QRegularExpression(pattern, QRegularExpression::MultilineOption)
        .match(QString::fromLocal8Bit(out))
        .hasMatch();
}

// Sparse files and a little room beside them, in an optimised build.
QString largeCaseSkipReason(const QString &dir) {
    // An empty string means that the case can run. Otherwise the text is the reason to hand to
    // QSKIP.
    return PlovitTest::largeCaseSkipReason(
        dir, QStringLiteral("zips and reads an entry of 4 GiB in full; run in the optimised "
                            "builds only"));
}

// The methods zip -Z names, with the name 7-Zip's "7zz l -slt" gives each.
struct ZipMethod {
    // The spelling given to the tool's -Z option, which also appears in its messages and in the
    // "writes" line of --version.
    const char *name;
    // ZIP's own method number, as the library's lists of readable and writable methods use it.
    int number;
    const char *sevenZip;
};
// The order counts. zipMethodUsage builds the expected "it writes ..." list by walking this table,
// so the names must stand in the order in which the tool prints them.
const ZipMethod zipMethods[] = {{"store", 0, "Store"},  {"deflate", 8, "Deflate"},
                                {"bzip2", 12, "BZip2"}, {"lzma", 14, "LZMA:eos"},
                                {"xz", 95, "xz"},       {"zstd", 93, "zstd"}};

// 7-Zip's "Method" of each entry, by path.
QMap<QString, QString> sevenZipMethods(const QString &archive) {
    // With -slt 7-Zip prints a block of "Key = value" lines for each entry. The last path seen is
    // remembered until a method line claims it, so a path without a method never enters the map.
    // If 7-Zip fails the map is empty, and value() then gives an empty string that matches no
    // expected method.
    const Peers::Result listed = Peers::run("7zz", {"l", "-slt", archive});
    QMap<QString, QString> methods;
    QString path;
    for (const QString &line : QString::fromLocal8Bit(listed.out).split('\n')) {
        // 7 is the length of "Path = ", and 9 below is that of "Method = ".
        if (line.startsWith("Path = "))
            path = line.mid(7);
        else if (line.startsWith("Method = "))
            methods.insert(path, line.mid(9));
    }
    return methods;
}

// What 7-Zip extracts from the archive below dir: each file's bytes by name.
QMap<QString, QByteArray> sevenZipExtract(const QString &archive, const QString &dir,
                                          const QByteArray &password = QByteArray()) {
    // -y answers 7-Zip's questions in advance, so that it cannot stop to wait for input.
    QStringList args{"x", "-y", "-o" + dir, archive};
    // The password becomes the second argument, directly after the command "x". It is one list
    // element, so the space in "methods pass" needs no quoting.
    if (!password.isEmpty())
        args.insert(1, "-p" + QString::fromLatin1(password));
    QMap<QString, QByteArray> files;
    // A failed extraction gives an empty map. A loop over that map would check nothing, so callers
    // also compare its keys or its size, or look up names they expect.
    if (!Peers::run("7zz", args).ok())
        return files;
    for (const QString &item : listing(dir)) {
        if (!item.endsWith('/'))
            files.insert(item, PlovitTest::readFile(dir + "/" + item));
    }
    return files;
}

// Each entry as Python's zipfile finds it in the archive, its data as stored
// (compressed, encrypted) read from behind the local header by hand: one
// line of name, method, flags, CRC, sizes and the data in hex. Flag bit 3
// (a data descriptor after the data) is left out: whether to write one is
// the writer's choice for the entries it streams, deflated ones among them.
QStringList storedEntries(const QString &archive) {
    // The data offset is worked out from the local header's own name and extra lengths, at 26 and
    // 28, because the local extra field may differ in length from the central one. Masking the
    // flags with ~8 clears bit 3 alone; the encryption bit and the others stay in the comparison.
    const Peers::Result result = Peers::python(
        "import struct, sys, zipfile\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "with zipfile.ZipFile(sys.argv[1]) as archive:\n"
        "    for i in archive.infolist():\n"
        "        n, e = struct.unpack('<HH', data[i.header_offset + 26:i.header_offset + 30])\n"
        "        at = i.header_offset + 30 + n + e\n"
        "        print(i.filename, i.compress_type, i.flag_bits & ~8, i.CRC, i.compress_size,\n"
        "              i.file_size, data[at:at + i.compress_size].hex())\n",
        {archive});
    // Failure gives an empty list, the same as an archive without entries, so a test that relies
    // on the result must first check that it is not empty.
    return result.ok() ? QString::fromLatin1(result.out).split('\n', Qt::SkipEmptyParts)
                       : QStringList();
}

// The data of one entry as stored.
QByteArray storedData(const QString &archive, const QString &name) {
    for (const QString &line : storedEntries(archive)) {
        const QStringList fields = line.split(' ');
        // A line has seven fields separated by single spaces, the data last. An empty entry still
        // has seven, the last one empty. A name with a space in it would give more and is passed
        // over, so this suits simple names only.
        if (fields.size() == 7 && fields.first() == name)
            return QByteArray::fromHex(fields.last().toLatin1());
    }
    return QByteArray();
}

} // namespace

// Qt Test runs the private slots in the order declared; a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. The class has no fields: each test
// builds its input in a temporary directory of its own, so tests do not depend on one another. A
// new test needs its declaration here as well as its definition.
class TestTool : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase();
    void zipPassesPeers_data();
    void zipPassesPeers();
    void zipSkipsWhatItCannotArchive();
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
    void unzipToStandardOutput_data();
    void unzipToStandardOutput();
    void zipUpdatesInPlace();
    void zipToStandardOutputPipe_data();
    void zipToStandardOutputPipe();
    void zipSameBytesForThreadCounts_data();
    void zipSameBytesForThreadCounts();
    void unzipAsksOnTerminal_data();
    void unzipAsksOnTerminal();
    void helpListsEveryOption();
    void zip64FieldsOfInfoZip_data();
    void zip64FieldsOfInfoZip();
    void entryPastFourGiB();
    void unzipLimitUsage_data();
    void unzipLimitUsage();
    void unzipLimits_data();
    void unzipLimits();
    void unzipDuplicateNames_data();
    void unzipDuplicateNames();
    void warnsOfShortEndRecord_data();
    void warnsOfShortEndRecord();
    void zipWritesEachMethod_data();
    void zipWritesEachMethod();
    void zipMethodUsage_data();
    void zipMethodUsage();
    void zipKeepsEntriesOfEveryMethod_data();
    void zipKeepsEntriesOfEveryMethod();
    void readsEveryMethod_data();
    void readsEveryMethod();
    void unreadableMethod_data();
    void unreadableMethod();
    void versionNamesMethods();
};

// The tool is built with the tests wherever they are (or the suite leaves
// this test out): a missing tool is a failure, never a pass.
void TestTool::initTestCase() {
    // When initTestCase fails, Qt Test does not run the other slots, so the report shows this one
    // message instead of a failure in every test.
    QVERIFY2(!PlovitTest::toolPath().isEmpty() && QFileInfo(PlovitTest::toolPath()).isExecutable(),
             "the example tool is not built");
}

void TestTool::zipPassesPeers_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << QByteArray();
    QTest::newRow("encrypted") << QByteArray("s3cret");
}

void TestTool::zipPassesPeers() {
    QFETCH(QByteArray, password);
    QTemporaryDir tmp;
    // The tree gets a name of its own below the temporary directory, because the test is about
    // that name appearing in front of every entry.
    const QString source = tmp.filePath("tree");
    QVERIFY(makeSampleTree(source));
    QVERIFY(Peers::makeTree(tmp.path(), {{"single.txt", "one file"}}));
    QStringList args;
    // The password option goes before the command word, so this also covers options in that
    // position.
    if (!password.isEmpty())
        args << "--password" << QString::fromLatin1(password);
    const QString archive = tmp.filePath("out.zip");
    // Run in tmp.path() with relative arguments, since those become the entry names:
    // "tree/sub/b.bin", not an absolute path.
    const Peers::Result zipped =
        tool(args + QStringList{"zip", archive, "tree", "single.txt"}, tmp.path());
    QVERIFY2(zipped.ok(), describe(zipped).constData());

    QString log;
    QVERIFY2(Peers::unzipTest(archive, password, &log), qPrintable(log));
    QVERIFY2(Peers::pythonTest(archive, password, &log), qPrintable(log));
    QVERIFY2(Peers::sevenZipTest(archive, password, &log), qPrintable(log));
    // bsdtarTest takes no password, so it checks the plain archive only.
    if (password.isEmpty())
        QVERIFY2(Peers::bsdtarTest(archive, &log), qPrintable(log));

    // A directory argument recurses with its own name in front, folders included.
    const QJsonArray entries = Peers::pythonList(archive, password);
    QStringList names;
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        const QString name = entry.value("filename").toString();
        names.append(name);
        // Directory entries carry no data to compare; their names are still checked with the rest.
        if (name.endsWith('/'))
            continue;
        const QString path = tmp.filePath(name);
        QCOMPARE(QByteArray::fromHex(entry.value("data_hex").toString().toLatin1()),
                 PlovitTest::readFile(path));
        // Bit 0 of the flags marks an encrypted entry. Without this check, an archive written in
        // plain form despite the password would pass, since the peers would simply ignore the
        // password.
        QCOMPARE(entry.value("flag_bits").toInt() & 1, password.isEmpty() ? 0 : 1);
    }
    // The expected names are the eight items of the tree with "tree/" in front, then "tree/"
    // itself and single.txt, ten in all. Both lists are sorted because the order of entries is not
    // under test here.
    QStringList expected = listing(source);
    for (QString &item : expected)
        item.prepend("tree/");
    expected << "tree/"
             << "single.txt";
    expected.sort();
    names.sort();
    QCOMPARE(names, expected);
}

// zip -r over a tree with a link to a directory, a link back to the top
// below it (reached twice), a broken link and a FIFO: each name passed over
// is printed once, and the archive holds what Info-ZIP's zip -r takes from
// the tree without the loop (which it would follow without end).
void TestTool::zipSkipsWhatItCannotArchive() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("tree");
    QVERIFY(Peers::makeTree(source, {{"a.txt", PlovitTest::textBytes(2000, 31)},
                                     {".hidden", "hidden"},
                                     {"sub/b.txt", PlovitTest::textBytes(1000, 32)},
                                     {"empty/", ""}}));
    // "linked" resolves to sub, so everything below sub can be reached by two paths. That is why
    // the loop made by sub/up is reported twice, as tree/linked/up and as tree/sub/up.
    QVERIFY(QFile::link("sub", source + "/linked"));
    QVERIFY(QFile::link("..", source + "/sub/up"));
    QVERIFY(QFile::link("nowhere", source + "/broken"));
    // Opening a FIFO for reading normally blocks until something writes to it, so a tool that
    // treated it as a file would hang here.
    QCOMPARE(mkfifo(QFile::encodeName(source + "/fifo").constData(), 0644), 0);

    const QString ours = tmp.filePath("ours.zip");
    const Peers::Result zipped = tool({"zip", ours, "tree"}, tmp.path());
    QVERIFY2(zipped.ok(), describe(zipped).constData());
    // The whole of standard error is compared, so an extra message, a repeated one or a change of
    // order fails the test. The exit code is still 0: names passed over do not make the command
    // fail.
    QCOMPARE(QString::fromLocal8Bit(zipped.err),
             QStringLiteral("plovit: skipping tree/broken: broken link\n"
                            "plovit: skipping tree/fifo: not a regular file\n"
                            "plovit: skipping tree/linked/up: link loop\n"
                            "plovit: skipping tree/sub/up: link loop\n"));
    QString log;
    QVERIFY2(Peers::unzipTest(ours, QByteArray(), &log), qPrintable(log));

    // Only the loop is taken away. The broken link, the FIFO and the followed link to sub stay, so
    // the name lists also show that both tools treat those alike.
    QVERIFY(QFile::remove(source + "/sub/up"));
    const QString theirs = tmp.filePath("theirs.zip");
    QVERIFY(Peers::zip(tmp.path(), {"-q", "-r", theirs, "tree"}).ok());
    QStringList ourNames = ZeCompress::getFileList(ours);
    QStringList theirNames = ZeCompress::getFileList(theirs);
    ourNames.sort();
    theirNames.sort();
    QCOMPARE(ourNames, theirNames);
}

void TestTool::unzipInfoZipArchive_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::newRow("plain") << QByteArray();
    QTest::newRow("encrypted") << QByteArray("pa55");
}

void TestTool::unzipInfoZipArchive() {
    QFETCH(QByteArray, password);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("tree");
    QVERIFY(makeSampleTree(source));
    const QString archive = tmp.filePath("in.zip");
    QStringList zipArgs{"-r", "-q"};
    if (!password.isEmpty())
        zipArgs << "-P" << QString::fromLatin1(password);
    // Zipping "." from inside the tree gives names without a top directory, so extracting into
    // dest reproduces source itself and the two can be compared directly.
    const Peers::Result zipped = Peers::zip(source, zipArgs + QStringList{archive, "."});
    QVERIFY2(zipped.ok(), describe(zipped).constData());

    QStringList args;
    if (!password.isEmpty())
        args << "--password" << QString::fromLatin1(password);
    const QString dest = tmp.filePath("dest");
    // The destination is given as a bare second argument here; other tests use -d.
    const Peers::Result unzipped = tool(args + QStringList{"unzip", archive, dest});
    QVERIFY2(unzipped.ok(), describe(unzipped).constData());
    const Peers::Result diff = Peers::run("diff", {"-r", source, dest});
    QVERIFY2(diff.ok(), describe(diff).constData());
    QCOMPARE(listing(dest), listing(source));

    if (!password.isEmpty()) {
        // Without the password the entries cannot be read, and nothing stays.
        const QString denied = tmp.filePath("denied");
        // The same archive without its password. The message must name the option that would help,
        // so the test looks for "--password" in it.
        const Peers::Result refused = tool({"unzip", archive, denied});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains("--password"), refused.err.constData());
        // Directories may remain after the refusal, but each item listed must end in "/": no file,
        // not even a partial one, may be left.
        for (const QString &item : listing(denied))
            QVERIFY2(item.endsWith('/'), qPrintable(item));
    }
}

void TestTool::listAndTest() {
    QTemporaryDir tmp;
    const QString source = tmp.filePath("tree");
    QVERIFY(makeSampleTree(source));
    const QString archive = tmp.filePath("in.zip");
    QVERIFY(Peers::zip(source, {"-r", "-q", archive, "."}).ok());

    const Peers::Result listed = tool({"list", archive});
    QVERIFY2(listed.ok(), describe(listed).constData());
    const QString text = QString::fromLocal8Bit(listed.out);
    // Python's reading of the archive supplies the expected figures, so the tool's listing is not
    // checked against its own library.
    const QJsonArray entries = Peers::pythonList(archive);
    QVERIFY(!entries.isEmpty());
    for (const QJsonValue &value : entries) {
        const QJsonObject entry = value.toObject();
        // length, method, size, ratio, date, time, CRC and name on one line
        const QString line =
            QStringLiteral("^\\s*%1\\s+(Stored|Defl:[NXFS])\\s+%2\\s+\\d+%\\s+\\d{4}-\\d\\d-\\d\\d "
                           "\\d\\d:\\d\\d\\s+%3\\s+%4$")
                .arg(entry.value("file_size").toInt())
                .arg(entry.value("compress_size").toInt())
                .arg(entry.value("crc").toVariant().toULongLong(), 8, 16, QLatin1Char('0'))
                .arg(QRegularExpression::escape(entry.value("filename").toString()));
        QVERIFY2(
            QRegularExpression(line, QRegularExpression::MultilineOption).match(text).hasMatch(),
            qPrintable(line + "\n" + text));
    }
    QVERIFY(text.contains(QStringLiteral("%1 entries").arg(entries.size())));

    const Peers::Result tested = tool({"test", archive});
    QVERIFY2(tested.ok(), describe(tested).constData());
    QVERIFY(tested.out.contains("no errors"));
}

void TestTool::damagedArchive() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("good.txt", "fine", 8);
    // Flipping the same bit in both headers keeps them consistent, so the entry is found and
    // decompressed normally and the error can come only from comparing the data with its CRC.
    ZipBuilder::Entry &bad = builder.addEntry("bad.txt", PlovitTest::textBytes(4000, 14), 8);
    bad.local.crc ^= 0x10;
    bad.central.crc ^= 0x10;
    const QString archive = tmp.filePath("damaged.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));

    const Peers::Result tested = tool({"test", archive});
    QCOMPARE(tested.exitCode, 1);
    QVERIFY2(tested.err.contains("damaged data in entry \"bad.txt\" (CRC mismatch)"),
             tested.err.constData());
    // The count shows that testing covers both entries and reports on the archive as a whole.
    QVERIFY2(tested.err.contains("1 of 2 entries failed"), tested.err.constData());

    // A failed extraction takes back what it wrote.
    const QString dest = tmp.filePath("dest");
    const Peers::Result unzipped = tool({"unzip", archive, dest});
    // good.txt stands before the damaged entry and is sound, yet the empty listing expects it to
    // be gone too: without --keep-going an extraction leaves all of its files or none.
    QCOMPARE(unzipped.exitCode, 1);
    QCOMPARE(listing(dest), QStringList());

    // Bytes with no ZIP structure at all must produce a plain message and exit code 1, not an
    // empty listing.
    QVERIFY(PlovitTest::writeFile(tmp.filePath("junk.zip"), "no archive"));
    const Peers::Result junk = tool({"list", tmp.filePath("junk.zip")});
    QCOMPARE(junk.exitCode, 1);
    QVERIFY2(junk.err.contains("not a ZIP archive"), junk.err.constData());
}

void TestTool::unzipRefusesHostileNames() {
    QTemporaryDir sandbox;
    const QString archive = sandbox.filePath("hostile.zip");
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

void TestTool::unzipHostileTrees_data() {
    QTest::addColumn<QString>("tree");      // what stands in dest before
    QTest::addColumn<QStringList>("flags"); // before "unzip"
    QTest::addColumn<QString>("message");   // on standard error; empty: success
    // The "@" in a message stands for the destination path, which is known only once the test has
    // made its temporary directory.
    QTest::newRow("existing file")
        << "file" << QStringList()
        << "refusing to overwrite @/a.txt (give -o to overwrite, or -n to skip existing files)";
    QTest::newRow("existing file, -o") << "file" << QStringList{"-o"} << "";
    // Even with -o the tool must not write through a link that already stands in the destination.
    // Following it would put sub/b.txt into another directory.
    QTest::newRow("directory link")
        << "dirlink" << QStringList{"-o"} << "its path meets the symbolic link sub";
    QTest::newRow("link entry outside") << "outside" << QStringList() << "refusing link \"bad\"";
    QTest::newRow("clean") << "" << QStringList() << "";
}

// The source tree holds a.txt, sub/b.txt and a link l -> sub/b.txt; zip -y
// keeps the link as a link entry.
void TestTool::unzipHostileTrees() {
    QFETCH(QString, tree);
    QFETCH(QStringList, flags);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    const QString source = tmp.filePath("src");
    QVERIFY(Peers::makeTree(source, {{"a.txt", "from the archive"}, {"sub/b.txt", "beta"}}));
    QVERIFY(QFile::link("sub/b.txt", source + "/l"));
    // Placed in the destination, this link would point two levels up, outside the tree being
    // extracted. It is added for one row only, since its presence makes the whole archive refused.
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
        // "elsewhere" is a real directory beside dest, so a write through the link would succeed
        // and be noticed in the listing.
        QVERIFY(QDir().mkpath(tmp.filePath("elsewhere")));
        QVERIFY(QFile::link("../elsewhere", dest + "/sub"));
    }
    // The listing covers the whole temporary directory and not just dest, so a file that landed in
    // "elsewhere" or beside dest would show as a difference.
    const QStringList before = listing(tmp.path());

    const Peers::Result unzipped = tool(flags + QStringList{"unzip", archive, dest});
    if (!message.isEmpty()) {
        QCOMPARE(unzipped.exitCode, 1);
        message.replace("@", dest);
        QVERIFY2(QString::fromLocal8Bit(unzipped.err).contains(message),
                 describe(unzipped).constData());
        // A refusal must come before the first write: the entries that were in order are not
        // extracted either. The content of a.txt is checked separately, because a listing of names
        // would not show that it had been overwritten.
        QCOMPARE(listing(tmp.path()), before);
        if (tree == "file")
            QCOMPARE(PlovitTest::readFile(dest + "/a.txt"), QByteArray("mine"));
        return;
    }
    QVERIFY2(unzipped.ok(), describe(unzipped).constData());
    QCOMPARE(PlovitTest::readFile(dest + "/a.txt"), QByteArray("from the archive"));
    // symLinkTarget() gives an absolute path, so the relative target sub/b.txt has to resolve to
    // the file inside dest. Reading through the link afterwards shows that the target was
    // extracted as well.
    QCOMPARE(QFileInfo(dest + "/l").symLinkTarget(),
             QFileInfo(dest + "/sub/b.txt").absoluteFilePath());
    QVERIFY(QFileInfo(dest + "/l").isSymLink());
    QCOMPARE(PlovitTest::readFile(dest + "/l"), QByteArray("beta"));
}

void TestTool::usageErrors_data() {
    QTest::addColumn<QStringList>("args");
    // Exit code 2 means that the command line itself is wrong; 1 means that it was understood but
    // the work failed, as with a path or an archive that does not exist.
    QTest::addColumn<int>("exitCode");
    QTest::newRow("nothing") << QStringList() << 2;
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2;
    QTest::newRow("unknown option") << QStringList{"--fast", "list", "x.zip"} << 2;
    QTest::newRow("zip without paths") << QStringList{"zip", "x.zip"} << 2;
    QTest::newRow("zip of a missing path") << QStringList{"zip", "x.zip", "missing"} << 1;
    QTest::newRow("missing archive") << QStringList{"test", "missing.zip"} << 1;
    // -o is a valid option, but for unzip only; an option that does not fit the command is a usage
    // error and is not ignored.
    QTest::newRow("-o for zip") << QStringList{"-o", "zip", "x.zip", "."} << 2;
    // A thread count is a positive integer, for both commands and both spellings.
    QTest::newRow("zip --threads 0") << QStringList{"zip", "--threads", "0", "x.zip", "."} << 2;
    QTest::newRow("zip --threads=-2") << QStringList{"zip", "--threads=-2", "x.zip", "."} << 2;
    QTest::newRow("zip --threads=") << QStringList{"zip", "--threads=", "x.zip", "."} << 2;
    QTest::newRow("unzip -j abc") << QStringList{"unzip", "-j", "abc", "x.zip"} << 2;
    QTest::newRow("unzip -j4x") << QStringList{"unzip", "-j4x", "x.zip"} << 2;
    // A leading plus sign is refused although common number parsers accept it: the value has to
    // consist of digits.
    QTest::newRow("unzip --threads +3") << QStringList{"unzip", "--threads", "+3", "x.zip"} << 2;
}

void TestTool::usageErrors() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QTemporaryDir tmp;
    const Peers::Result result = tool(args, tmp.path());
    QCOMPARE(result.exitCode, exitCode);
    // Every failure, of either kind, names the program first, so that its messages can be told
    // apart in a script's output.
    QVERIFY2(result.err.startsWith("plovit: "), result.err.constData());
    QCOMPARE(listing(tmp.path()), QStringList()); // a failed zip leaves no archive
}

// zip --threads 1 and --threads 4 write the same bytes, for a new archive and
// for an update, whose replaced entry keeps its place among the kept ones.
void TestTool::zipSameBytesForThreadCounts_data() {
    QTest::addColumn<bool>("update");
    QTest::newRow("new archive") << false;
    QTest::newRow("update") << true;
}

void TestTool::zipSameBytesForThreadCounts() {
    QFETCH(bool, update);
    QTemporaryDir tmp;
    const int mib = 1024 * 1024;
    // The files run from empty to over 2 MiB, with text that compresses and noise that does not,
    // so that work of very different length is in progress together when there are several
    // threads. The tree gives 7 entries: five files, hollow/ and tree/ itself.
    QVERIFY(Peers::makeTree(tmp.path(),
                            {{"tree/empty.txt", ""},
                             {"tree/tiny.txt", "abc"},
                             {"tree/large.txt", PlovitTest::textBytes(2 * mib + 4321, 41)},
                             {"tree/noise.bin", PlovitTest::randomBytes(200000, 42)},
                             {"tree/large-noise.bin", PlovitTest::randomBytes(2 * mib + 1234, 43)},
                             {"tree/hollow/", ""},
                             {"keep1.txt", PlovitTest::textBytes(3000, 44)},
                             {"keep2.txt", PlovitTest::textBytes(3000, 45)}}));
    if (update) {
        // old.zip has tree/tiny.txt between the two kept files. Only from the middle can a
        // replaced entry show that it keeps its place and is not moved to the end.
        const Peers::Result old =
            tool({"zip", "-q", "old.zip", "keep1.txt", "tree/tiny.txt", "keep2.txt"}, tmp.path());
        QVERIFY2(old.ok(), describe(old).constData());
    }
    QByteArray first;
    for (const char *threads : {"1", "4"}) {
        const QString archive = QStringLiteral("t%1.zip").arg(threads);
        // Each thread count starts from its own copy of the same old archive; updating one file
        // twice would compare different starting points.
        if (update)
            QVERIFY(QFile::copy(tmp.filePath("old.zip"), tmp.filePath(archive)));
        const Peers::Result zipped =
            tool({"zip", "--threads", threads, archive, "tree"}, tmp.path());
        QVERIFY2(zipped.ok(), describe(zipped).constData());
        // In the update, 3 old entries meet 7 new ones of which tree/tiny.txt is already there: 1
        // replaced, 6 added, 3 + 6 = 9 in total.
        QVERIFY2(zipped.out.contains(update ? "9 entries (6 added, 1 replaced)"
                                            : "7 entries (7 added, 0 replaced)"),
                 zipped.out.constData());
        const QByteArray bytes = PlovitTest::readFile(tmp.filePath(archive));
        // The first pass only records the bytes and compares them with themselves; the pass with 4
        // threads makes the real comparison.
        if (first.isEmpty())
            first = bytes;
        QVERIFY2(bytes == first, threads);
    }
    // t4.zip is byte for byte the same by now, so checking t1.zip with the peers covers both.
    const QString archive = tmp.filePath("t1.zip");
    QString log;
    QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
    const QStringList names = ZeCompress::getFileList(archive);
    if (update)
        QCOMPARE(names.mid(0, 3), (QStringList{"keep1.txt", "tree/tiny.txt", "keep2.txt"}));
    QCOMPARE(names.size(), update ? 9 : 7);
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
void TestTool::infoZipParity_data() {
    // The first word is the program to run and the rest its arguments. The plovit column has
    // arguments only, since that program is fixed.
    QTest::addColumn<QStringList>("infoZip"); // program, then its arguments
    QTest::addColumn<QStringList>("plovit");
    QTest::addColumn<int>("infoZipExit");
    QTest::addColumn<int>("plovitExit");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("ignore");
    // Matched against standard output and standard error together. An empty value demands silence
    // only if the row passes -q; a row without it, such as one using -p, may print.
    QTest::addColumn<QString>("words"); // in the tool's output; empty: none printed
    const QStringList none;
    QTest::newRow("zip -r, new archive")
        << QStringList{"zip", "-q", "-r", "new.zip", "a.txt", ".hidden", "sub", "empty"}
        << QStringList{"zip", "-q", "-r", "new.zip", "a.txt", ".hidden", "sub", "empty"} << 0 << 0
        << "same" << none << "";
    // .hidden is new to old.zip and sub/b.txt is already in it, so this row covers adding and
    // replacing in one call.
    QTest::newRow("zip adds and replaces")
        << QStringList{"zip", "-q", "old.zip", ".hidden", "sub/b.txt"}
        << QStringList{"zip", "-q", "old.zip", ".hidden", "sub/b.txt"} << 0 << 0 << "same" << none
        << "";
    QTest::newRow("zip -0 stores")
        << QStringList{"zip", "-q", "-0", "st.zip", "a.txt"}
        << QStringList{"zip", "-q", "-0", "st.zip", "a.txt"} << 0 << 0 << "same" << none << "";
    // zip - writes the archive to standard output, here a file.
    QTest::newRow("zip -r - to standard output")
        << QStringList{"zip", "-q", "-r", "-", "a.txt", ".hidden", "sub", "empty", ">", "out.zip"}
        << QStringList{"zip", "-q", "-r", "-", "a.txt", ".hidden", "sub", "empty", ">", "out.zip"}
        << 0 << 0 << "same" << none << "";
    QTest::newRow("zip -0 - stores")
        << QStringList{"zip", "-q", "-r", "-0", "-", "a.txt", "sub", ">", "st.zip"}
        << QStringList{"zip", "-q", "-r", "-0", "-", "a.txt", "sub", ">", "st.zip"} << 0 << 0
        << "same" << none << "";
    // The redirection creates out.zip on both sides before the command fails, so both trees end
    // with an empty archive listed as "out.zip []".
    QTest::newRow("zip -, missing path")
        << QStringList{"zip", "-q", "-", "missing.txt", ">", "out.zip"}
        << QStringList{"zip", "-q", "-", "missing.txt", ">", "out.zip"} << 12 << 1 << "same" << none
        << "missing.txt: no such file or directory";
    // With the directories dropped, both files would be called s.txt. Neither tool may leave a
    // dup.zip behind.
    QTest::newRow("zip -j, clashing names")
        << QStringList{"zip", "-q", "-j", "dup.zip", "dup/x/s.txt", "dup/y/s.txt"}
        << QStringList{"zip", "-q", "-j", "dup.zip", "dup/x/s.txt", "dup/y/s.txt"} << 16 << 1
        << "same" << none << "duplicate entry name \"s.txt\"";
    QTest::newRow("zip, missing path")
        << QStringList{"zip", "-q", "old.zip", "missing.txt"}
        << QStringList{"zip", "-q", "old.zip", "missing.txt"} << 12 << 1 << "same" << none
        << "missing.txt: no such file or directory";
    // dest/a.txt already exists with other content, so the trees can end alike only if it was
    // replaced; the -n row below expects it to survive while sub/b.txt is extracted.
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
    // The pattern s* reaches the program unexpanded, as no shell is involved. It has to match
    // sub/b.txt, so the star also crosses a "/".
    QTest::newRow("unzip wildcard") << QStringList{"unzip", "-q", "old.zip", "s*", "-d", "out"}
                                    << QStringList{"unzip", "-q", "old.zip", "s*", "-d", "out"} << 0
                                    << 0 << "same" << none << "";
    QTest::newRow("unzip, no match")
        << QStringList{"unzip", "-q", "old.zip", "nothing", "-d", "out"}
        << QStringList{"unzip", "-q", "old.zip", "nothing", "-d", "out"} << 11 << 1 << "same"
        << QStringList{"out/"} << "no entry matches nothing";
    // With standard input closed nobody can answer, and the tool then stops before writing.
    // Info-ZIP goes on with the files that are not in the way, hence "unchanged" even though the
    // exit codes agree.
    QTest::newRow("unzip, file in the way, no terminal")
        << QStringList{"unzip", "-q", "old.zip", "-d", "dest"}
        << QStringList{"unzip", "-q", "old.zip", "-d", "dest"} << 1 << 1 << "unchanged" << none
        << "refusing to overwrite";
    QTest::newRow("unzip, damaged entry")
        << QStringList{"unzip", "-q", "damaged.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "damaged.zip", "-d", "out"} << 2 << 1 << "unchanged" << none
        << "damaged data in entry \"bad.txt\" (CRC mismatch)";
    // With --keep-going the sound entry stays, as it does with Info-ZIP. The bad file itself is
    // ignored in the comparison, because only Info-ZIP leaves it on disk.
    QTest::newRow("unzip --keep-going, damaged entry")
        << QStringList{"unzip", "-q", "damaged.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "--keep-going", "damaged.zip", "-d", "out"} << 2 << 1
        << "same" << QStringList{"out/bad.txt"} << "damaged data in entry \"bad.txt\"";
    // This depends on makeEncryptedArchive having chosen an archive on which "wrong" is refused at
    // the check byte. Otherwise Info-ZIP would fail on the data with another exit code.
    QTest::newRow("unzip -P, wrong password")
        << QStringList{"unzip", "-q", "-P", "wrong", "enc.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "-P", "wrong", "enc.zip", "-d", "out"} << 82 << 1 << "same"
        << QStringList{"out/"} << "wrong password";
    QTest::newRow("unzip -P, right password")
        << QStringList{"unzip", "-q", "-P", "right", "enc.zip", "-d", "out"}
        << QStringList{"unzip", "-q", "-P", "right", "enc.zip", "-d", "out"} << 0 << 0 << "same"
        << none << "";
    // The two tools lay out their listings differently, so the row asks only that ours names the
    // entry and that listing changes nothing.
    QTest::newRow("unzip -l") << QStringList{"unzip", "-l", "old.zip"}
                              << QStringList{"unzip", "-l", "old.zip"} << 0 << 0 << "same" << none
                              << "sub/b.txt";
    QTest::newRow("-l alone") << QStringList{"unzip", "-l", "old.zip"}
                              << QStringList{"-l", "old.zip"} << 0 << 0 << "same" << none
                              << "3 entries";
    QTest::newRow("unzip -t, damaged")
        << QStringList{"unzip", "-t", "damaged.zip"} << QStringList{"unzip", "-t", "damaged.zip"}
        << 2 << 1 << "same" << none << "1 of 2 entries failed";
    // This row covers the exit code and that nothing is written to disk; the bytes on standard
    // output are compared in unzipToStandardOutput.
    QTest::newRow("unzip -p NAMES")
        << QStringList{"unzip", "-p", "old.zip", "sub/b.txt"}
        << QStringList{"unzip", "-p", "old.zip", "sub/b.txt"} << 0 << 0 << "same" << none << "";
    QTest::newRow("unzip -p, no match") << QStringList{"unzip", "-p", "old.zip", "nothing"}
                                        << QStringList{"unzip", "-p", "old.zip", "nothing"} << 11
                                        << 1 << "same" << none << "no entry matches nothing";
    QTest::newRow("-t, sound") << QStringList{"unzip", "-tq", "old.zip"}
                               << QStringList{"-t", "old.zip"} << 0 << 0 << "same" << none
                               << "no errors";
}

void TestTool::unzipToStandardOutput_data() {
    QTest::addColumn<QStringList>("zipArgs"); // Info-ZIP's zip, writing to standard output
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("password");
    QTest::newRow("every entry") << QStringList{"-q", "-r", "-", "a.txt", "sub"} << QStringList()
                                 << QString();
    // s* picks sub/ and sub/b.txt and leaves out a.txt, so the output must begin with data that is
    // not at the start of the archive.
    QTest::newRow("a wildcard, stored")
        << QStringList{"-q", "-0", "-r", "-", "a.txt", "sub"} << QStringList{"s*"} << QString();
    QTest::newRow("encrypted, the second entry")
        << QStringList{"-q", "-P", "right", "-r", "-", "a.txt", "sub"} << QStringList{"sub/b.txt"}
        << QStringLiteral("right");
}

// unzip -p gives Info-ZIP's bytes on standard output, from the archive file
// and from "-", the archive piped in as Info-ZIP's zip wrote it to a pipe.
void TestTool::unzipToStandardOutput() {
    QFETCH(QStringList, zipArgs);
    QFETCH(QStringList, names);
    QFETCH(QString, password);
    QTemporaryDir tmp;
    QVERIFY(makeParityTree(tmp.path()));
    // Because zip writes to a pipe it cannot go back to fill in its headers, which makes this a
    // different kind of archive from one written to a file.
    const Peers::Result piped = Peers::zip(tmp.path(), zipArgs);
    QVERIFY(piped.ok() && !piped.out.isEmpty());
    QVERIFY(PlovitTest::writeFile(tmp.filePath("piped.zip"), piped.out));
    QStringList options{"-p"};
    if (!password.isEmpty())
        options << "-P" << password;
    const Peers::Result theirs =
        Peers::run("unzip", options + QStringList{"piped.zip"} + names, tmp.path());
    // The output must not be empty, or two tools that both printed nothing would count as
    // agreeing.
    QVERIFY(theirs.ok() && !theirs.out.isEmpty());
    const Peers::Result fromFile =
        tool(QStringList{"unzip"} + options + QStringList{"piped.zip"} + names, tmp.path());
    QVERIFY2(fromFile.ok(), describe(fromFile).constData());
    QVERIFY(fromFile.out == theirs.out);
    // With -p standard output belongs to the data, and a clean run has nothing to say on standard
    // error either.
    QVERIFY(fromFile.err.isEmpty());
    // The same archive bytes are now fed to standard input, and "-" takes the place of the file
    // name. Names and password are as before, so the output must be too.
    const Peers::Result fromPipe = Peers::run(
        PlovitTest::toolPath(), QStringList{"unzip"} + options + QStringList{"-"} + names,
        tmp.path(), piped.out);
    QVERIFY2(fromPipe.ok(), describe(fromPipe).constData());
    QVERIFY(fromPipe.out == theirs.out);
}

void TestTool::infoZipParity() {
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
    // The tree is built once and then copied with cp -a, which keeps contents and times. Building
    // it twice would give different encrypted archives, because the cipher header is random, and
    // could give different file times.
    QVERIFY(makeParityTree(theirs) && addDamagedArchive(theirs));
    QVERIFY(Peers::run("cp", {"-a", theirs, ours}).ok());
    // The starting state of ours serves for both sides, as the two trees are copies at this point.
    const QStringList before = treeState(ours);

    // infoZip is the test's own copy of the row's value, so taking the program name off its front
    // does not alter the table.
    const QString program = infoZip.takeFirst();
    const Peers::Result peer = runRedirected(program, infoZip, theirs);
    QCOMPARE(peer.exitCode, infoZipExit);
    const Peers::Result result = runRedirected(PlovitTest::toolPath(), plovit, ours);
    QVERIFY2(result.exitCode == plovitExit, describe(result).constData());
    const QString printed = QString::fromLocal8Bit(result.out + result.err);
    // Silence is required only where the row asks for it with -q. Otherwise an empty words column
    // leaves the output unchecked here.
    if (words.isEmpty())
        QVERIFY2(printed.isEmpty() || !plovit.contains("-q"), describe(result).constData());
    else
        QVERIFY2(printed.contains(words), describe(result).constData());

    QStringList theirState = treeState(theirs);
    // A path ending in "/" matches a directory's line exactly, and a file matches by its "path = "
    // prefix. Ignoring "out/" therefore drops only the directory itself: a file below it would
    // still be compared. Only Info-ZIP's side is filtered, so the same item in our tree would fail
    // the row.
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
            // Removes the last field of each archive entry: "[a.txt 0012ab3f 8, sub/ 00000000 0]"
            // becomes "[a.txt 0012ab3f, sub/ 00000000]". The lookahead leaves the separators in
            // place, and a method other than 0 or 8 would stay and make the lists differ.
            const QRegularExpression method(QStringLiteral(" (0|8)(?=[,\\]])"));
            QStringList a = theirState;
            QStringList b = treeState(ours);
            for (QString &item : a)
                item.remove(method);
            for (QString &item : b)
                item.remove(method);
            QCOMPARE(b, a);
        } else {
            // With -0 both tools must have stored every entry, so the method numbers are compared
            // as well.
            QCOMPARE(treeState(ours), theirState);
        }
    } else {
        // This guards the row itself: if Info-ZIP had changed nothing, an unchanged tree of ours
        // would not show any difference between the tools.
        QVERIFY(theirState != before);
        QCOMPARE(treeState(ours), before);
    }
}

// plovit zip - into a pipe, read from it by peers that take a stream: the
// archive alone on standard output, the summary on standard error.
void TestTool::zipToStandardOutputPipe_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("expected");
    // zipfile needs to seek, so the script reads the whole pipe into memory first. testzip()
    // returns None only if every entry's CRC is right, and the count printed is then compared with
    // the 9 entries of the sample tree.
    const QString python = QStringLiteral(
        "python3 -c 'import sys, io, zipfile; z = zipfile.ZipFile(io.BytesIO("
        "sys.stdin.buffer.read())); assert z.testzip() is None; print(len(z.infolist()))'");
    QTest::newRow("deflated, zipfile") << "-6" << python << "9";
    QTest::newRow("stored, zipfile") << "-0" << python << "9";
    // bsdtar reads the stream as it comes: every file's bytes, in order.
    QTest::newRow("deflated, bsdtar stream") << "-6"
                                             << "bsdtar -xOf - | wc -c"
                                             << "355006";
    QTest::newRow("stored, bsdtar stream") << "-0"
                                           << "bsdtar -xOf - | wc -c"
                                           << "355006";
}

void TestTool::zipToStandardOutputPipe() {
    QFETCH(QString, level);
    QFETCH(QString, reader);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    QVERIFY(makeSampleTree(tmp.filePath("tree")));
    // A shell joins the two programs with a real pipe. The exit status is then that of the reader
    // alone, so the tool's own result is judged from err.txt and from what the reader counted.
    const QString command = QStringLiteral("'%1' zip %2 -r - tree 2>err.txt | %3")
                                .arg(PlovitTest::toolPath(), level, reader);
    const Peers::Result piped = Peers::run("sh", {"-c", command}, tmp.path());
    QVERIFY2(piped.ok(), describe(piped).constData());
    QCOMPARE(piped.out.trimmed(), expected.toLatin1());
    const QByteArray said = PlovitTest::readFile(tmp.filePath("err.txt"));
    // "-" stands where the archive's name would be. 355006 is the sum of the sample tree's file
    // sizes, the same number that bsdtar's output is measured against.
    QVERIFY2(said.startsWith("-: 9 entries, 355006 bytes in, "), said.constData());
}

// An update goes through a new file renamed into place: a failure half-way
// leaves the archive byte for byte as it was, and kept entries (AES ones too)
// are copied as they are stored.
void TestTool::zipUpdatesInPlace() {
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"a.txt", PlovitTest::textBytes(4000, 31)},
                                         {"b.txt", PlovitTest::textBytes(4000, 32)}}));
    const QString archive = tmp.filePath("u.zip");
    const Peers::Result made = tool({"zip", "-P", "pw", "--aes", archive, "a.txt"}, tmp.path());
    QVERIFY2(made.ok(), describe(made).constData());
    // Kept for the comparison of stored bytes after the update. The slice taken there starts at 30
    // + 5 + 11 = 46, behind the local header, the name "a.txt" and the 11-byte AES extra field, so
    // it lies within the entry's encrypted data.
    const QByteArray first = PlovitTest::readFile(archive);

    // No password is given, so the tool cannot decrypt a.txt and encrypt it again: the update can
    // succeed only by copying the entry as stored. b.txt is added in plain form.
    const Peers::Result added = tool({"zip", archive, "b.txt"}, tmp.path());
    QVERIFY2(added.ok(), describe(added).constData());
    QVERIFY2(added.out.contains("2 entries (1 added, 0 replaced)"), added.out.constData());
    QString log;
    QVERIFY2(Peers::sevenZipTest(archive, "pw", &log), qPrintable(log));
    // The AES entry's stored bytes went over unchanged.
    QVERIFY(PlovitTest::readFile(archive).contains(first.mid(30 + 5 + 11, 200)));

    const QByteArray second = PlovitTest::readFile(archive);
    // b.txt disappears from disk while its entry stays in the archive. Naming it after the new
    // c.txt makes the command fail although its first path is fine, so nothing of c.txt may reach
    // the archive.
    QVERIFY(QFile::remove(tmp.filePath("b.txt")));
    QVERIFY(Peers::makeTree(tmp.path(), {{"c.txt", "c"}}));
    const Peers::Result failed = tool({"zip", archive, "c.txt", "b.txt"}, tmp.path());
    QCOMPARE(failed.exitCode, 1);
    QCOMPARE(PlovitTest::readFile(archive), second);
    // The listing also shows that no temporary file is left beside the archive after the failure.
    QCOMPARE(listing(tmp.path()), (QStringList{"a.txt", "c.txt", "u.zip"}));
}

void TestTool::unzipAsksOnTerminal_data() {
    QTest::addColumn<QByteArray>("answers");
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    // One answer per file, in archive order: a.txt keeps "mine" and b.txt is replaced.
    QTest::newRow("no, then yes") << QByteArray("n\ny\n") << QByteArray("mine") << QByteArray("b");
    QTest::newRow("unknown, then All")
        << QByteArray("x\nA\n") << QByteArray("a") << QByteArray("b");
    // A single N settles every later file too. There is no second answer in the input, so a second
    // question would have nothing to read.
    QTest::newRow("None") << QByteArray("N\n") << QByteArray("mine") << QByteArray("mine");
}

// On a terminal (here script's), unzip asks for each file in the way.
void TestTool::unzipAsksOnTerminal() {
    QFETCH(QByteArray, answers);
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"a.txt", "a"}, {"b.txt", "b"}}));
    QVERIFY(tool({"zip", "-q", "t.zip", "a.txt", "b.txt"}, tmp.path()).ok());
    QVERIFY(Peers::makeTree(tmp.path(), {{"d/a.txt", "mine"}, {"d/b.txt", "mine"}}));
    // script runs the command on a pseudo-terminal and passes the answers to it. -q drops its own
    // messages, -e returns the command's exit code, -c gives the command, and the typescript goes
    // to /dev/null.
    const Peers::Result asked =
        Peers::run("script", {"-qec", PlovitTest::toolPath() + " unzip -d d t.zip", "/dev/null"},
                   tmp.path(), answers);
    // The program could not be run, which is a matter of the machine and not of the tool, so the
    // test is skipped and not failed.
    if (asked.exitCode == -1)
        QSKIP("script(1) is not installed");
    QVERIFY2(asked.ok(), describe(asked).constData());
    // The question shows the full path of the file in the way, although the command line gave only
    // the relative "d".
    QVERIFY2(asked.out.contains("replace " + tmp.filePath("d/a.txt").toLocal8Bit() +
                                "? [y]es, [n]o, [A]ll, [N]one: "),
             asked.out.constData());
    QCOMPARE(PlovitTest::readFile(tmp.filePath("d/a.txt")), a);
    QCOMPARE(PlovitTest::readFile(tmp.filePath("d/b.txt")), b);
}

// --help names every option the tool takes, and the README shows the same.
void TestTool::helpListsEveryOption() {
    const Peers::Result help = tool({"--help"});
    QVERIFY(help.ok());
    // The README is read from the source tree, so a new option has to be described there as well
    // as in --help, and its spelling added to the list below.
    const QByteArray readme = PlovitTest::readFile(PlovitTest::sourceDir() + "/README.md");
    for (const char *option : {"-r",
                               "-j",
                               "-P",
                               "-e",
                               "--aes",
                               "-q",
                               "-o",
                               "-n",
                               "-d",
                               "--keep-going",
                               "--threads",
                               "-l",
                               "-t",
                               "-0 .. -9",
                               "PLOVIT_PASSWORD",
                               "--max-bytes",
                               "--max-entries",
                               "-Z",
                               "--compression-method",
                               "--level",
                               "--version"}) {
        QVERIFY2(help.out.contains(option), option);
        QVERIFY2(readme.contains(option), option);
    }
    // Each option's text in one column at 28, however long its spelling.
    for (const QByteArray &line : help.out.split('\n')) {
        // No help line may be longer than 78 bytes, which keeps the text whole on an 80-column
        // terminal.
        QVERIFY2(line.size() <= 78, line.constData());
        // Three leading spaces mark a line that holds only description text, which must then have
        // exactly 28 spaces before its first character. Lines that begin with an option are
        // indented less and are not checked for this column.
        if (line.startsWith("   "))
            QVERIFY2(line.startsWith(QByteArray(28, ' ')) && line.at(28) != ' ', line.constData());
    }
}

// Info-ZIP's -fz gives every entry ZIP64 fields, the central sizes it moves
// there reading 0xFFFFFFFF: list and test read the true sizes, and an update
// keeps the entries with one ZIP64 field at most.
void TestTool::zip64FieldsOfInfoZip_data() {
    QTest::addColumn<QStringList>("flags");
    QTest::newRow("deflated") << QStringList();
    QTest::newRow("stored") << QStringList{"-0"};
}

void TestTool::zip64FieldsOfInfoZip() {
    QFETCH(QStringList, flags);
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"h.txt", "hello\n"},
                                         {"words.txt", PlovitTest::textBytes(5000, 51)},
                                         {"empty.txt", ""},
                                         {"more.txt", "added later"}}));
    const QString archive = tmp.filePath("a.zip");
    const Peers::Result zipped = Peers::zip(
        tmp.path(), flags + QStringList{"-q", "-fz", archive, "h.txt", "words.txt", "empty.txt"});
    QVERIFY2(zipped.ok(), describe(zipped).constData());
    QString log;
    const QStringList census = zip64Census(archive, &log);
    QCOMPARE(census.size(), 3);
    // Every line ends with the number of ZIP64 fields. Unless all are 1, the archive would not
    // contain the case that this test is about.
    for (const QString &line : census)
        QVERIFY2(line.endsWith(" 1"), qPrintable(line + log)); // the fixture is ZIP64 throughout

    const Peers::Result listed = tool({"list", archive});
    QVERIFY2(listed.ok(), describe(listed).constData());
    quint64 length = 0;
    quint64 size = 0;
    for (const QJsonValue &value : Peers::pythonList(archive)) {
        const QJsonObject entry = value.toObject();
        // Python resolves the ZIP64 fields, so these are the true sizes. Had the tool read the
        // 32-bit fields directly, its list would show 4294967295 instead.
        const quint64 entryLength = entry.value("file_size").toVariant().toULongLong();
        const quint64 entrySize = entry.value("compress_size").toVariant().toULongLong();
        QVERIFY2(printedLine(listed.out,
                             listLine(entryLength, entrySize, entry.value("filename").toString())),
                 listed.out.constData());
        length += entryLength;
        size += entrySize;
    }
    // 6 + 5000 + 0 bytes for h.txt, words.txt and empty.txt. This checks the fixture before the
    // sum is used to find the total line.
    QCOMPARE(length, quint64(5006));
    QVERIFY2(
        printedLine(listed.out,
                    QStringLiteral("^\\s*%1\\s+%2\\s+\\d+%\\s+3 entries$").arg(length).arg(size)),
        listed.out.constData());
    const Peers::Result tested = tool({"test", archive});
    QVERIFY2(tested.ok(), describe(tested).constData());
    // The whole output is compared, so an odd but valid ZIP64 layout must not cause a warning
    // either.
    QCOMPARE(tested.out, archive.toLocal8Bit() + ": 3 entries tested, no errors\n");
    QCOMPARE(tested.err, QByteArray());

    // Kept entries go over raw: sizes true, and the writer's ZIP64 field (if
    // any) is not doubled by the old one.
    const Peers::Result updated = tool({"zip", "-q", archive, "more.txt"}, tmp.path());
    QVERIFY2(updated.ok(), describe(updated).constData());
    QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
    QVERIFY2(Peers::pythonTest(archive, QByteArray(), &log), qPrintable(log));
    const QStringList after = zip64Census(archive, &log);
    QCOMPARE(after.size(), 4);
    // The old entries keep their order and the new one goes to the end. The lengths below run in
    // parallel with these names; "added later" is 11 bytes.
    const QStringList names{"h.txt", "words.txt", "empty.txt", "more.txt"};
    const QList<quint64> lengths{6, 5000, 0, 11};
    // The words of a census line are name, length, stored size and number of ZIP64 fields. Zero is
    // allowed for the last, because sizes this small do not need the field any more.
    for (int i = 0; i < after.size(); ++i) {
        const QStringList words = after.at(i).split(' ');
        QCOMPARE(words.size(), 4);
        QCOMPARE(words.at(0), names.at(i));
        QCOMPARE(words.at(1).toULongLong(), lengths.at(i));
        QVERIFY2(words.at(3).toInt() <= 1, qPrintable(after.at(i)));
    }
    const Peers::Result retested = tool({"test", archive});
    QVERIFY2(retested.ok(), describe(retested).constData());
}

// An entry past 4 GiB zipped by the tool itself (a sparse file ending in a
// few bytes of text): list shows its length, test reads it whole, and an
// update copies it with its 64-bit sizes.
void TestTool::entryPastFourGiB() {
    QTemporaryDir tmp;
    const QString skip = largeCaseSkipReason(tmp.path());
    if (!skip.isEmpty())
        QSKIP(qPrintable(skip));
    // 4294967296 + 4096 = 4294971392, which does not fit in the 32-bit size field, so the entry
    // cannot be described without ZIP64. The 4 is widened to qint64 before the shift, because the
    // shift would overflow an int.
    const qint64 length = (qint64(4) << 30) + 4096;
    {
        // resize() extends the file without writing data, so on a file system with sparse files it
        // takes hardly any space. "tail" occupies the last 4 bytes, so a reader that stopped early
        // or wrapped at 4 GiB would get a different CRC. The enclosing block destroys the QFile,
        // which flushes and closes it before the tool reads it.
        QFile big(tmp.filePath("big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(length - 4));
        QVERIFY(big.seek(length - 4) && big.write("tail") == 4);
    }
    QVERIFY(Peers::makeTree(tmp.path(), {{"small.txt", "small"}, {"more.txt", "more"}}));
    const QString archive = tmp.filePath("big.zip");
    const Peers::Result zipped = tool({"zip", "-q", archive, "big.bin", "small.txt"}, tmp.path());
    QVERIFY2(zipped.ok(), describe(zipped).constData());

    QString log;
    const QStringList census = zip64Census(archive, &log);
    QCOMPARE(census.size(), 2);
    // value() is used on the parts, so a line that is too short gives empty strings and a failed
    // comparison instead of an index out of range.
    const QStringList big = census.at(0).split(' ');
    QCOMPARE(big.value(0), QStringLiteral("big.bin"));
    QCOMPARE(big.value(1).toLongLong(), length);
    const quint64 size = big.value(2).toULongLong();
    QVERIFY(size > 0);

    const Peers::Result listed = tool({"list", archive});
    QVERIFY2(listed.ok(), describe(listed).constData());
    QVERIFY2(printedLine(listed.out, listLine(quint64(length), size, "big.bin")),
             listed.out.constData());
    // The total is the large file plus the 5 bytes of "small", which shows that the sum is also
    // kept in 64 bits.
    QVERIFY2(printedLine(listed.out,
                         QStringLiteral("^\\s*%1\\s+\\d+\\s+\\d+%\\s+2 entries$").arg(length + 5)),
             listed.out.constData());
    const Peers::Result tested = tool({"test", archive});
    QVERIFY2(tested.ok(), describe(tested).constData());
    QVERIFY2(tested.out.contains("2 entries tested, no errors"), tested.out.constData());

    const Peers::Result updated = tool({"zip", "-q", archive, "more.txt"}, tmp.path());
    QVERIFY2(updated.ok(), describe(updated).constData());
    const QStringList after = zip64Census(archive, &log);
    QCOMPARE(after.size(), 3);
    // Name, length, stored size and a single ZIP64 field must come out as before, which shows that
    // the update carried the large entry over without cutting its sizes or adding a second field.
    QCOMPARE(after.at(0), QStringLiteral("big.bin %1 %2 1").arg(length).arg(size));
    QVERIFY2(Peers::unzipTest(archive, QByteArray(), &log), qPrintable(log));
    const Peers::Result retested = tool({"test", archive});
    QVERIFY2(retested.ok(), describe(retested).constData());
    QVERIFY2(retested.out.contains("3 entries tested, no errors"), retested.out.constData());
}

// The limits take a positive integer, as --threads does, and only for unzip.
void TestTool::unzipLimitUsage_data() {
    QTest::addColumn<QStringList>("args");
    // x.zip does not exist in these rows. Getting the usage message and not one about the archive
    // shows that the options are checked before any file is opened.
    QTest::addColumn<QString>("message"); // the first line on standard error
    QTest::newRow("--max-bytes 0") << QStringList{"unzip", "--max-bytes", "0", "x.zip"}
                                   << "plovit: --max-bytes needs a positive integer, not \"0\"";
    QTest::newRow("--max-bytes=-5") << QStringList{"unzip", "--max-bytes=-5", "x.zip"}
                                    << "plovit: --max-bytes needs a positive integer, not \"-5\"";
    // The exponent form is refused: reading "1e6" as 1 would set a very different limit from the
    // one meant.
    QTest::newRow("--max-bytes 1e6") << QStringList{"unzip", "--max-bytes", "1e6", "x.zip"}
                                     << "plovit: --max-bytes needs a positive integer, not \"1e6\"";
    // 9223372036854775808 is 2 to the power 63, one more than a signed 64-bit integer can hold. It
    // must be refused, not wrapped to a negative limit.
    QTest::newRow("--max-bytes past 64 bits")
        << QStringList{"unzip", "--max-bytes", "9223372036854775808", "x.zip"}
        << "plovit: --max-bytes needs a positive integer, not \"9223372036854775808\"";
    QTest::newRow("--max-entries=") << QStringList{"unzip", "--max-entries=", "x.zip"}
                                    << "plovit: --max-entries needs a positive integer, not \"\"";
    QTest::newRow("--max-entries abc")
        << QStringList{"unzip", "--max-entries", "abc", "x.zip"}
        << "plovit: --max-entries needs a positive integer, not \"abc\"";
    QTest::newRow("--max-entries without value")
        << QStringList{"unzip", "x.zip", "--max-entries"} << "plovit: --max-entries needs a value";
    QTest::newRow("--max-bytes for zip") << QStringList{"zip", "--max-bytes", "10", "x.zip", "."}
                                         << "plovit: --max-bytes does not apply to this command";
    // unzip -l only lists, so the limit is refused there even though the command word is unzip.
    QTest::newRow("--max-entries for list")
        << QStringList{"unzip", "-l", "--max-entries", "3", "x.zip"}
        << "plovit: --max-entries does not apply to this command";
}

void TestTool::unzipLimitUsage() {
    checkUsageError();
}

// An Info-ZIP archive of a.txt (5000 bytes), b.txt (3000) and c.txt (100):
// a limit passed fails the call with nothing extracted; with --keep-going the
// entries within the limits are extracted and the others reported.
void TestTool::unzipLimits_data() {
    QTest::addColumn<QStringList>("args"); // after "unzip ARCHIVE -d out"
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("extracted");
    QTest::addColumn<QString>("message"); // in standard error; empty: nothing printed there
    const QStringList all{"a.txt", "b.txt", "c.txt"};
    // 5000 + 3000 + 100 = 8100: reaching the limit exactly is allowed, and 8099 in the next row is
    // one byte short.
    QTest::newRow("bytes at the limit") << QStringList{"--max-bytes", "8100"} << 0 << all << "";
    QTest::newRow("bytes past the limit")
        << QStringList{"--max-bytes=8099"} << 1 << QStringList() << "limit of 8099 bytes";
    QTest::newRow("entries at the limit") << QStringList{"--max-entries", "3"} << 0 << all << "";
    QTest::newRow("entries past the limit")
        << QStringList{"--max-entries", "2"} << 1 << QStringList() << "limit of 2 entries";
    // Only the entries asked for are counted: two names against a limit of one. The row below
    // likewise adds up just 5000 + 100 = 5100 bytes and passes.
    QTest::newRow("names past the entry limit")
        << QStringList{"--max-entries", "1", "a.txt", "c.txt"} << 1 << QStringList()
        << "limit of 1 entries";
    QTest::newRow("names within the byte limit")
        << QStringList{"--max-bytes", "5100", "a.txt", "c.txt"} << 0
        << QStringList{"a.txt", "c.txt"} << "";
    // Entries are admitted in archive order until the limit is reached, so c.txt is the one left
    // out.
    QTest::newRow("--keep-going, entries")
        << QStringList{"--keep-going", "--max-entries", "2"} << 1 << QStringList{"a.txt", "b.txt"}
        << "plovit: not extracting entry \"c.txt\": it would pass the limit of 2 entries\n"
           "plovit: ARCHIVE: 1 of 3 entries failed\n";
    // An entry that is refused does not use up the limit. a.txt takes 5000 bytes, b.txt would make
    // 8000 and is left out, and c.txt then brings the total to exactly 5100 and is extracted.
    QTest::newRow("--keep-going, bytes")
        << QStringList{"--keep-going", "--max-bytes", "5100"} << 1 << QStringList{"a.txt", "c.txt"}
        << "plovit: not extracting entry \"b.txt\": it would pass the limit of 5100 bytes\n"
           "plovit: ARCHIVE: 1 of 3 entries failed\n";
}

void TestTool::unzipLimits() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, extracted);
    QFETCH(QString, message);
    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"a.txt", PlovitTest::textBytes(5000, 61)},
                                         {"b.txt", PlovitTest::textBytes(3000, 62)},
                                         {"c.txt", PlovitTest::textBytes(100, 63)}}));
    const QString archive = tmp.filePath("lim.zip");
    QVERIFY(Peers::zip(tmp.path(), {"-q", archive, "a.txt", "b.txt", "c.txt"}).ok());
    const QString out = tmp.filePath("out");

    const Peers::Result result =
        tool(QStringList{"unzip", "-q", archive, "-d", out} + args, tmp.path());
    QVERIFY2(result.exitCode == exitCode, describe(result).constData());
    const QString err = QString::fromLocal8Bit(result.err);
    // A message takes one of three forms: empty means that standard error must be empty; one
    // ending in a line break is the complete text, with ARCHIVE replaced by the path; anything
    // else is a fragment to be found in the output.
    if (message.isEmpty())
        QCOMPARE(err, QString());
    else if (message.endsWith('\n'))
        QCOMPARE(err, QString(message).replace("ARCHIVE", archive));
    else
        QVERIFY2(err.startsWith("plovit: ") && err.contains(message), qPrintable(err));
    QStringList files = listing(out);
    files.removeAll("out/");
    QCOMPARE(files, extracted);
    for (const QString &name : std::as_const(extracted))
        QCOMPARE(PlovitTest::readFile(out + "/" + name), PlovitTest::readFile(tmp.filePath(name)));
}

// Two entries named x.txt: however the entry is reached, the second's bytes
// are what unzip leaves, and the name counts once. In "encrypted first" only
// the first is encrypted, so the second is reached without a password; with
// -n and an x.txt in the way, the name is settled once.
void TestTool::unzipDuplicateNames_data() {
    QTest::addColumn<QStringList>("args"); // after "unzip ARCHIVE -d out"
    QTest::addColumn<bool>("encryptedFirst");
    QTest::addColumn<bool>("inTheWay");
    QTest::addColumn<QString>("summary"); // on standard output, after "ARCHIVE: "
    const QString two = "2 entries extracted into OUT\n";
    QTest::newRow("whole archive") << QStringList() << false << false << two;
    // A plain name counts as one entry although two bear it, while ?.txt matches both x.txt and
    // y.txt and so gives two.
    QTest::newRow("by name") << QStringList{"x.txt"} << false << false
                             << "1 entries extracted into OUT\n";
    QTest::newRow("by wildcard") << QStringList{"?.txt"} << false << false << two;
    QTest::newRow("--keep-going, whole archive")
        << QStringList{"--keep-going"} << false << false << two;
    QTest::newRow("--keep-going, by name") << QStringList{"--keep-going", "x.txt"} << false << false
                                           << "1 entries extracted into OUT\n";
    // No password is passed in this row. The run can succeed only if the tool settles which x.txt
    // it will extract before it decides whether a password is needed.
    QTest::newRow("whole archive, encrypted first") << QStringList() << true << false << two;
    QTest::newRow("by name, encrypted first")
        << QStringList{"x.txt"} << true << false << "1 entries extracted into OUT\n";
    // x.txt is kept and counted once, although two entries bear the name; y.txt is the one
    // extracted.
    QTest::newRow("-n, x.txt in the way")
        << QStringList{"-n"} << false << true
        << "1 entries extracted into OUT, 1 existing files kept\n";
}

void TestTool::unzipDuplicateNames() {
    QFETCH(QStringList, args);
    QFETCH(bool, encryptedFirst);
    QFETCH(bool, inTheWay);
    QFETCH(QString, summary);
    QTemporaryDir tmp;
    ZipBuilder builder;
    // The first x.txt has content of its own, so the final check can tell which of the two entries
    // was written. y.txt stands between them, so the duplicates are not neighbours.
    ZipBuilder::Entry &first = builder.addEntry("x.txt", "first x", 8);
    if (encryptedFirst) {
        // Never read: the flag alone would make the tool ask for a password.
        first.local.flags |= 1;
        // Bit 0 is set in the central header as well as in the local one, so that both describe
        // the entry as encrypted.
        first.central.flags |= 1;
    }
    builder.addEntry("y.txt", "why", 0);
    builder.addEntry("x.txt", PlovitTest::textBytes(3000, 71), 8);
    const QString archive = tmp.filePath("dup.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    const QString out = tmp.filePath("out");
    if (inTheWay)
        QVERIFY(Peers::makeTree(out, {{"x.txt", "mine"}}));

    const Peers::Result result = tool(QStringList{"unzip", archive, "-d", out} + args);
    QVERIFY2(result.ok(), describe(result).constData());
    // The whole summary is compared, so a name counted twice would show here even if the files on
    // disk were right.
    QCOMPARE(QString::fromLocal8Bit(result.out),
             archive + ": " + QString(summary).replace("OUT", out));
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(PlovitTest::readFile(out + "/x.txt"),
             inTheWay ? QByteArray("mine") : PlovitTest::textBytes(3000, 71));
}

// An end record that counts 2 of the directory's 3 entries: each command
// warns once, reads all three and succeeds.
void TestTool::warnsOfShortEndRecord_data() {
    QTest::addColumn<QStringList>("args"); // ARCHIVE and OUT stand for the paths
    QTest::addColumn<QString>("printed");  // in standard output
    QTest::newRow("list") << QStringList{"list", "ARCHIVE"} << "3 entries";
    QTest::newRow("-l") << QStringList{"-l", "ARCHIVE"} << "3 entries";
    QTest::newRow("test") << QStringList{"test", "ARCHIVE"} << "3 entries tested, no errors";
    QTest::newRow("unzip -t") << QStringList{"unzip", "-t", "ARCHIVE"}
                              << "3 entries tested, no errors";
    // c.txt is the third entry, the one beyond the end record's count. Extracting it, or naming it
    // as the next row does, works only if the directory is read to its real end.
    QTest::newRow("unzip") << QStringList{"unzip", "ARCHIVE", "-d", "OUT"} << "3 entries extracted";
    QTest::newRow("unzip NAMES") << QStringList{"unzip", "ARCHIVE", "c.txt", "a.txt", "-d", "OUT"}
                                 << "2 entries extracted";
    QTest::newRow("unzip --keep-going")
        << QStringList{"unzip", "--keep-going", "ARCHIVE", "-d", "OUT"} << "3 entries extracted";
    // -q silences the summary but not the warning: the test expects the same text on standard
    // error for every row.
    QTest::newRow("unzip -q") << QStringList{"unzip", "-q", "ARCHIVE", "-d", "OUT"} << "";
}

void TestTool::warnsOfShortEndRecord() {
    QFETCH(QStringList, args);
    QFETCH(QString, printed);
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("a.txt", "alpha", 8);
    builder.addEntry("b.txt", PlovitTest::textBytes(2000, 81), 8);
    builder.addEntry("c.txt", "gamma", 0);
    QByteArray bytes = builder.build();
    // The end record's two counts, 8 and 10 bytes into its 22.
    const int end = bytes.size() - 22;
    // Without an archive comment the end record is the last 22 bytes. The signature confirms that
    // before two bytes are overwritten blindly.
    QCOMPARE(bytes.mid(end, 4), QByteArray("PK\x05\x06", 4));
    // Offset 8 counts the entries on this disk and offset 10 all entries. Both are little-endian
    // with a high byte of 0, so changing the low byte turns 3 into 2. The two must agree, or the
    // record would contradict itself as well as the directory.
    bytes[end + 8] = 2;
    bytes[end + 10] = 2;
    const QString archive = tmp.filePath("short.zip");
    QVERIFY(PlovitTest::writeFile(archive, bytes));
    const QString out = tmp.filePath("out");
    // The pattern is anchored, so only an argument that is exactly the placeholder is replaced.
    // The OUT path put in afterwards is also how the checks below recognise the rows that extract.
    args.replaceInStrings(QRegularExpression("^ARCHIVE$"), archive);
    args.replaceInStrings(QRegularExpression("^OUT$"), out);

    const Peers::Result result = tool(args);
    QVERIFY2(result.ok(), describe(result).constData());
    // Comparing all of standard error proves that the warning appears exactly once, including in
    // commands that both list and read the entries.
    QCOMPARE(QString::fromLocal8Bit(result.err),
             QStringLiteral("plovit: warning: the central directory holds 3 entries where the "
                            "end record counts 2\n"));
    if (printed.isEmpty())
        QCOMPARE(result.out, QByteArray());
    else
        QVERIFY2(result.out.contains(printed.toLocal8Bit()), describe(result).constData());
    // b.txt is not checked because the row with names leaves it out; a.txt and c.txt are extracted
    // in each row that has an OUT.
    if (args.contains(out)) {
        QCOMPARE(PlovitTest::readFile(out + "/a.txt"), QByteArray("alpha"));
        QCOMPARE(PlovitTest::readFile(out + "/c.txt"), QByteArray("gamma"));
    }
}

// zip -Z METHOD with each level spelling: 7-Zip tests the archive, extracts
// the files and names the method of both entries, and the stored stream is
// the one the method's own tool makes at that level (bzip2, xz, zstd without
// its checksum, zlib's raw deflate through Python), so the level reached the
// encoder. A method this build does not write is skipped.
void TestTool::zipWritesEachMethod_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("method");       // that the build must write for the case
    QTest::addColumn<QString>("sevenZip"); // its "Method" for both entries
    QTest::addColumn<QStringList>("peer"); // makes doc.txt's stream from FILE; empty: stored
    QTest::addColumn<int>("skip");         // bytes before the stream: the peer's, and ours
    // Where libdeflate compresses, no tool makes its stream: the engine's
    // block compressor (read back by zlib in its own test) stands in.
    const auto deflate = [](int level) {
        // "libdeflate" is a marker and not a program: the test sees it as the first element and
        // calls the block compressor with the level in the second.
        if (PlovitTest::kHaveLibdeflate)
            return QStringList{"libdeflate", QString::number(level)};
        // The window size of -15 makes zlib write a raw deflate stream, with no header or checksum
        // around it, which is the form a ZIP entry holds.
        return QStringList{
            "python3", "-c",
            QStringLiteral("import sys, zlib\n"
                           "c = zlib.compressobj(%1, zlib.DEFLATED, -15)\n"
                           "sys.stdout.buffer.write(c.compress(open(sys.argv[1], 'rb').read()) "
                           "+ c.flush())\n")
                .arg(level),
            "FILE"};
    };
    // --ultra is needed for levels above 19 such as 22, and --no-check leaves out the frame
    // checksum that the entries do not carry.
    const auto zstd = [](const QString &level) {
        return QStringList{"zstd", "--ultra", "-" + level, "--no-check", "-q", "-c", "FILE"};
    };
    QTest::newRow("-Z store") << QStringList{"-Z", "store"} << 0 << "Store" << QStringList() << 0;
    // Storing has no levels, so -9 must be accepted and have no effect.
    QTest::newRow("-Z store -9") << QStringList{"-Z", "store", "-9"} << 0 << "Store"
                                 << QStringList() << 0;
    // No level is given: the stream must equal that of level 6. The other methods show their
    // defaults in the same way below, 9 for bzip2, 6 for lzma and xz, and 3 for zstd.
    QTest::newRow("-Z deflate") << QStringList{"-Z", "deflate"} << 8 << "Deflate" << deflate(6)
                                << 0;
    QTest::newRow("-Z deflate -2")
        << QStringList{"-Z", "deflate", "-2"} << 8 << "Deflate" << deflate(2) << 0;
    // Level 12 exists only on libdeflate's scale, so the row is added only in builds that use it.
    if (PlovitTest::kHaveLibdeflate)
        QTest::newRow("-Z deflate --level 12")
            << QStringList{"-Z", "deflate", "--level", "12"} << 8 << "Deflate" << deflate(12) << 0;
    QTest::newRow("-Z bzip2") << QStringList{"-Z", "bzip2"} << 12 << "BZip2"
                              << QStringList{"bzip2", "-9", "-c", "FILE"} << 0;
    // The value is attached to the option here, and level 1 must give a stream different from the
    // default's, made with a smaller block size.
    QTest::newRow("-Zbzip2 -1") << QStringList{"-Zbzip2", "-1"} << 12 << "BZip2"
                                << QStringList{"bzip2", "-1", "-c", "FILE"} << 0;
    QTest::newRow("-Z BZip2, any case") << QStringList{"-Z", "BZip2"} << 12 << "BZip2"
                                        << QStringList{"bzip2", "-9", "-c", "FILE"} << 0;
    // ZIP's LZMA: 2 bytes of version and 2 of property length before the
    // properties and stream that xz's .lzma has after 5 property bytes and 8 of size.
    QTest::newRow("--compression-method lzma")
        << QStringList{"--compression-method", "lzma"} << 14 << "LZMA:eos"
        << QStringList{"xz", "--format=lzma", "-6", "-c", "FILE"} << 13;
    QTest::newRow("-Z lzma -1") << QStringList{"-Z", "lzma", "-1"} << 14 << "LZMA:eos"
                                << QStringList{"xz", "--format=lzma", "-1", "-c", "FILE"} << 13;
    QTest::newRow("--compression-method=xz") << QStringList{"--compression-method=xz"} << 95 << "xz"
                                             << QStringList{"xz", "-6", "-c", "FILE"} << 0;
    QTest::newRow("-Z xz --level 1") << QStringList{"-Z", "xz", "--level", "1"} << 95 << "xz"
                                     << QStringList{"xz", "-1", "-c", "FILE"} << 0;
    QTest::newRow("-Z zstd") << QStringList{"-Z", "zstd"} << 93 << "zstd" << zstd("3") << 0;
    QTest::newRow("-Z zstd -9") << QStringList{"-Z", "zstd", "-9"} << 93 << "zstd" << zstd("9")
                                << 0;
    QTest::newRow("-Z zstd --level 19")
        << QStringList{"-Z", "zstd", "--level", "19"} << 93 << "zstd" << zstd("19") << 0;
    // The level comes first and would be out of range for deflate. It is valid only if the tool
    // waits until all options are read before judging it against the chosen method.
    QTest::newRow("--level=22 before -Z zstd")
        << QStringList{"--level=22", "-Z", "zstd"} << 93 << "zstd" << zstd("22") << 0;
    // The last level given stands; -0 stores whatever -Z says.
    QTest::newRow("-Z zstd --level 19 -1")
        << QStringList{"-Z", "zstd", "--level", "19", "-1"} << 93 << "zstd" << zstd("1") << 0;
    // The method column still says 12 although the entries end up stored, so the row is skipped
    // where the build cannot write bzip2 and the tool would refuse the option.
    QTest::newRow("-0 -Z bzip2") << QStringList{"-0", "-Z", "bzip2"} << 12 << "Store"
                                 << QStringList() << 0;
    QTest::newRow("-Z zstd --level 0")
        << QStringList{"-Z", "zstd", "--level", "0"} << 93 << "Store" << QStringList() << 0;
}

void TestTool::zipWritesEachMethod() {
    QFETCH(QStringList, args);
    QFETCH(int, method);
    QFETCH(QString, sevenZip);
    QFETCH(QStringList, peer);
    QFETCH(int, skip);
    // The library's own list decides whether the row can run. What the tool says for a method it
    // cannot write is covered by zipMethodUsage.
    if (!Plovit::writableMethods().contains(method))
        QSKIP(qPrintable(QStringLiteral("this build does not write method %1").arg(method)));
    QTemporaryDir tmp;
    const QByteArray doc = PlovitTest::textBytes(200000, 71);
    QVERIFY(Peers::makeTree(tmp.path(),
                            {{"doc.txt", doc}, {"small.txt", PlovitTest::textBytes(3000, 72)}}));
    const QString archive = tmp.filePath("m.zip");
    const Peers::Result zipped = tool(
        QStringList{"zip", "-q"} + args + QStringList{archive, "doc.txt", "small.txt"}, tmp.path());
    QVERIFY2(zipped.ok(), describe(zipped).constData());

    QString log;
    QVERIFY2(Peers::sevenZipTest(archive, QByteArray(), &log), qPrintable(log));
    const QMap<QString, QString> methods = sevenZipMethods(archive);
    QCOMPARE(methods.value("doc.txt"), sevenZip);
    QCOMPARE(methods.value("small.txt"), sevenZip);
    const QMap<QString, QByteArray> files = sevenZipExtract(archive, tmp.filePath("x"));
    // QMap keeps its keys sorted, so this comparison is exact. It also catches a failed
    // extraction, which gives an empty map.
    QCOMPARE(files.keys(), (QStringList{"doc.txt", "small.txt"}));
    QVERIFY(files.value("doc.txt") == doc);
    QCOMPARE(files.value("small.txt"), PlovitTest::readFile(tmp.filePath("small.txt")));

    const QByteArray stored = storedData(archive, "doc.txt");
    // No peer means that the entry must be stored: its raw bytes are the document itself.
    if (peer.isEmpty()) {
        QVERIFY(stored == doc);
        return;
    }
    if (peer.first() == QLatin1String("libdeflate")) {
        zdb_compressor *compressor = zdb_compressor_new(peer.at(1).toInt());
        QVERIFY(compressor);
        // The buffer has the compressor's own upper bound for this input, so it cannot be too
        // small; the real length arrives in written, and only that much is compared.
        QByteArray made(int(zdb_compress_bound(compressor, size_t(doc.size()))), '\0');
        size_t written = 0;
        int text = 0;
        const int status = zdb_compress_block(
            compressor, nullptr, 0, reinterpret_cast<const unsigned char *>(doc.constData()),
            size_t(doc.size()), 1, reinterpret_cast<unsigned char *>(made.data()),
            size_t(made.size()), &written, &text);
        // Freed before the status is checked, because a failing QCOMPARE returns from the test at
        // once and would leak the compressor.
        zdb_compressor_free(compressor);
        QCOMPARE(status, int(ZDB_OK));
        QVERIFY2(stored == made.left(int(written)), "the deflate stream differs from libdeflate's");
        return;
    }
    const QString program = peer.takeFirst();
    // The tool writes its stream to standard output, so made.out is the reference. The FILE
    // placeholder becomes the path of the same document that was zipped.
    const Peers::Result made = Peers::run(
        program, peer.replaceInStrings(QRegularExpression("^FILE$"), tmp.filePath("doc.txt")));
    QVERIFY2(made.ok(), made.err.constData());
    // The two containers wrap the same stream differently. In the ZIP entry bytes 0-1 are the
    // version, 2-3 the property length, 4-8 the properties, and the stream starts at 9. In .lzma
    // the properties are bytes 0-4, the size 5-12, and the stream starts at 13, which is the row's
    // skip. The size itself is not compared.
    if (method == 14) {
        // 5 property bytes after ZIP's 4 (version 2 bytes, length 5)
        QCOMPARE(stored.mid(2, 2), QByteArray("\x05\x00", 2));
        QCOMPARE(stored.mid(4, 5).toHex(), made.out.left(5).toHex());
        QVERIFY2(stored.mid(9) == made.out.mid(skip), "the LZMA stream differs from xz's");
    } else {
        // Equality with the peer's output at the same level shows more than a readable archive
        // would: a level that was ignored would still extract correctly.
        QVERIFY2(stored == made.out.mid(skip),
                 qPrintable(QStringLiteral("%1 bytes stored, %2 from %3")
                                .arg(stored.size())
                                .arg(made.out.size() - skip)
                                .arg(program)));
    }
}

// -Z and --level refused: the first line on standard error, exit 2, no archive.
void TestTool::zipMethodUsage_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    // This message lists every method that -Z knows, whatever the build supports. A known method
    // that the build cannot write gets another message, tested by the last rows.
    const QString known = "store, deflate, bzip2, lzma, xz or zstd";
    QTest::newRow("-Z foo") << QStringList{"zip", "-Z", "foo", "x.zip", "."}
                            << "plovit: -Z takes " + known + ", not \"foo\"";
    // The tool has a name for Deflate64 when it reads archives, but -Z does not take it for
    // writing.
    QTest::newRow("-Zdeflate64") << QStringList{"zip", "-Zdeflate64", "x.zip", "."}
                                 << "plovit: -Z takes " + known + ", not \"deflate64\"";
    QTest::newRow("--compression-method=")
        << QStringList{"zip", "--compression-method=", "x.zip", "."}
        << "plovit: --compression-method takes " + known + ", not \"\"";
    QTest::newRow("-Z without value")
        << QStringList{"zip", "x.zip", ".", "-Z"} << "plovit: -Z needs a value";
    QTest::newRow("-Z for unzip") << QStringList{"unzip", "-Z", "deflate", "x.zip"}
                                  << "plovit: -Z does not apply to this command";
    QTest::newRow("--level for test") << QStringList{"test", "--level", "3", "x.zip"}
                                      << "plovit: --level does not apply to this command";
    // Deflate's scale reaches 12 where libdeflate compresses.
    const QString deflateTop = PlovitTest::kHaveLibdeflate ? "12" : "9";
    const QString pastTop = PlovitTest::kHaveLibdeflate ? "13" : "10";
    QTest::newRow("--level past the top, deflate")
        << QStringList{"zip", "--level", pastTop, "x.zip", "."}
        << "plovit: --level takes 0 to " + deflateTop + " for deflate, not \"" + pastTop + "\"";
    QTest::newRow("--level=-1") << QStringList{"zip", "--level=-1", "x.zip", "."}
                                << "plovit: --level takes 0 to " + deflateTop +
                                       " for deflate, not \"-1\"";
    QTest::newRow("--level abc") << QStringList{"zip", "--level", "abc", "x.zip", "."}
                                 << "plovit: --level takes 0 to " + deflateTop +
                                        " for deflate, not \"abc\"";
    QTest::newRow("--level without value")
        << QStringList{"zip", "x.zip", ".", "--level"} << "plovit: --level needs a value";
    // 4294967299 is 2 to the power 32 plus 3. Cut to 32 bits it would become 3, a valid level, so
    // the row shows that the value is checked before any narrowing.
    QTest::newRow("--level past 32 bits")
        << QStringList{"zip", "--level", "4294967299", "x.zip", "."}
        << "plovit: --level takes 0 to " + deflateTop + " for deflate, not \"4294967299\"";
    // The scales of methods the build may lack, where it has them.
    if (Plovit::writableMethods().contains(93)) {
        // The message must name zstd and its scale although the level was given first.
        QTest::newRow("--level 23 before -Z zstd")
            << QStringList{"zip", "--level", "23", "-Z", "zstd", "x.zip", "."}
            << "plovit: --level takes 0 to 22 for zstd, not \"23\"";
    }
    if (Plovit::writableMethods().contains(12)) {
        QTest::newRow("-Z bzip2 --level=10")
            << QStringList{"zip", "-Z", "bzip2", "--level=10", "x.zip", "."}
            << "plovit: --level takes 0 to 9 for bzip2, not \"10\"";
    }
    if (Plovit::writableMethods().contains(95)) {
        QTest::newRow("-Z xz --level 12")
            << QStringList{"zip", "-Z", "xz", "--level", "12", "x.zip", "."}
            << "plovit: --level takes 0 to 9 for xz, not \"12\"";
    }
    // A method -Z knows but this build does not write.
    QStringList written;
    // Two passes are needed: each message in the second loop quotes the complete list of what the
    // build does write.
    for (const ZipMethod &method : zipMethods) {
        if (Plovit::writableMethods().contains(method.number))
            written.append(method.name);
    }
    // In a build that writes all the methods this loop adds no rows. In one without zstd alone,
    // the expected text is "-Z zstd: this build does not write zstd; it writes store, deflate,
    // bzip2, lzma, xz".
    for (const ZipMethod &method : zipMethods) {
        if (written.contains(method.name))
            continue;
        const QString name = method.name;
        QTest::newRow(qPrintable("-Z " + name + ", not built"))
            << QStringList{"zip", "-Z", name, "x.zip", "."}
            << QStringLiteral("plovit: -Z %1: this build does not write %1; it writes %2")
                   .arg(name, written.join(", "));
    }
}

void TestTool::zipMethodUsage() {
    checkUsageError();
}

// Adding to another tool's archive copies its entries as they are stored,
// whatever their method, also one this build cannot decode (PPMd): name,
// method, flags, CRC, sizes and data as before, and 7-Zip still reads them.
void TestTool::zipKeepsEntriesOfEveryMethod_data() {
    QTest::addColumn<QString>("fixture");
    for (const char *name : {"python-bzip2", "python-lzma", "7zz-lzma", "7zz-xz", "zstd-cli",
                             "7zz-deflate64", "7zz-ppmd", "7zz-aes256-bzip2"})
        QTest::newRow(name) << QStringLiteral("methods-%1.zip").arg(name);
}

void TestTool::zipKeepsEntriesOfEveryMethod() {
    QFETCH(QString, fixture);
    QTemporaryDir tmp;
    const QString archive = tmp.filePath("kept.zip");
    // The test works on a copy because the tool updates the archive in place and the file under
    // tests/data must stay as it is.
    QVERIFY(QFile::copy(PlovitTest::sourceDir() + "/tests/data/" + fixture, archive));
    // QFile::copy carries the permissions over, so a read-only source tree would otherwise give a
    // copy that cannot be rewritten.
    QVERIFY(QFile::setPermissions(archive, QFile::ReadOwner | QFile::WriteOwner));
    const QStringList before = storedEntries(archive);
    // storedEntries gives an empty list when Python fails; without this check two failures would
    // compare as equal entries.
    QVERIFY(!before.isEmpty());
    QVERIFY(Peers::makeTree(tmp.path(), {{"new.txt", PlovitTest::textBytes(4000, 73)}}));

    // No password is passed even for the AES fixture, so its entries can be kept only as raw data.
    const Peers::Result added = tool({"zip", archive, "new.txt"}, tmp.path());
    QVERIFY2(added.ok(), describe(added).constData());
    QVERIFY2(
        added.out.contains(
            QStringLiteral("%1 entries (1 added, 0 replaced)").arg(before.size() + 1).toLatin1()),
        added.out.constData());
    const QStringList after = storedEntries(archive);
    QCOMPARE(after.size(), before.size() + 1);
    // The old entries must come first, in their old order, with each field and all the stored
    // bytes equal. Only flag bit 3 may differ, since storedEntries masks it out.
    QCOMPARE(after.mid(0, before.size()), before);
    // The new entry has method 8: the default is deflate, whatever the methods of the entries
    // already there.
    QVERIFY2(after.last().startsWith("new.txt 8 "), qPrintable(after.last()));
    QString log;
    // Only the AES fixture needs a password, for 7-Zip to test it.
    const QByteArray password = fixture.contains("aes256") ? "methods pass" : "";
    QVERIFY2(Peers::sevenZipTest(archive, password, &log), qPrintable(log));
}

// Archives of every method by other tools: list names each method in a
// column that stays aligned however long the name, test reads every entry,
// and unzip extracts what 7-Zip extracts. list needs no decoder; test and
// unzip are skipped where the build lacks the method.
void TestTool::readsEveryMethod_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("methods"); // list's column, in directory order
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("password");
    const QStringList none;
    QTest::newRow("bzip2, Python")
        << "python-bzip2" << QStringList{"bzip2", "bzip2"} << 12 << QByteArray();
    QTest::newRow("LZMA, Python") << "python-lzma" << QStringList{"LZMA", "LZMA"} << 14
                                  << QByteArray();
    QTest::newRow("LZMA, 7-Zip") << "7zz-lzma" << QStringList{"LZMA", "LZMA"} << 14 << QByteArray();
    QTest::newRow("xz, 7-Zip") << "7zz-xz" << QStringList{"XZ", "XZ"} << 95 << QByteArray();
    QTest::newRow("zstd, the zstd tool")
        << "zstd-cli" << QStringList{"Zstandard", "Zstandard"} << 93 << QByteArray();
    QTest::newRow("Deflate64, 7-Zip")
        << "7zz-deflate64" << QStringList{"Deflate64", "Deflate64"} << 9 << QByteArray();
    QTest::newRow("bzip2 under AES-256, 7-Zip")
        << "7zz-aes256-bzip2" << QStringList{"bzip2", "bzip2"} << 12 << QByteArray("methods pass");
    QTest::newRow("LZMA under AES-256, 7-Zip")
        << "7zz-aes256-lzma" << QStringList{"LZMA", "LZMA"} << 14 << QByteArray("methods pass");
    QTest::newRow("bzip2 under the traditional cipher, 7-Zip")
        << "7zz-zipcrypto-bzip2" << QStringList{"bzip2", "bzip2"} << 12
        << QByteArray("methods pass");
}

void TestTool::readsEveryMethod() {
    QFETCH(QString, fixture);
    QFETCH(QStringList, methods);
    QFETCH(int, method);
    QFETCH(QByteArray, password);
    const QString archive = PlovitTest::sourceDir() + "/tests/data/methods-" + fixture + ".zip";

    const Peers::Result listed = tool({"list", archive});
    QVERIFY2(listed.ok(), describe(listed).constData());
    const QStringList lines = QString::fromLocal8Bit(listed.out).split('\n');
    // Three lines come before the entries, with the column titles and their dashes as the second
    // and third. Three follow: one line, the total, and the empty string that split() leaves after
    // the last line break. For two entries that makes 8.
    QCOMPARE(lines.size(), 3 + methods.size() + 3);
    // The ratio's "%" of every entry and of the total under the end of "Cmpr"
    // and of its dashes.
    const int ratioAt = int(lines.at(1).indexOf("Cmpr")) + 3;
    const QStringList dashes = lines.at(2).split(' ', Qt::SkipEmptyParts);
    QCOMPARE(dashes.size(), 8);
    // The fourth run of dashes underlines the ratio column. The search starts at the space before
    // it, so adding 4 gives the last of four dashes, the same column as the "r" of "Cmpr". The
    // spaces on both sides keep it from matching inside a longer run.
    QCOMPARE(int(lines.at(2).indexOf(" " + dashes.at(3) + " ")) + 4, ratioAt);
    for (int i = 0; i < methods.size(); ++i) {
        const QString line = lines.at(3 + i);
        // simplified() reduces the padding to single spaces, so section 1 is the second column,
        // the method's name.
        QCOMPARE(line.simplified().section(' ', 1, 1), methods.at(i));
        QVERIFY2(line.indexOf('%') == ratioAt, qPrintable(listed.out));
    }
    // The first line after the entries is passed over; the total stands on the second.
    QVERIFY2(lines.at(4 + methods.size()).indexOf('%') == ratioAt, qPrintable(listed.out));

    // The listing above has already been checked, and it must work in every build. Only what
    // follows needs a decoder for the method.
    if (!PlovitMessages::isMethodSupported(method))
        QSKIP(qPrintable(QStringLiteral("this build does not read method %1").arg(method)));
    QStringList passwordArgs;
    if (!password.isEmpty())
        passwordArgs << "-P" << QString::fromLatin1(password);
    const Peers::Result tested = tool(passwordArgs + QStringList{"test", archive});
    QVERIFY2(tested.ok(), describe(tested).constData());
    QCOMPARE(QString::fromLocal8Bit(tested.out),
             QStringLiteral("%1: %2 entries tested, no errors\n").arg(archive).arg(methods.size()));

    QTemporaryDir tmp;
    const Peers::Result unzipped =
        tool(passwordArgs + QStringList{"unzip", "-q", archive, "-d", tmp.filePath("ours")});
    QVERIFY2(unzipped.ok(), describe(unzipped).constData());
    const QMap<QString, QByteArray> expected =
        sevenZipExtract(archive, tmp.filePath("7zz"), password);
    // An empty map from a failed 7-Zip run would let the loop below pass without comparing
    // anything; the count rules that out.
    QCOMPARE(expected.size(), methods.size());
    for (auto file = expected.constBegin(); file != expected.constEnd(); ++file)
        QVERIFY2(PlovitTest::readFile(tmp.filePath("ours/" + file.key())) == file.value(),
                 qPrintable(file.key()));
    // The loop checks the files that 7-Zip found. Comparing the names as well makes sure that the
    // tool wrote nothing beyond those.
    QStringList ours = listing(tmp.filePath("ours"));
    QCOMPARE(ours, expected.keys());
}

// 7-Zip's archive of random.bin (bzip2), text.txt (deflate) and x (PPMd, which
// this build does not decode): test and unzip name x in the reader's
// sentence; unzip extracts nothing, and with --keep-going the other two.
void TestTool::unreadableMethod_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("extracted");
    QTest::addColumn<QString>("err"); // ARCHIVE for the archive's path
    // The same sentence starts each failing row, so test and unzip must word the problem alike.
    const QString ppmd =
        "plovit: entry \"x\" uses compression method 98 (PPMd), which is not supported\n";
    QTest::newRow("test") << QStringList{"test", "-q", "ARCHIVE"} << 1 << QStringList()
                          << ppmd + "plovit: ARCHIVE: 1 of 3 entries failed\n";
    // Without --keep-going the command ends at this error, so no "1 of 3 entries failed" line
    // follows.
    QTest::newRow("unzip") << QStringList{"unzip", "-q", "ARCHIVE", "-d", "OUT"} << 1
                           << QStringList() << ppmd;
    QTest::newRow("unzip --keep-going")
        << QStringList{"unzip", "-q", "--keep-going", "ARCHIVE", "-d", "OUT"} << 1
        << QStringList{"random.bin", "text.txt"}
        << ppmd + "plovit: ARCHIVE: 1 of 3 entries failed\n";
    QTest::newRow("unzip --keep-going -j 1")
        << QStringList{"unzip", "-q", "--keep-going", "-j", "1", "ARCHIVE", "-d", "OUT"} << 1
        << QStringList{"random.bin", "text.txt"}
        << ppmd + "plovit: ARCHIVE: 1 of 3 entries failed\n";
    // The count covers the entries asked for: one name given, one failed.
    QTest::newRow("unzip --keep-going x")
        << QStringList{"unzip", "-q", "--keep-going", "ARCHIVE", "x", "-d", "OUT"} << 1
        << QStringList() << ppmd + "plovit: ARCHIVE: 1 of 1 entries failed\n";
    // x is not among the names, so its method must not matter: exit code 0 and nothing on standard
    // error.
    QTest::newRow("unzip of the others")
        << QStringList{"unzip", "-q", "ARCHIVE", "t*", "random.bin", "-d", "OUT"} << 0
        << QStringList{"random.bin", "text.txt"} << QString();
}

void TestTool::unreadableMethod() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QStringList, extracted);
    QFETCH(QString, err);
    // The rows assume that the build refuses method 98. Where it can be read the expected messages
    // would be wrong, so the test is skipped.
    if (PlovitMessages::isMethodSupported(98))
        QSKIP("this build reads PPMd");
    // random.bin is compressed with bzip2. Without a decoder for it a second entry would fail and
    // the counts in the rows would not hold.
    if (!PlovitMessages::isMethodSupported(12))
        QSKIP("this build does not read bzip2, the method of random.bin");
    const QString archive = PlovitTest::sourceDir() + "/tests/data/methods-7zz-ppmd.zip";
    QTemporaryDir tmp;
    const QString out = tmp.filePath("out");
    args.replaceInStrings(QRegularExpression("^ARCHIVE$"), archive);
    args.replaceInStrings(QRegularExpression("^OUT$"), out);
    const Peers::Result result = tool(args, tmp.path());
    QVERIFY2(result.exitCode == exitCode, describe(result).constData());
    // Standard error is compared in full, so each problem is reported once and nothing else is
    // printed, with one thread as well as with the default number.
    QCOMPARE(QString::fromLocal8Bit(result.err), err.replace("ARCHIVE", archive));
    QStringList files = listing(out);
    files.removeAll("out/");
    QCOMPARE(files, extracted);
    // 7-Zip can decode all three entries, so its extraction gives the reference bytes for the
    // files that the tool was able to write.
    const QMap<QString, QByteArray> expected = sevenZipExtract(archive, tmp.filePath("7zz"));
    for (const QString &name : std::as_const(extracted))
        QVERIFY2(PlovitTest::readFile(out + "/" + name) == expected.value(name), qPrintable(name));
}

// --version names what the build reads, as list names methods, and what it
// writes, as -Z names them; -Z takes each name given and refuses the others.
void TestTool::versionNamesMethods() {
    const Peers::Result version = tool({"--version"});
    QVERIFY2(version.ok(), describe(version).constData());
    const QStringList lines = QString::fromLocal8Bit(version.out).split('\n');
    // Three lines of text, and the empty string after the last line break.
    QCOMPARE(lines.size(), 4);
    QVERIFY2(QRegularExpression("^plovit \\d+\\.\\d+\\.\\d+$").match(lines.at(0)).hasMatch(),
             qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).startsWith("reads: "), qPrintable(lines.at(1)));
    const QStringList reads = lines.at(1).mid(7).split(", ");
    // These are in ascending order of method number, and QCOMPARE below is sensitive to order, so
    // the tool must print the names in this order, leaving out those the build cannot read.
    const QList<QPair<QString, int>> readNames{{"stored", 0}, {"deflate", 8}, {"Deflate64", 9},
                                               {"bzip2", 12}, {"LZMA", 14},   {"Zstandard", 93},
                                               {"XZ", 95}};
    QStringList expected;
    for (const auto &name : readNames) {
        if (Plovit::readableMethods().contains(name.second))
            expected.append(name.first);
    }
    QCOMPARE(reads, expected);
    QVERIFY2(lines.at(2).startsWith("writes (-Z): "), qPrintable(lines.at(2)));
    // 13 is the length of "writes (-Z): ", as 7 above is that of "reads: ".
    const QStringList writes = lines.at(2).mid(13).split(", ");
    QVERIFY(writes.contains("store") && writes.contains("deflate"));

    QTemporaryDir tmp;
    QVERIFY(Peers::makeTree(tmp.path(), {{"a.txt", PlovitTest::textBytes(2000, 74)}}));
    // The printed list is held against two other sources: the tool's behaviour, exit code 0 for a
    // name listed and 2 for one that is not, and the library's writableMethods(). All three must
    // agree for every method in the table. The same m.zip is used throughout, so after the first
    // success each call replaces a.txt.
    for (const ZipMethod &method : zipMethods) {
        const Peers::Result zipped =
            tool({"zip", "-q", "-Z", method.name, "m.zip", "a.txt"}, tmp.path());
        QVERIFY2(zipped.exitCode == (writes.contains(method.name) ? 0 : 2),
                 describe(zipped).constData());
        QCOMPARE(writes.contains(method.name), Plovit::writableMethods().contains(method.number));
    }
}

// Runs the tests with a QCoreApplication, so no display is needed. The include below brings in the
// meta-object code that Q_OBJECT requires for a class defined in a source file.
QTEST_GUILESS_MAIN(TestTool)
#include "tst_tool.moc"
