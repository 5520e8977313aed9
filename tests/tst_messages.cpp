// The sentences behind the statuses: each names its cause, for archives that
// peers made and for records laid by hand, through the classes and the tool.
// Layer: archive

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// Opens the first entry and reads it to the end and closes it; the status
// of the step that failed, with the stream's error string.
int readFirst(const QString &archive, const char *password, QString *errorString) {
    // Declared before the stream that uses it, so on an early return the stream is destroyed
    // first.
    Plovit zip(archive);
    // Until an entry stream exists, the archive object holds the cause, so both status and
    // sentence come from there.
    if (!zip.open(Plovit::mdUnzip) || !zip.goToFirstFile()) {
        *errorString = zip.errorString();
        return zip.getZipError();
    }
    PlovitFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly, password)) {
        *errorString = entry.errorString();
        return entry.getZipError();
    }
    entry.readAll();
    // Closing comes only after a good read, so an earlier failure's status is the one returned.
    // The status is taken again after the close, because finishing an entry can fail as well.
    int status = entry.getZipError();
    if (status == ZA_OK) {
        entry.close();
        status = entry.getZipError();
    }
    *errorString = entry.errorString();
    return status;
}

// Shared by the table of sentences and by zip64Detection(), which meets the same text through a
// real open.
const char kZip64Text[] = "cannot open the archive: its ZIP64 end records are missing or damaged";

// The test binary, run again by an unprivileged user: "--create PATH" opens
// a new archive there and prints the status and sentence.
const char kCreateArgument[] = "--create";

// Exits with 0 even when the archive cannot be opened. The caller can then tell a child that did
// not run, by its exit code, from an open that was refused, by the printed line.
int createAndSay(const QString &path) {
    Plovit zip(path);
    if (zip.open(Plovit::mdCreate)) {
        zip.close();
        std::printf("created\n");
        return 0;
    }
    std::printf("%d %s\n", zip.getZipError(), qPrintable(zip.errorString()));
    return 0;
}

// An archive of one entry written by this library, encrypted as asked.
QByteArray encryptedArchive(PlovitNewInfo::Encryption encryption) {
    // The archive is built in memory, and an empty result means that a step failed.
    QBuffer device;
    Plovit zip(&device);
    if (!zip.open(Plovit::mdCreate))
        return QByteArray();
    PlovitFile entry(&zip);
    PlovitNewInfo info(QStringLiteral("secret.txt"));
    info.encryption = encryption;
    if (!entry.open(QIODevice::WriteOnly, info, "right"))
        return QByteArray();
    entry.write(PlovitTest::textBytes(4000, 11));
    // The entry must be closed before the archive, and the archive before the bytes are taken: the
    // central directory is written last, and without it the buffer is no readable ZIP.
    entry.close();
    zip.close();
    return device.data();
}

// The ZIP64 field of a local header: both sizes.
QByteArray zip64LocalField(quint64 uncompressed, quint64 compressed) {
    // A ZIP64 field gives the uncompressed size first and the compressed one second. The central
    // header in zip64HeadersDisagree() uses the same layout.
    return zbZip64Field({uncompressed, compressed});
}

} // namespace

class TestMessages : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void sentences_data();
    void sentences();
    void methodNames_data();
    void methodNames();
    void unsupportedMethod_data();
    void unsupportedMethod();
    void unsupportedEncryption();
    void wrongPassword_data();
    void wrongPassword();
    void damagedData_data();
    void damagedData();
    void archiveErrors();
    void limits();
    void zip64Detection();
    void zip64RecordInComment();
    void zip64HeadersDisagree();
    void noSuchEntry();
    void passwordNeeded_data();
    void passwordNeeded();
    void createInMissingDirectory();
    void createWhereNotAllowed_data();
    void createWhereNotAllowed();
    void diskFull_data();
    void diskFull();
    void toolSaysWhy_data();
    void toolSaysWhy();
};

// Each row is a status with the context around it. An empty entry name with method -1 stands for
// an error of the archive as a whole.
void TestMessages::sentences_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("encryption");
    QTest::addColumn<bool>("zip64");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<int>("systemError");
    QTest::addColumn<QString>("sentence");
    // The columns hold plain ints, so the enum values are converted once here and cast back in
    // sentences().
    const int none = PlovitErrorContext::NotEncrypted;
    const int traditional = PlovitErrorContext::Traditional;
    const int aes = PlovitErrorContext::Aes;
    QTest::newRow("ok") << int(ZA_OK) << "a" << 8 << none << false << "" << 0 << QString();
    QTest::newRow("AES password") << int(ZA_BAD_PASSWORD) << "a.txt" << 8 << aes << false << "" << 0
                                  << "wrong password for entry \"a.txt\"";
    // With the traditional cipher, bad data may come from a wrong password that passed the check
    // byte, so the sentence must offer both causes. The same status on a plain entry blames the
    // data alone.
    QTest::newRow("traditional, inflate")
        << int(Z_DATA_ERROR) << "a.txt" << 8 << traditional << false << "" << 0
        << "wrong password or damaged data in entry \"a.txt\" (invalid compressed data)";
    QTest::newRow("traditional, CRC")
        << int(ZA_CRC_ERROR) << "a.txt" << 0 << traditional << false << "" << 0
        << "wrong password or damaged data in entry \"a.txt\" (CRC mismatch)";
    QTest::newRow("plain, CRC") << int(ZA_CRC_ERROR) << "a.txt" << 8 << none << false << "" << 0
                                << "damaged data in entry \"a.txt\" (CRC mismatch)";
    // AES has already verified the password when the data is checked, so the sentence leaves the
    // password out, but it cannot say which of the two checks failed.
    QTest::newRow("AES, code") << int(ZA_CRC_ERROR) << "a.txt" << 8 << aes << false << "" << 0
                               << "damaged data in entry \"a.txt\" (authentication code or CRC "
                                  "mismatch)";
    // This row and the next share one status; whether an entry is named decides between the
    // directory and a header.
    QTest::newRow("directory") << int(ZA_BAD_ARCHIVE) << "" << -1 << none << false << "" << 0
                               << "damaged central directory";
    QTest::newRow("local header") << int(ZA_BAD_ARCHIVE) << "a.txt" << 8 << none << false << "" << 0
                                  << "damaged header in entry \"a.txt\"";
    // Again one status with two sentences, told apart by the zip64 flag.
    QTest::newRow("ZIP64 open") << int(ZA_OPEN_ERROR) << "" << -1 << none << true << "" << 0
                                << kZip64Text;
    QTest::newRow("not a ZIP")
        << int(ZA_OPEN_ERROR) << "" << -1 << none << false << "" << 0
        << "cannot open the archive: missing, unreadable, or not a ZIP archive";
    // With limit text present, ZA_PARAM_ERROR reports the limit and leaves the method out,
    // although method 8 is set.
    QTest::newRow("4 GiB") << int(ZA_PARAM_ERROR) << "big" << 8 << none << false
                           << "an entry holds at most 4 GiB without ZIP64" << 0
                           << "a limit of the ZIP format was passed in entry \"big\": an entry "
                              "holds at most 4 GiB without ZIP64";
    QTest::newRow("65,535 entries")
        << int(ZA_PARAM_ERROR) << "" << -1 << none << false
        << "an archive holds at most 65,535 entries without ZIP64" << 0
        << "a limit of the ZIP format was passed: an archive holds at most 65,535 entries "
           "without ZIP64";
    // Here the limit is empty, so the same status is explained by the method. Deflate64 counts as
    // supported in methodNames_data(), hence the words "for writing".
    QTest::newRow("writing Deflate64")
        << int(ZA_PARAM_ERROR) << "a" << 9 << none << false << "" << 0
        << "compression method 9 (Deflate64) is not supported for writing";
    QTest::newRow("writing PPMd") << int(ZA_PARAM_ERROR) << "a" << 98 << none << false << "" << 0
                                  << "compression method 98 (PPMd) is not supported for writing";
    // The reason has no column of its own; sentences() supplies it for this status.
    QTest::newRow("memory limit")
        << int(ZA_MEMORY_LIMIT) << "x.lzma" << 14 << none << false << "" << 0
        << "cannot decode entry \"x.lzma\": the LZMA dictionary of 4 GiB passes the memory "
           "limit of 1 GiB";
    QTest::newRow("I/O") << int(ZA_ERRNO) << "" << -1 << none << false << "" << 0
                         << "input/output error";
    // An errno without a sentence of its own falls back to the general one, with the entry added
    // when there is one.
    QTest::newRow("I/O, other errno") << int(ZA_ERRNO) << "a" << 8 << none << false << ""
                                      << int(EIO) << "input/output error in entry \"a\"";
    // Disk full is recognised by the saved errno, not by the status, which is ZA_ERRNO for each of
    // these I/O rows.
    QTest::newRow("disk full") << int(ZA_ERRNO) << "" << -1 << none << false << "" << int(ENOSPC)
                               << "the disk is full";
    QTest::newRow("disk full, entry")
        << int(ZA_ERRNO) << "a.txt" << 8 << none << false << "" << int(ENOSPC)
        << "the disk is full while writing entry \"a.txt\"";
    QTest::newRow("quota") << int(ZA_ERRNO) << "" << -1 << none << false << "" << int(EDQUOT)
                           << "the disk quota is used up";
    // Input that runs out is reported as damaged data. The next row adds the password as a second
    // cause, as for the other data errors under the traditional cipher.
    QTest::newRow("ends early")
        << int(Z_BUF_ERROR) << "a.txt" << 8 << none << false << "" << 0
        << "damaged data in entry \"a.txt\" (the compressed data ends early)";
    QTest::newRow("ends early, traditional")
        << int(Z_BUF_ERROR) << "a.txt" << 8 << traditional << false << "" << 0
        << "wrong password or damaged data in entry \"a.txt\" (the compressed data ends early)";
    QTest::newRow("stream error") << int(Z_STREAM_ERROR) << "a.txt" << 8 << none << false << "" << 0
                                  << "damaged data in entry \"a.txt\" (compression stream error)";
    QTest::newRow("no such entry") << int(ZA_NO_SUCH_ENTRY) << "nope.txt" << -1 << none << false
                                   << "" << 0 << "no entry named \"nope.txt\"";
    // Without a name the sentence must drop the quotes too, rather than print an empty pair.
    QTest::newRow("no such entry, unnamed")
        << int(ZA_NO_SUCH_ENTRY) << "" << -1 << none << false << "" << 0 << "no such entry";
    QTest::newRow("password, traditional")
        << int(ZA_PASSWORD_NEEDED) << "s.txt" << 8 << traditional << false << "" << 0
        << "entry \"s.txt\" is encrypted: a password is needed";
    QTest::newRow("password, AES") << int(ZA_PASSWORD_NEEDED) << "s.txt" << 8 << aes << false << ""
                                   << 0 << "entry \"s.txt\" is encrypted: a password is needed";
    // For a named entry the zip64 flag turns a damaged header into a disagreement between headers.
    // The next row shows that it changes nothing when the directory is meant.
    QTest::newRow("ZIP64 headers") << int(ZA_BAD_ARCHIVE) << "big" << 8 << none << true << "" << 0
                                   << "damaged header in entry \"big\": its local and central "
                                      "headers disagree";
    QTest::newRow("ZIP64 directory") << int(ZA_BAD_ARCHIVE) << "" << -1 << none << true << "" << 0
                                     << "damaged central directory";
}

void TestMessages::sentences() {
    QFETCH(int, status);
    QFETCH(QString, entry);
    QFETCH(int, method);
    QFETCH(int, encryption);
    QFETCH(bool, zip64);
    QFETCH(QString, limit);
    QFETCH(int, systemError);
    QFETCH(QString, sentence);
    // Fields without a column keep their defaults, so a row depends on nothing but what it states.
    PlovitErrorContext context;
    context.entryName = entry;
    context.method = method;
    context.encryption = PlovitErrorContext::Encryption(encryption);
    context.zip64 = zip64;
    context.limit = limit;
    context.systemError = systemError;
    if (status == ZA_MEMORY_LIMIT)
        context.reason =
            QStringLiteral("the LZMA dictionary of 4 GiB passes the memory limit of 1 GiB");
    QCOMPARE(PlovitMessages::sentence(status, context), sentence);
}

void TestMessages::methodNames_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("name");
    // Support follows the build: the bzip2, LZMA and Zstandard rows expect whatever the build's
    // constants say, while the name must be right either way.
    QTest::addColumn<bool>("supported");
    QTest::newRow("0") << 0 << "stored" << true;
    QTest::newRow("1") << 1 << "shrink" << false;
    QTest::newRow("6") << 6 << "implode" << false;
    QTest::newRow("8") << 8 << "deflate" << true;
    using PlovitTest::kHaveBzip2;
    using PlovitTest::kHaveLzma;
    using PlovitTest::kHaveZstd;
    QTest::newRow("9") << 9 << "Deflate64" << true;
    QTest::newRow("12") << 12 << "bzip2" << kHaveBzip2;
    QTest::newRow("14") << 14 << "LZMA" << kHaveLzma;
    // Zstandard has two method numbers, and 93 below must give the same name and the same support.
    // LZMA and XZ likewise share one constant.
    QTest::newRow("20") << 20 << "Zstandard" << kHaveZstd;
    QTest::newRow("93") << 93 << "Zstandard" << kHaveZstd;
    QTest::newRow("95") << 95 << "XZ" << kHaveLzma;
    QTest::newRow("98") << 98 << "PPMd" << false;
    // A number without a name is printed as itself, so a sentence can still tell the user what the
    // entry holds.
    QTest::newRow("unnamed") << 77 << "method 77" << false;
}

void TestMessages::methodNames() {
    QFETCH(int, method);
    QFETCH(QString, name);
    QFETCH(bool, supported);
    QCOMPARE(PlovitMessages::methodName(method), name);
    QCOMPARE(PlovitMessages::isMethodSupported(method), supported);
}

// 7-Zip makes PPMd; the rest are laid by hand with the method's number.
void TestMessages::unsupportedMethod_data() {
    // The maker is either builder or a peer with its method after a colon, as in 7zz:PPMd.
    QTest::addColumn<QString>("maker");
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("name");
    QTest::newRow("PPMd, 7-Zip") << "7zz:PPMd" << 98 << "PPMd";
    QTest::newRow("shrink") << "builder" << 1 << "shrink";
    QTest::newRow("reduce") << "builder" << 3 << "reduce";
    QTest::newRow("implode") << "builder" << 6 << "implode";
    QTest::newRow("PKWARE DCL implode") << "builder" << 10 << "PKWARE DCL implode";
    QTest::newRow("IBM z/OS CMPSC") << "builder" << 16 << "IBM z/OS CMPSC";
    QTest::newRow("IBM TERSE") << "builder" << 18 << "IBM TERSE";
    QTest::newRow("IBM LZ77") << "builder" << 19 << "IBM LZ77";
    QTest::newRow("MP3") << "builder" << 94 << "MP3";
    QTest::newRow("JPEG") << "builder" << 96 << "JPEG";
    QTest::newRow("WavPack") << "builder" << 97 << "WavPack";
}

void TestMessages::unsupportedMethod() {
    QFETCH(QString, maker);
    QFETCH(int, method);
    QFETCH(QString, name);
    QTemporaryDir tmp;
    const QString archive = tmp.filePath("m.zip");
    const QByteArray content = PlovitTest::textBytes(20000, 5);
    QVERIFY(PlovitTest::writeFile(tmp.filePath("doc.txt"), content));
    if (maker.startsWith("python:")) {
        const Peers::Result made = Peers::python(
            QStringLiteral("import sys, zipfile\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.%1) as z:\n"
                           "    z.write(sys.argv[2], 'doc.txt')\n")
                .arg(maker.mid(7)),
            {archive, tmp.filePath("doc.txt")});
        QVERIFY2(made.ok(), made.err.constData());
    } else if (maker.startsWith("7zz:")) {
        // Dropping the four characters of "7zz:" leaves the method for -mm. Running in the
        // temporary directory with a relative path makes the entry's name plain doc.txt, which the
        // sentence quotes.
        const Peers::Result made = Peers::run(
            "7zz", {"a", "-tzip", "-mm=" + maker.mid(4), archive, "doc.txt"}, tmp.path());
        QVERIFY2(made.ok(), made.out.constData());
    } else {
        // The bytes are plainly stored and merely labelled with the method, so the refusal has to
        // come from the number. Both headers get it, so that a mismatch between them cannot be the
        // cause.
        ZipBuilder builder;
        builder.addEntry("doc.txt", content, 0);
        builder.entries[0].local.method = quint16(method);
        builder.entries[0].central.method = quint16(method);
        QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    }
    QString error;
    QCOMPARE(readFirst(archive, nullptr, &error), int(ZA_BAD_ARCHIVE));
    // Kept apart from the status prefix, because the stream puts that prefix in front and the tool
    // does not.
    const QString cause = QStringLiteral("entry \"doc.txt\" uses compression method %1 (%2), which "
                                         "is not supported")
                              .arg(method)
                              .arg(name);
    QCOMPARE(error, QStringLiteral("ZIP/UNZIP API error -103: ") + cause);

    // Without the tool in this build, the checks through the classes above still count and the
    // rest is left out.
    if (PlovitTest::toolPath().isEmpty())
        return;
    const Peers::Result tested = Peers::run(PlovitTest::toolPath(), {"test", archive});
    QCOMPARE(tested.exitCode, 1);
    QVERIFY2(QString::fromLocal8Bit(tested.err).contains(cause), tested.err.constData());
    // Listing needs the directory and not the data, so it must succeed although testing the same
    // archive fails.
    const Peers::Result listed = Peers::run(PlovitTest::toolPath(), {"list", archive});
    QVERIFY2(listed.ok(), listed.err.constData());
    // The name has to stand as a column of its own, with a number after it. It is escaped because
    // it goes into a pattern as literal text.
    QVERIFY2(QString::fromLocal8Bit(listed.out)
                 .contains(QRegularExpression(
                     QStringLiteral("\\s%1\\s+\\d+\\s").arg(QRegularExpression::escape(name)))),
             listed.out.constData());
}

// Flag bit 6 marks PKWARE's strong encryption; method 99 without its AES
// field is encryption nobody can name.
void TestMessages::unsupportedEncryption() {
    QTemporaryDir tmp;
    ZipBuilder strong;
    strong.addEntry("s.bin", PlovitTest::randomBytes(300, 2), 0);
    // 0x41 is bit 6 together with bit 0, the bit that marks an entry as encrypted at all.
    strong.entries[0].local.flags = 0x41;
    strong.entries[0].central.flags = 0x41;
    QVERIFY(PlovitTest::writeFile(tmp.filePath("strong.zip"), strong.build()));
    Plovit zip(tmp.filePath("strong.zip"));
    // The archive opens and its entry can be described; the kind of encryption is judged from the
    // entry's information without opening its data.
    QVERIFY(zip.open(Plovit::mdUnzip) && zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    QCOMPARE(PlovitMessages::encryptionOf(info), PlovitErrorContext::StrongEncryption);
    QCOMPARE(PlovitMessages::encryptionName(info), QStringLiteral("strong encryption"));
    PlovitErrorContext context;
    context.setEntry(info);
    QCOMPARE(
        PlovitMessages::sentence(ZA_BAD_ARCHIVE, context),
        QStringLiteral("entry \"s.bin\" uses PKWARE strong encryption, which is not supported"));

    // The description is edited in memory, with no second archive. Setting the flags to 1 clears
    // bit 6, which would otherwise still name strong encryption, and the entry has no AES field to
    // explain method 99.
    info.method = 99;
    info.flags = 1;
    QCOMPARE(PlovitMessages::encryptionOf(info), PlovitErrorContext::UnknownEncryption);
    context.setEntry(info);
    QCOMPARE(PlovitMessages::sentence(ZA_BAD_ARCHIVE, context),
             QStringLiteral("entry \"s.bin\" uses an unknown kind of encryption, which is not "
                            "supported"));
}

// The cause for Info-ZIP is left empty because it depends on the status, and the test fills it in.
void TestMessages::wrongPassword_data() {
    QTest::addColumn<QString>("cipher");
    QTest::addColumn<QString>("cause");
    QTest::newRow("traditional, Info-ZIP") << "zip"
                                           << "";
    QTest::newRow("AES-256, 7-Zip") << "7zz"
                                    << "wrong password for entry \"doc.txt\"";
}

// The traditional cipher's one check byte lets a wrong password through now
// and then, so its failure names both causes; AES's verifier is certain.
// Info-ZIP draws its encryption header at random, so which of the two
// traditional sentences comes depends on the draw; either must.
void TestMessages::wrongPassword() {
    QFETCH(QString, cipher);
    QFETCH(QString, cause);
    QTemporaryDir tmp;
    QVERIFY(PlovitTest::writeFile(tmp.filePath("doc.txt"), PlovitTest::textBytes(30000, 8)));
    const QString archive = tmp.filePath("p.zip");
    // Both peers encrypt the same file with the password "right", so the two rows differ in the
    // cipher and in how sure the sentence may be.
    const Peers::Result made =
        cipher == "zip"
            ? Peers::zip(tmp.path(), {"-q", "-P", "right", archive, "doc.txt"})
            : Peers::run("7zz", {"a", "-tzip", "-mem=AES256", "-pright", archive, "doc.txt"},
                         tmp.path());
    QVERIFY2(made.ok(), made.err.constData());
    QString error;
    const int status = readFirst(archive, "wrong", &error);
    if (cipher == "zip") {
        // One byte has 256 values, so about one encryption header in 256 lets the wrong password
        // pass. The failure then shows up in inflating or in the CRC, and the text stops at the
        // bracket because either detail may follow.
        const QString caught = status == ZA_BAD_PASSWORD
                                   ? QStringLiteral("wrong password for entry \"doc.txt\"")
                                   : QStringLiteral("wrong password or damaged data in entry "
                                                    "\"doc.txt\" (");
        QVERIFY2(status == ZA_BAD_PASSWORD || status == ZA_CRC_ERROR || status == Z_DATA_ERROR,
                 qPrintable(error));
        cause = caught;
    }
    QVERIFY2(error.contains(cause), qPrintable(error));
    // The same file opens with the right password, so the failure above was the password's doing
    // and not the archive's.
    QCOMPARE(readFirst(archive, "right", &error), int(ZA_OK));

    if (PlovitTest::toolPath().isEmpty())
        return;
    // The encryption header was fixed when the file was written, so the same wrong password meets
    // the same check byte. The tool must therefore give the very cause the stream gave, in the
    // random case too.
    const Peers::Result tested =
        Peers::run(PlovitTest::toolPath(), {"-P", "wrong", "test", archive});
    QCOMPARE(tested.exitCode, 1);
    QVERIFY2(QString::fromLocal8Bit(tested.err).contains(cause), tested.err.constData());
    const Peers::Result listed = Peers::run(PlovitTest::toolPath(), {"list", archive});
    // The listing tells the ciphers apart without the password, since the headers alone say which
    // is used.
    QVERIFY(listed.out.contains(cipher == "zip" ? "doc.txt  (encrypted, traditional)"
                                                : "doc.txt  (encrypted, AES-256)"));
}

void TestMessages::damagedData_data() {
    // True spoils the checksum and leaves the data good; false spoils the compressed data itself.
    QTest::addColumn<bool>("spoilCrc");
    QTest::addColumn<QString>("cause");
    QTest::newRow("CRC") << true << "damaged data in entry \"doc.txt\" (CRC mismatch)";
    QTest::newRow("inflate") << false
                             << "damaged data in entry \"doc.txt\" (invalid compressed data)";
}

void TestMessages::damagedData() {
    QFETCH(bool, spoilCrc);
    QFETCH(QString, cause);
    QTemporaryDir tmp;
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("doc.txt", PlovitTest::textBytes(5000, 3), 8);
    if (spoilCrc) {
        // One bit is flipped in both headers alike, so they still agree with each other and only
        // the comparison with the data fails.
        entry.local.crc ^= 1;
        entry.central.crc ^= 1;
    } else {
        // Deflate reads from the low bit: 1 for the last block, then the type in two bits, here 3,
        // which the format reserves. Inflating fails on the first byte.
        entry.data[0] = char(0xff); // a block type that does not exist
    }
    const QString archive = tmp.filePath("d.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    QString error;
    // The two rows fail with different statuses, so the number is left open and the sentence after
    // the prefix is compared.
    QVERIFY(readFirst(archive, nullptr, &error) != ZA_OK);
    QVERIFY2(error.endsWith(": " + cause), qPrintable(error));
}

void TestMessages::archiveErrors() {
    QTemporaryDir tmp;
    Plovit missing(tmp.filePath("none.zip"));
    // A file that does not exist gets its path into the sentence, unlike the junk file below,
    // which exists but holds no archive.
    QVERIFY(!missing.open(Plovit::mdUnzip));
    QCOMPARE(missing.errorString(), QStringLiteral("cannot open the archive \"%1\": no such file")
                                        .arg(tmp.filePath("none.zip")));

    QVERIFY(PlovitTest::writeFile(tmp.filePath("junk.zip"), "not an archive at all"));
    Plovit junk(tmp.filePath("junk.zip"));
    QVERIFY(!junk.open(Plovit::mdUnzip));
    QCOMPARE(junk.errorString(),
             QStringLiteral("cannot open the archive: missing, unreadable, or not a ZIP archive"));

    // A central header whose signature is spoilt ends the walk.
    ZipBuilder builder;
    builder.addEntry("a.txt", "alpha", 0);
    // The proper signature ends in 50, so this is off by one. Opening relies on the end record and
    // the first header is intact, which is why the error appears no sooner than the step to the
    // second entry.
    builder.addEntry("b.txt", "beta", 0).central.signature = 0x02014b51;
    QVERIFY(PlovitTest::writeFile(tmp.filePath("dir.zip"), builder.build()));
    Plovit damaged(tmp.filePath("dir.zip"));
    QVERIFY(damaged.open(Plovit::mdUnzip));
    QVERIFY(damaged.goToFirstFile());
    QVERIFY(!damaged.goToNextFile());
    QCOMPARE(damaged.getZipError(), int(ZA_BAD_ARCHIVE));
    QCOMPARE(damaged.errorString(), QStringLiteral("damaged central directory"));
    // An archive object on which nothing has failed has no sentence.
    QCOMPARE(Plovit().errorString(), QString());
}

void TestMessages::limits() {
    QBuffer device;
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdCreate));
    PlovitFile entry(&zip);
    // The length of a name is a 16-bit field in the headers, so 70000 bytes cannot be stated. The
    // letters are ASCII, which makes characters and bytes the same number.
    QVERIFY(!entry.open(QIODevice::WriteOnly, PlovitNewInfo(QString(70000, QLatin1Char('n')))));
    QCOMPARE(entry.getZipError(), int(ZA_PARAM_ERROR));
    // The whole name stands in the sentence. If the check fails, its last 80 characters are
    // printed so that the report stays readable.
    QVERIFY2(entry.errorString().endsWith(": a limit of the ZIP format was passed in entry \"" +
                                          QString(70000, QLatin1Char('n')) +
                                          "\": a name is at most 65,535 bytes"),
             qPrintable(entry.errorString().right(80)));
    // Setting the comment is not where the limit is reported: the comment belongs to the end
    // record, so the error comes from close(). The refused entry before it does not stand in the
    // way of this check.
    zip.setComment(QString(70000, QLatin1Char('c')));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_PARAM_ERROR));
    QCOMPARE(zip.errorString(), QStringLiteral("a limit of the ZIP format was passed: the archive "
                                               "comment is at most 65,535 bytes"));
    // Closes again after the failed close. Nothing is compared here; the call just has to come
    // back.
    zip.close();
}

// The markers ZIP64 leaves in the end record, or its locator in front of it.
void TestMessages::zip64Detection() {
    // One plain archive is the base for both variants, so each differs from it in a single ZIP64
    // sign.
    ZipBuilder plain;
    plain.addEntry("a.txt", "alpha", 0);
    const QByteArray plainBytes = plain.build();
    QBuffer plainDevice;
    plainDevice.setData(plainBytes);
    QVERIFY(plainDevice.open(QIODevice::ReadOnly));
    QVERIFY(!PlovitMessages::usesZip64(&plainDevice));

    QByteArray marked = plainBytes;
    // An end record without a comment is the last 22 bytes, and the directory's offset lies 16
    // bytes into it. All bits set there means that the real value is in the ZIP64 records.
    marked.replace(marked.size() - 22 + 16, 4, QByteArray(4, char(0xff))); // directory offset
    QBuffer markedDevice;
    markedDevice.setData(marked);
    QVERIFY(markedDevice.open(QIODevice::ReadOnly));
    // The position is moved away from 0 so that the check below can tell a restored position from
    // one that was simply reset to the start.
    QVERIFY(markedDevice.seek(3));
    QVERIFY(PlovitMessages::usesZip64(&markedDevice));
    QCOMPARE(markedDevice.pos(), qint64(3));

    QByteArray located = plainBytes;
    // A ZIP64 locator is 20 bytes long and stands directly before the end record. The signature is
    // enough here, and the end record itself has no markers, so the locator alone must give the
    // answer.
    QByteArray locator(20, '\0');
    locator.replace(0, 4, QByteArray::fromHex("504b0607"));
    located.insert(located.size() - 22, locator);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("z64.zip");
    QVERIFY(PlovitTest::writeFile(path, located));
    // The same question by path instead of device.
    QVERIFY(PlovitMessages::usesZip64(path));
    QVERIFY(PlovitTest::writeFile(path, marked));
    Plovit zip(path);
    // The marker points to ZIP64 records that this archive does not have, so the open must fail
    // and must say why.
    QVERIFY(!zip.open(Plovit::mdUnzip));
    QCOMPARE(zip.errorString(), QString::fromLatin1(kZip64Text));
}

// A comment may end in bytes that spell an end record with ZIP64's markers;
// the reader passes over it to the real record, and so must the question.
void TestMessages::zip64RecordInComment() {
    // Every field that ZIP64 can take over is set to its marker, so mistaking this for the real
    // record would certainly answer yes.
    ZbEnd fake;
    fake.diskNumber = 0xFFFF;
    fake.directoryDisk = 0xFFFF;
    fake.entriesOnDisk = 0xFFFF;
    fake.entriesTotal = 0xFFFF;
    fake.directorySize = 0xFFFFFFFFu;
    fake.directoryOffset = 0xFFFFFFFFu;
    ZipBuilder builder;
    builder.addEntry("a.txt", "alpha", 0);
    // The imitation becomes the last bytes of the file, where a search backwards from the end
    // meets it first. The real record lies before it and counts it as part of its comment.
    builder.end.comment = "a note, then " + fake.bytes();
    QBuffer device;
    device.setData(builder.build());
    // Checks the fixture itself: if the file did not end in the imitation, the test would pass
    // without trying anything.
    QVERIFY(device.data().endsWith(fake.bytes()));
    QVERIFY(device.open(QIODevice::ReadOnly));
    QVERIFY(!PlovitMessages::usesZip64(&device));
    QCOMPARE(device.pos(), qint64(0));
    Plovit zip(&device);
    // ISO-8859-1 maps each byte to one character and back, so the comment's 0xFF bytes survive for
    // the comparison at the end.
    zip.setCommentCodec("ISO-8859-1");
    QVERIFY(zip.open(Plovit::mdUnzip));
    // One entry and the full comment show that the reader settled on the real record too: the
    // imitation would have claimed 65,535 entries and no such comment.
    QCOMPARE(zip.getEntriesCount(), 1);
    QCOMPARE(zip.getComment().toLatin1(), builder.end.comment);
}

// An entry whose sizes live in its ZIP64 fields, the local one off by one.
void TestMessages::zip64HeadersDisagree() {
    const QByteArray content = PlovitTest::textBytes(3000, 4);
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("big.bin", content, 0);
    // The content is 3000 bytes. The local field will claim 3001 uncompressed and 3000 compressed,
    // while the central one says 3000 for both.
    const quint64 size = quint64(content.size());
    for (ZbLocal *local : {&entry.local}) {
        local->versionNeeded = 45;
        // All bits set in a 32-bit size sends the reader to the ZIP64 field. With real sizes here
        // the fields would not be consulted and the disagreement would go unseen.
        local->compressedSize = 0xFFFFFFFFu;
        local->uncompressedSize = 0xFFFFFFFFu;
        local->extra = zip64LocalField(size + 1, size);
    }
    entry.central.versionNeeded = 45;
    entry.central.compressedSize = 0xFFFFFFFFu;
    entry.central.uncompressedSize = 0xFFFFFFFFu;
    // The central header tells the truth, so the fault lies in the local header alone.
    entry.central.extra = zip64LocalField(size, size);
    QTemporaryDir tmp;
    const QString archive = tmp.filePath("z.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    QString error;
    QCOMPARE(readFirst(archive, nullptr, &error), int(ZA_BAD_ARCHIVE));
    QCOMPARE(error, QStringLiteral("ZIP/UNZIP API error -103: damaged header in entry "
                                   "\"big.bin\": its local and central headers disagree"));
    // With the sizes agreeing the entry reads: the sentence was about them.
    builder.entries[0].local.extra = zip64LocalField(size, size);
    // The archive is built anew from the same builder, with nothing changed but the local field.
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    QCOMPARE(readFirst(archive, nullptr, &error), int(ZA_OK));
}

void TestMessages::noSuchEntry() {
    QTemporaryDir tmp;
    ZipBuilder builder;
    builder.addEntry("here.txt", "present", 0);
    const QString archive = tmp.filePath("n.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    // Built from a path and a name, the stream opens the archive itself, so the lookup takes place
    // inside its open().
    PlovitFile entry(archive, QStringLiteral("nope.txt"));
    QVERIFY(!entry.open(QIODevice::ReadOnly));
    QCOMPARE(entry.getZipError(), int(ZA_NO_SUCH_ENTRY));
    QCOMPARE(entry.errorString(),
             QStringLiteral("ZIP/UNZIP API error -107: no entry named \"nope.txt\""));
    // The archive that the stream opened for the lookup must not stay open after the failure.
    QVERIFY(!entry.getZip()->isOpen());
    // The same form with a name that exists reads its content, so the failure above came from the
    // name.
    PlovitFile present(archive, QStringLiteral("here.txt"));
    QVERIFY(present.open(QIODevice::ReadOnly));
    QCOMPARE(present.readAll(), QByteArray("present"));
}

void TestMessages::passwordNeeded_data() {
    // Both ciphers must give the same status and sentence when no password is offered.
    QTest::addColumn<int>("encryption");
    QTest::newRow("traditional") << int(PlovitNewInfo::Traditional);
    QTest::newRow("AES-256") << int(PlovitNewInfo::Aes256);
}

// Without a password the data cannot be had (raw bytes can); the right one opens it.
void TestMessages::passwordNeeded() {
    QFETCH(int, encryption);
    QTemporaryDir tmp;
    const QString archive = tmp.filePath("s.zip");
    const QByteArray bytes = encryptedArchive(PlovitNewInfo::Encryption(encryption));
    QVERIFY(!bytes.isEmpty());
    QVERIFY(PlovitTest::writeFile(archive, bytes));
    // Info-ZIP knows no AES; 7-Zip knows both.
    const Peers::Result tested = Peers::run("7zz", {"t", "-pright", archive});
    QVERIFY2(tested.ok(), tested.out.constData());
    QString error;
    // A null password means that none was given. That is a different status from a wrong one,
    // which wrongPassword() covers.
    QCOMPARE(readFirst(archive, nullptr, &error), int(ZA_PASSWORD_NEEDED));
    QCOMPARE(error, QStringLiteral("ZIP/UNZIP API error -108: entry \"secret.txt\" is encrypted: "
                                   "a password is needed"));
    QCOMPARE(readFirst(archive, "right", &error), int(ZA_OK));
    Plovit zip(archive);
    QVERIFY(zip.open(Plovit::mdUnzip) && zip.goToFirstFile());
    PlovitFile raw(&zip);
    // The last argument asks for the raw bytes, so what comes out is the data as stored, still
    // encrypted, and no password is required.
    QVERIFY(raw.open(QIODevice::ReadOnly, nullptr, nullptr, true));
    QVERIFY(!raw.readAll().isEmpty());
}

void TestMessages::createInMissingDirectory() {
    QTemporaryDir tmp;
    // Two levels are missing, and the sentence must name the full directory path that was asked
    // for.
    const QString directory = tmp.filePath("not/there");
    const QString archive = directory + "/new.zip";
    Plovit zip(archive);
    QVERIFY(!zip.open(Plovit::mdCreate));
    QCOMPARE(zip.getZipError(), int(ZA_OPEN_ERROR));
    QCOMPARE(zip.errorString(),
             QStringLiteral("cannot open the archive \"%1\": the directory %2 does not exist")
                 .arg(archive, directory));
    // Looking for the upper level is enough: the failed open must not have created any part of the
    // path.
    QVERIFY(!QFileInfo::exists(tmp.filePath("not")));
    // A missing archive in a directory that is there is still just missing.
    Plovit missing(tmp.filePath("none.zip"));
    QVERIFY(!missing.open(Plovit::mdUnzip));
    QCOMPARE(missing.errorString(), QStringLiteral("cannot open the archive \"%1\": no such file")
                                        .arg(tmp.filePath("none.zip")));
}

void TestMessages::createWhereNotAllowed_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("words");
    // Octal modes. 0555 lets the other user enter but not write; 0700 gives that user nothing, so
    // the directory cannot even be entered. Each has words of its own.
    QTest::newRow("read-only") << 0555 << "cannot write in the directory";
    QTest::newRow("closed") << 0700 << "cannot enter the directory";
}

// Root may write anywhere, so the case runs as user 65534: this binary again,
// with an argument that makes it open the archive and print the sentence.
void TestMessages::createWhereNotAllowed() {
    QFETCH(int, mode);
    QFETCH(QString, words);
    QTemporaryDir tmp;
    // QTemporaryDir gives access to its owner alone. The other user must be able to pass through
    // it, or both rows would fail at this level and not at the directory under test.
    const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                    QFile::ExeOther;
    QVERIFY(QFile::setPermissions(tmp.path(), open));
    const QString directory = tmp.filePath("d");
    QVERIFY(QDir().mkdir(directory));
    // The mode is set after the directory is made, because the umask applies to mkdir and not to
    // chmod.
    QVERIFY(::chmod(QFile::encodeName(directory).constData(), mode_t(mode)) == 0);
    const QString archive = directory + "/new.zip";
    // The change of user needs a privileged parent, so this test has to run as root.
    const Peers::Result result =
        Peers::run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                               QCoreApplication::applicationFilePath(), kCreateArgument, archive});
    // createAndSay() exits with 0 for a refused open, so a failure here means that the user could
    // not be changed or the binary did not run.
    QVERIFY2(result.ok(), result.err.constData());
    // The whole output is compared, line end included: the number, the archive's path, then the
    // row's words followed by the directory.
    QCOMPARE(QString::fromLocal8Bit(result.out),
             QStringLiteral("%1 cannot open the archive \"%2\": %3 %4\n")
                 .arg(int(ZA_OPEN_ERROR))
                 .arg(archive, words, directory));
    QVERIFY(!QFileInfo::exists(archive));
    // The same call as root succeeds: the directory is all that stood in the way.
    const Peers::Result asRoot =
        Peers::run(QCoreApplication::applicationFilePath(), {kCreateArgument, archive});
    QCOMPARE(asRoot.out, QByteArray("created\n"));
}

void TestMessages::diskFull_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("writeFails");
    // Small writes wait in the bridge and fail when the archive is closed;
    // large ones reach the device at once.
    QTest::newRow("at the close") << 100 << false;
    // Random bytes do not shrink, so 200000 of them remain far more than the 100 of the row above,
    // whatever is done to them on the way.
    QTest::newRow("at the write") << 200000 << true;
}

// /dev/full takes every open and fails every write with ENOSPC.
void TestMessages::diskFull() {
    QFETCH(int, size);
    QFETCH(bool, writeFails);
    Plovit zip(QStringLiteral("/dev/full"));
    // The open succeeds, since the device refuses writes and not opens. The error can therefore
    // come only from writing.
    QVERIFY(zip.open(Plovit::mdCreate));
    PlovitFile entry(&zip);
    QVERIFY(
        entry.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("a.txt")), nullptr, 0, 0));
    const qint64 written = entry.write(PlovitTest::randomBytes(size, 3));
    if (writeFails) {
        // The failure is seen while the entry is being written, so the sentence names the entry.
        QCOMPARE(written, qint64(-1));
        QCOMPARE(entry.getZipError(), int(ZA_ERRNO));
        QCOMPARE(entry.errorString(), QStringLiteral("ZIP/UNZIP API error -1: the disk is full "
                                                     "while writing entry \"a.txt\""));
    } else {
        // The small write is reported as accepted, which is why a caller must check the status
        // after closing as well.
        QCOMPARE(written, qint64(size));
    }
    entry.close();
    zip.close();
    // Both rows end here with the same status, and the sentence names no entry, because it is now
    // the archive that could not be finished.
    QCOMPARE(zip.getZipError(), int(ZA_ERRNO));
    QCOMPARE(zip.errorString(), QStringLiteral("the disk is full"));
    zip.close();
}

// The tool prints sentences, never a bare status.
void TestMessages::toolSaysWhy_data() {
    QTest::addColumn<QStringList>("args");
    // The fixture column names the damage that the test applies to m.zip; the arguments use that
    // relative name, so the tool is run in the temporary directory.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("words");
    QTest::newRow("unzip, unsupported method")
        << QStringList{"unzip", "-d", "out", "m.zip"} << "ppmd"
        << "entry \"doc.txt\" uses compression method 98 (PPMd), which is not supported";
    QTest::newRow("unzip, damaged") << QStringList{"unzip", "-d", "out", "m.zip"} << "crc"
                                    << "damaged data in entry \"doc.txt\" (CRC mismatch)";
    QTest::newRow("list, damaged directory") << QStringList{"list", "m.zip"} << "directory"
                                             << "m.zip: damaged central directory";
    // Just the start of the sentence is given, with the file's name in front as the tool prints
    // it.
    QTest::newRow("list, not a ZIP") << QStringList{"list", "m.zip"} << "junk"
                                     << "m.zip: cannot open the archive";
}

void TestMessages::toolSaysWhy() {
    if (PlovitTest::toolPath().isEmpty())
        QSKIP("the example tool is not built in this configuration");
    QFETCH(QStringList, args);
    QFETCH(QString, fixture);
    QFETCH(QString, words);
    QTemporaryDir tmp;
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("doc.txt", "some text", 0);
    // One sound entry is the base, and the fixture spoils it in one way. For ppmd and crc both
    // headers change together, so that the reader finds no disagreement between them.
    if (fixture == "ppmd") {
        entry.local.method = 98;
        entry.central.method = 98;
    } else if (fixture == "crc") {
        entry.local.crc ^= 1;
        entry.central.crc ^= 1;
    } else if (fixture == "directory") {
        // The damage sits in a second entry's central header, so the listing can read the first
        // one before it fails.
        builder.addEntry("b.txt", "beta", 0).central.signature = 0x02014b51;
    }
    QVERIFY(PlovitTest::writeFile(tmp.filePath("m.zip"),
                                  fixture == "junk" ? QByteArray("junk") : builder.build()));
    const Peers::Result result = Peers::run(PlovitTest::toolPath(), args, tmp.path());
    QCOMPARE(result.exitCode, 1);
    const QString err = QString::fromLocal8Bit(result.err);
    QVERIFY2(err.contains(words), result.err.constData());
    // The status prefix that the stream's error string carries must not reach the user.
    QVERIFY2(!err.contains("API error"), result.err.constData());
    // A failed extraction must not leave a file that looks complete. The list rows write nothing,
    // so for them this holds by itself.
    QVERIFY(!QFileInfo::exists(tmp.filePath("out/doc.txt")));
}

// Written out in place of a Qt Test macro, because the child run has to be recognised before the
// test runner sees arguments it does not know.
int main(int argc, char **argv) {
    // Needed in both roles, and created before the tests because createWhereNotAllowed() asks it
    // for the path of this binary.
    QCoreApplication app(argc, argv);
    // Requires exactly the argument and a path; anything else goes on to the test runner as usual.
    if (argc == 3 && std::strcmp(argv[1], kCreateArgument) == 0)
        return createAndSay(QString::fromLocal8Bit(argv[2]));
    TestMessages test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messages.moc"
