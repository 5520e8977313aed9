// WinZip AES through the classes: entries chosen AES in PlovitNewInfo and
// checked by 7-Zip and libarchive, peers' AES archives read through
// PlovitFile, PlovitFileInfo telling AES entries apart, and raw copies.
// Layer: entry

#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

namespace {

// The peers get both passwords through QString::fromLatin1() on their command lines, so keep them
// to plain ASCII.
const QByteArray kPassword = "s3cret pass";
const QByteArray kWrongPassword = "not the pass";

// Writes one entry, "entry.txt", and reports whether each step succeeded. A null password gives an
// unencrypted entry whatever the cipher, which traditionalStaysTheDefault() relies on.
bool writeArchive(const QString &archive, const QByteArray &data, PlovitNewInfo::Encryption cipher,
                  int aesVersion, int method, const char *password) {
    Plovit zip(archive);
    if (!zip.open(Plovit::mdCreate))
        return false;
    PlovitNewInfo info(QStringLiteral("entry.txt"));
    info.encryption = cipher;
    info.aesVersion = aesVersion;
    PlovitFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, info, password, 0, method, -1))
        return false;
    if (file.write(data) != data.size())
        return false;
    // The entry is closed before the archive it belongs to, and both errors are read only after
    // that, so a failure while finishing either one counts too.
    file.close();
    zip.close();
    return file.getZipError() == ZA_OK && zip.getZipError() == ZA_OK;
}

// Reads the archive's first entry; whether everything reported success.
bool readFirst(const QString &archive, const QByteArray &password, QByteArray *out,
               PlovitFileInfo *info = nullptr, int *openError = nullptr,
               int *closeError = nullptr) {
    // The optional outputs are set only once their step is reached: after a refused open,
    // closeError keeps the value the caller gave it.
    Plovit zip(archive);
    if (!zip.open(Plovit::mdUnzip) || !zip.goToFirstFile())
        return false;
    // Fetched before the entry is opened, so the caller has it even when the password is refused.
    if (info != nullptr)
        zip.getCurrentFileInfo(info);
    PlovitFile file(&zip);
    const bool opened = file.open(QIODevice::ReadOnly, password.constData());
    if (openError != nullptr)
        *openError = file.getZipError();
    if (!opened)
        return false;
    *out = file.readAll();
    // Taken before close(), which reports an error of its own. That one goes to closeError alone.
    const bool readOk = file.getZipError() == ZA_OK;
    file.close();
    if (closeError != nullptr)
        *closeError = file.getZipError();
    // The result rests on the read's error and on the file being closed afterwards, not on the
    // closing error itself.
    const bool closed = !file.isOpen();
    return readOk && closed;
}

} // namespace

// Each test builds its own archive, either in the shared dir under a name no other test uses or in
// a directory of its own, so the tests do not depend on their order.
class TestAesInterop : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    // Expands to init() and cleanup(), which QtTest runs around each test only because they are
    // private slots. It has to stay in this section.
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() { QVERIFY(dir.isValid()); }
    void aesEntriesPassThePeers_data();
    void aesEntriesPassThePeers();
    void traditionalStaysTheDefault();
    void peerArchiveReadsThroughTheStream_data();
    void peerArchiveReadsThroughTheStream();
    void wrongPasswordNeverReadsIntact();
    void damagedCodeFailsTheClose();
    void rawCopyThroughTheStream();
    void fileInfoOfPlainEntries();
    void toolZipsWithAes();
    void compressDirWithAes();
};

// The three rows use each key size once and cover both AES versions and both methods, without
// running every combination. The cipher travels as an int and is cast back in the test. The row
// names become part of the archives' file names.
void TestAesInterop::aesEntriesPassThePeers_data() {
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("bits");
    QTest::newRow("AES-256 AE-2 deflated") << int(PlovitNewInfo::Aes256) << 2 << 8 << 256;
    QTest::newRow("AES-192 AE-1 stored") << int(PlovitNewInfo::Aes192) << 1 << 0 << 192;
    QTest::newRow("AES-128 AE-2 stored") << int(PlovitNewInfo::Aes128) << 2 << 0 << 128;
}

void TestAesInterop::aesEntriesPassThePeers() {
    QFETCH(int, cipher);
    QFETCH(int, version);
    QFETCH(int, method);
    QFETCH(int, bits);
    const QString archive =
        dir.filePath(QStringLiteral("ours-%1.zip").arg(QTest::currentDataTag()));
    const QByteArray data = PlovitTest::textBytes(60000, 5);
    QVERIFY(writeArchive(archive, data, PlovitNewInfo::Encryption(cipher), version, method,
                         kPassword.constData()));

    QByteArray read;
    PlovitFileInfo info;
    // Our own reader comes first: if it fails, the fault shows before a peer is asked.
    QVERIFY(readFirst(archive, kPassword, &read, &info));
    QCOMPARE(read, data);
    // An AES entry states method 99 in its header. The true method sits in the extra field, and
    // dataMethod() brings it back.
    QCOMPARE(info.method, quint16(99));
    QVERIFY(info.isAes());
    QCOMPARE(info.aesKeyBits(), bits);
    QCOMPARE(info.aesVersion(), version);
    QCOMPARE(info.dataMethod(), quint16(method));
    // Version 5.1 of the format, the one that AES encryption calls for.
    QCOMPARE(info.versionNeeded, quint16(51));

    QString log;
    QVERIFY2(Peers::sevenZipTest(archive, kPassword, &log), qPrintable(log));
    // The refusal matters as much as the success above: an entry left unencrypted by mistake would
    // pass with either password.
    QVERIFY(!Peers::sevenZipTest(archive, kWrongPassword));
    // Extracts to standard output, so the peer's plain bytes can be compared directly without a
    // scratch file.
    const Peers::Result right = Peers::run(
        QStringLiteral("bsdtar"), {QStringLiteral("--passphrase"), QString::fromLatin1(kPassword),
                                   QStringLiteral("-xOf"), archive});
    QVERIFY(right.ok());
    QCOMPARE(right.out, data);
    const Peers::Result wrong =
        Peers::run(QStringLiteral("bsdtar"),
                   {QStringLiteral("--passphrase"), QString::fromLatin1(kWrongPassword),
                    QStringLiteral("-xOf"), archive});
    QVERIFY(!wrong.ok());
}

// The same calls as for AES, but with the traditional cipher: the header then keeps the real
// method 8 instead of 99, and only the flag tells that the entry is encrypted.
void TestAesInterop::traditionalStaysTheDefault() {
    const QString archive = dir.filePath(QStringLiteral("traditional.zip"));
    QVERIFY(writeArchive(archive, "plain words", PlovitNewInfo::Traditional, 2, 8,
                         kPassword.constData()));
    QByteArray read;
    PlovitFileInfo info;
    QVERIFY(readFirst(archive, kPassword, &read, &info));
    QCOMPARE(read, QByteArray("plain words"));
    QCOMPARE(info.method, quint16(8));
    QVERIFY(!info.isAes());
    // Bit 0 of the flags marks an encrypted entry.
    QVERIFY(info.flags & 1);
    // The default is checked on a fresh object, as writeArchive() sets the cipher explicitly every
    // time.
    QCOMPARE(PlovitNewInfo(QStringLiteral("x")).encryption, PlovitNewInfo::Traditional);

    // Without a password the AES choice changes nothing: a plain entry.
    const QString plain = dir.filePath(QStringLiteral("plain.zip"));
    QVERIFY(writeArchive(plain, "plain words", PlovitNewInfo::Aes256, 2, 8, nullptr));
    QVERIFY(readFirst(plain, QByteArray(), &read, &info));
    QCOMPARE(info.method, quint16(8));
    QCOMPARE(info.flags & 1, 0);
}

// Each list ends where the archive's name has to follow, since the test appends the archive and
// then the file. For bsdtar this means that "-cf" must stay last.
void TestAesInterop::peerArchiveReadsThroughTheStream_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("bits");
    QTest::newRow("7zz AES256 deflated")
        << "7zz" << QStringList{"a", "-tzip", "-mem=AES256", "-p" + QString::fromLatin1(kPassword)}
        << 256;
    QTest::newRow("7zz AES128 stored")
        << "7zz"
        << QStringList{"a", "-tzip", "-mx0", "-mem=AES128", "-p" + QString::fromLatin1(kPassword)}
        << 128;
    QTest::newRow("bsdtar aes256")
        << "bsdtar" << QStringList{"--format",     "zip",
                                   "--options",    "zip:encryption=aes256",
                                   "--passphrase", QString::fromLatin1(kPassword),
                                   "-cf"}
        << 256;
}

void TestAesInterop::peerArchiveReadsThroughTheStream() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(int, bits);
    // A directory of its own for every row: the peer runs inside it, so "file.bin" can be named
    // without a path and no archive of an earlier row is there to be updated.
    QTemporaryDir work;
    // Random bytes hardly compress, so the row that deflates still has about 33000 bytes to
    // decrypt.
    const QByteArray data = PlovitTest::randomBytes(33000, 7);
    QVERIFY(PlovitTest::writeFile(work.filePath(QStringLiteral("file.bin")), data));
    const QString archive = work.filePath(QStringLiteral("peer.zip"));
    // The << operators append to this test's fetched copy of the list, not to the row.
    QVERIFY(Peers::run(program, args << archive << QStringLiteral("file.bin"), work.path()).ok());
    QByteArray read;
    PlovitFileInfo info;
    QVERIFY(readFirst(archive, kPassword, &read, &info));
    QCOMPARE(read, data);
    QVERIFY(info.isAes());
    QCOMPARE(info.aesKeyBits(), bits);
}

void TestAesInterop::wrongPasswordNeverReadsIntact() {
    // The salt is drawn anew: the verifier may let the wrong password pass
    // (once in 65536); the stream must then fail later, never succeed.
    const QString archive = dir.filePath(QStringLiteral("wrong.zip"));
    const QByteArray data = PlovitTest::textBytes(20000, 9);
    QVERIFY(writeArchive(archive, data, PlovitNewInfo::Aes256, 2, 8, kPassword.constData()));
    QByteArray read;
    int openError = ZA_OK;
    // The error of the open is kept apart, because the two ways to fail look different: a refusal
    // at the open, or an open that passes and a later failure.
    const bool intact = readFirst(archive, kWrongPassword, &read, nullptr, &openError);
    QVERIFY(!intact || read != data);
    QVERIFY(!intact);
    // The code is checked only when the open itself refused. If the verifier matched by chance,
    // openError is still ZA_OK and the failure came later.
    if (openError != ZA_OK)
        QCOMPARE(openError, int(ZA_BAD_PASSWORD));
}

// Stored and not deflated, so a failure can come only from the authentication code and not from an
// inflater.
void TestAesInterop::damagedCodeFailsTheClose() {
    const QString archive = dir.filePath(QStringLiteral("damaged.zip"));
    const QByteArray data = PlovitTest::textBytes(20000, 13);
    QVERIFY(writeArchive(archive, data, PlovitNewInfo::Aes128, 2, 0, kPassword.constData()));
    QByteArray bytes = PlovitTest::readFile(archive);
    // The code is the entry's last 10 bytes; a stored AES entry has no descriptor.
    const int centralStart = bytes.indexOf(QByteArray("PK\1\2", 4));
    // With a single entry the central directory starts right behind its data, so the code fills
    // centralStart - 10 to centralStart - 1. This flips one bit in its eighth byte and leaves the
    // encrypted content alone.
    bytes[centralStart - 3] = char(bytes[centralStart - 3] ^ 1);
    QVERIFY(PlovitTest::writeFile(archive, bytes));
    QByteArray read;
    int closeError = ZA_OK;
    QVERIFY(!readFirst(archive, kPassword, &read, nullptr, nullptr, &closeError));
    // The content still arrives whole, since only the code was changed. A caller who looks at the
    // bytes alone would notice nothing, and has to check the error after close().
    QCOMPARE(read, data);
    QCOMPARE(closeError, int(ZA_CRC_ERROR));
}

void TestAesInterop::rawCopyThroughTheStream() {
    // Raw bytes, method and extra field of an AES entry handed to a raw
    // write: the copy opens with the password, for us and for 7-Zip.
    const QString source = dir.filePath(QStringLiteral("source.zip"));
    const QByteArray data = PlovitTest::textBytes(45000, 17);
    // AE-1 keeps the content's real CRC in the header, while AE-2 sets it to zero. Version 1
    // therefore gives the CRC comparison at the end something to compare.
    QVERIFY(writeArchive(source, data, PlovitNewInfo::Aes256, 1, 8, kPassword.constData()));

    Plovit in(source);
    QVERIFY(in.open(Plovit::mdUnzip) && in.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(in.getCurrentFileInfo(&info));
    PlovitFile rawIn(&in);
    int method = -1;
    // Opened raw and without a password: the bytes come out as stored, still encrypted, and method
    // receives the header's number.
    QVERIFY(rawIn.open(QIODevice::ReadOnly, &method, nullptr, true, nullptr));
    QCOMPARE(method, 99);
    const QByteArray stored = rawIn.readAll();
    // The compressed size of an AES entry includes the salt, the verifier and the code, so the raw
    // read has to deliver these as well.
    QCOMPARE(stored.size(), int(info.compressedSize));
    rawIn.close();
    in.close();

    const QString copy = dir.filePath(QStringLiteral("copy.zip"));
    Plovit out(copy);
    QVERIFY(out.open(Plovit::mdCreate));
    PlovitNewInfo newInfo(info.name);
    // Method 99 says nothing about key size, version or real compression. Without this field in
    // the new headers the copy could not be decrypted.
    newInfo.extraGlobal = info.extra;
    newInfo.extraLocal = info.extra;
    newInfo.uncompressedSize = info.uncompressedSize;
    PlovitFile rawOut(&out);
    // The CRC and, through newInfo, the uncompressed size are handed over, because a raw write
    // sees only encrypted bytes and cannot work them out.
    QVERIFY(rawOut.open(QIODevice::WriteOnly, newInfo, nullptr, info.crc, 99, -1, true));
    QCOMPARE(rawOut.write(stored), qint64(stored.size()));
    rawOut.close();
    QCOMPARE(rawOut.getZipError(), int(ZA_OK));
    out.close();

    QByteArray read;
    PlovitFileInfo copied;
    // The whole circle: the copy must decrypt to the first text although the password was never
    // given while copying.
    QVERIFY(readFirst(copy, kPassword, &read, &copied));
    QCOMPARE(read, data);
    QCOMPARE(copied.aesVersion(), 1);
    QCOMPARE(copied.crc, info.crc);
    QString log;
    QVERIFY2(Peers::sevenZipTest(copy, kPassword, &log), qPrintable(log));
}

// Works on a bare PlovitFileInfo with no archive behind it: only method and extra are set, and
// every answer must follow from these two.
void TestAesInterop::fileInfoOfPlainEntries() {
    PlovitFileInfo info;
    info.method = 8;
    QVERIFY(!info.isAes());
    QCOMPARE(info.aesKeyBits(), 0);
    QCOMPARE(info.aesVersion(), 0);
    // For an entry that is not AES, dataMethod() simply repeats method, so callers can ask it
    // without testing isAes() first.
    QCOMPARE(info.dataMethod(), quint16(8));
    // Method 99 without a sound field is not taken for AES.
    info.method = 99;
    info.extra = QByteArray::fromHex("0199070002004145040000");
    QVERIFY(!info.isAes());
    QCOMPARE(info.dataMethod(), quint16(99));
    info.extra = QByteArray::fromHex("0199070001004145020800");
    // method is still 99 here, so the 8 from dataMethod() can come only from the extra field.
    QVERIFY(info.isAes());
    QCOMPARE(info.aesKeyBits(), 192);
    QCOMPARE(info.aesVersion(), 1);
    QCOMPARE(info.dataMethod(), quint16(8));
}

// Runs the example tool as a separate program and judges it by its exit code, its output and the
// archive it leaves behind.
void TestAesInterop::toolZipsWithAes() {
    const QString tool = PlovitTest::toolPath();
    if (tool.isEmpty())
        QSKIP("the example tool is not built in this configuration");
    QTemporaryDir work;
    const QByteArray data = PlovitTest::textBytes(25000, 19);
    QVERIFY(PlovitTest::writeFile(work.filePath(QStringLiteral("doc.txt")), data));
    const QString archive = work.filePath(QStringLiteral("tool.zip"));
    const QString pw = QString::fromLatin1(kPassword);
    // Runs inside work so that doc.txt can be given as a relative name. The options stand before
    // the command word.
    const Peers::Result zipped =
        Peers::run(tool, {"--password", pw, "--aes", "zip", archive, "doc.txt"}, work.path());
    QVERIFY2(zipped.ok(), zipped.err.constData());
    QString log;
    QVERIFY2(Peers::sevenZipTest(archive, kPassword, &log), qPrintable(log));

    QByteArray read;
    PlovitFileInfo info;
    QVERIFY(readFirst(archive, kPassword, &read, &info));
    QCOMPARE(read, data);
    // The command line names neither key size nor version, so these two lines pin what --aes
    // stands for: AES-256 in version 2.
    QCOMPARE(info.aesKeyBits(), 256);
    QCOMPARE(info.aesVersion(), 2);

    const Peers::Result listed = Peers::run(tool, {"list", archive});
    QVERIFY(listed.ok());
    // The listing needs no password, and it must show the real compression of the entry and not
    // the 99 from its header.
    QVERIFY2(listed.out.contains("Defl:N") && listed.out.contains("doc.txt  (encrypted, AES-256)"),
             listed.out.constData());
    QVERIFY(Peers::run(tool, {"--password", pw, "test", archive}).ok());
    // Two different exit codes are fixed here: 1 when the password does not fit, and 2 below when
    // --aes is given with no password at all.
    QCOMPARE(Peers::run(tool, {"--password", "wrong", "test", archive}).exitCode, 1);
    QVERIFY(Peers::run(tool, {"--help"}).out.contains("--aes"));
    QCOMPARE(Peers::run(tool, {"--aes", "zip", archive, "doc.txt"}, work.path()).exitCode, 2);
}

void TestAesInterop::compressDirWithAes() {
    const QString tree = dir.filePath(QStringLiteral("aes-tree"));
    const QByteArray first = PlovitTest::textBytes(40000, 11);
    const QByteArray second = PlovitTest::randomBytes(3000, 12);
    QVERIFY(QDir().mkpath(tree + QStringLiteral("/sub")));
    QVERIFY(PlovitTest::writeFile(tree + QStringLiteral("/a.txt"), first));
    QVERIFY(PlovitTest::writeFile(tree + QStringLiteral("/sub/b.bin"), second));
    const QString archive = dir.filePath(QStringLiteral("aes-tree.zip"));
    ZeCompress::CompressOptions options;
    // The password and usePassword are set together, here and again for the extraction, with the
    // cipher chosen separately.
    options.password = kPassword;
    options.usePassword = true;
    options.encryption = PlovitNewInfo::Aes256;
    QVERIFY(ZeCompress::compressDir(archive, tree, options));

    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QStringList names;
    // Goes through every entry, so one file left unencrypted is enough to fail, and the message
    // names it.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QVERIFY2(info.isAes(), qPrintable(info.name));
        QCOMPARE(info.aesKeyBits(), 256);
        names << info.name;
    }
    zip.close();
    // The comparison is exact, including the order: the file in the subdirectory comes before the
    // one at the top, and the directory itself gets no entry.
    QCOMPARE(names, (QStringList{QStringLiteral("sub/b.bin"), QStringLiteral("a.txt")}));
    QString log;
    QVERIFY2(Peers::sevenZipTest(archive, kPassword, &log), qPrintable(log));
    QVERIFY(!Peers::sevenZipTest(archive, kWrongPassword));

    ZeCompress::ExtractOptions extract;
    extract.password = kPassword;
    extract.usePassword = true;
    const QString out = dir.filePath(QStringLiteral("aes-out"));
    QString error;
    // Extraction gets no hint about the cipher, only the password: the entries themselves have to
    // tell that they are AES.
    const QStringList written = ZeCompress::extractDir(archive, out, extract, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Two files, matching the two entries. The contents are compared on disk below, as the
    // returned list alone would not show wrong bytes.
    QCOMPARE(written.size(), 2);
    QCOMPARE(PlovitTest::readFile(out + QStringLiteral("/a.txt")), first);
    QCOMPARE(PlovitTest::readFile(out + QStringLiteral("/sub/b.bin")), second);
}
// The tests need no window system, so this main starts without one. The moc output is included
// below because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestAesInterop)
#include "tst_aes_interop.moc"
