// The sentences behind the statuses: each names its cause, for archives that
// peers made and for records laid by hand, through the classes and the tool.

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>

#include <zlib.h>

#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

QString toolPath() {
#ifdef PLOVIT_TOOL_PATH
    return QStringLiteral(PLOVIT_TOOL_PATH);
#else
    return QString();
#endif
}

// Opens the first entry and reads it to the end and closes it; the status
// of the step that failed, with the stream's error string.
int readFirst(const QString &archive, const char *password, QString *errorString) {
    Plovit zip(archive);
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
    int status = entry.getZipError();
    if (status == ZA_OK) {
        entry.close();
        status = entry.getZipError();
    }
    *errorString = entry.errorString();
    return status;
}

const char kZip64Text[] = "the archive uses ZIP64 records (made for archives over 4 GiB or "
                          "65,535 entries), which this library does not read";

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
    void toolSaysWhy_data();
    void toolSaysWhy();
};

void TestMessages::sentences_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("encryption");
    QTest::addColumn<bool>("zip64");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("sentence");
    const int none = PlovitErrorContext::NotEncrypted;
    const int traditional = PlovitErrorContext::Traditional;
    const int aes = PlovitErrorContext::Aes;
    QTest::newRow("ok") << int(ZA_OK) << "a" << 8 << none << false << "" << QString();
    QTest::newRow("AES password") << int(ZA_BAD_PASSWORD) << "a.txt" << 8 << aes << false << ""
                                  << "wrong password for entry \"a.txt\"";
    QTest::newRow("traditional, inflate")
        << int(Z_DATA_ERROR) << "a.txt" << 8 << traditional << false << ""
        << "wrong password or damaged data in entry \"a.txt\" (invalid compressed data)";
    QTest::newRow("traditional, CRC")
        << int(ZA_CRC_ERROR) << "a.txt" << 0 << traditional << false << ""
        << "wrong password or damaged data in entry \"a.txt\" (CRC mismatch)";
    QTest::newRow("plain, CRC") << int(ZA_CRC_ERROR) << "a.txt" << 8 << none << false << ""
                                << "damaged data in entry \"a.txt\" (CRC mismatch)";
    QTest::newRow("AES, code") << int(ZA_CRC_ERROR) << "a.txt" << 8 << aes << false << ""
                               << "damaged data in entry \"a.txt\" (authentication code or CRC "
                                  "mismatch)";
    QTest::newRow("directory") << int(ZA_BAD_ARCHIVE) << "" << -1 << none << false << ""
                               << "damaged central directory";
    QTest::newRow("local header") << int(ZA_BAD_ARCHIVE) << "a.txt" << 8 << none << false << ""
                                  << "damaged header in entry \"a.txt\"";
    QTest::newRow("ZIP64 open") << int(ZA_OPEN_ERROR) << "" << -1 << none << true << ""
                                << kZip64Text;
    QTest::newRow("not a ZIP")
        << int(ZA_OPEN_ERROR) << "" << -1 << none << false << ""
        << "cannot open the archive: missing, unreadable, or not a ZIP archive";
    QTest::newRow("4 GiB") << int(ZA_PARAM_ERROR) << "big" << 8 << none << false
                           << "an entry holds at most 4 GiB without ZIP64"
                           << "a limit of the ZIP format was passed in entry \"big\": an entry "
                              "holds at most 4 GiB without ZIP64";
    QTest::newRow("65,535 entries")
        << int(ZA_PARAM_ERROR) << "" << -1 << none << false
        << "an archive holds at most 65,535 entries without ZIP64"
        << "a limit of the ZIP format was passed: an archive holds at most 65,535 entries "
           "without ZIP64";
    QTest::newRow("writing bzip2") << int(ZA_PARAM_ERROR) << "a" << 12 << none << false << ""
                                   << "compression method 12 (bzip2) is not supported for writing";
    QTest::newRow("I/O") << int(ZA_ERRNO) << "" << -1 << none << false << ""
                         << "input/output error";
}

void TestMessages::sentences() {
    QFETCH(int, status);
    QFETCH(QString, entry);
    QFETCH(int, method);
    QFETCH(int, encryption);
    QFETCH(bool, zip64);
    QFETCH(QString, limit);
    QFETCH(QString, sentence);
    PlovitErrorContext context;
    context.entryName = entry;
    context.method = method;
    context.encryption = PlovitErrorContext::Encryption(encryption);
    context.zip64 = zip64;
    context.limit = limit;
    QCOMPARE(PlovitMessages::sentence(status, context), sentence);
}

void TestMessages::methodNames_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("supported");
    QTest::newRow("0") << 0 << "stored" << true;
    QTest::newRow("1") << 1 << "shrink" << false;
    QTest::newRow("6") << 6 << "implode" << false;
    QTest::newRow("8") << 8 << "deflate" << true;
    QTest::newRow("9") << 9 << "Deflate64" << false;
    QTest::newRow("12") << 12 << "bzip2" << false;
    QTest::newRow("14") << 14 << "LZMA" << false;
    QTest::newRow("93") << 93 << "Zstandard" << false;
    QTest::newRow("95") << 95 << "XZ" << false;
    QTest::newRow("98") << 98 << "PPMd" << false;
    QTest::newRow("unnamed") << 77 << "method 77" << false;
}

void TestMessages::methodNames() {
    QFETCH(int, method);
    QFETCH(QString, name);
    QFETCH(bool, supported);
    QCOMPARE(PlovitMessages::methodName(method), name);
    QCOMPARE(PlovitMessages::isMethodSupported(method), supported);
}

// Peers make what they can (bzip2 and LZMA through Python, Deflate64 and
// PPMd through 7-Zip); the rest are laid by hand with the method's number.
void TestMessages::unsupportedMethod_data() {
    QTest::addColumn<QString>("maker");
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("name");
    QTest::newRow("bzip2, Python") << "python:ZIP_BZIP2" << 12 << "bzip2";
    QTest::newRow("LZMA, Python") << "python:ZIP_LZMA" << 14 << "LZMA";
    QTest::newRow("Deflate64, 7-Zip") << "7zz:Deflate64" << 9 << "Deflate64";
    QTest::newRow("PPMd, 7-Zip") << "7zz:PPMd" << 98 << "PPMd";
    QTest::newRow("bzip2, 7-Zip") << "7zz:BZip2" << 12 << "bzip2";
    QTest::newRow("shrink") << "builder" << 1 << "shrink";
    QTest::newRow("implode") << "builder" << 6 << "implode";
    QTest::newRow("Zstandard") << "builder" << 93 << "Zstandard";
    QTest::newRow("XZ") << "builder" << 95 << "XZ";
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
        const Peers::Result made = Peers::run(
            "7zz", {"a", "-tzip", "-mm=" + maker.mid(4), archive, "doc.txt"}, tmp.path());
        QVERIFY2(made.ok(), made.out.constData());
    } else {
        ZipBuilder builder;
        builder.addEntry("doc.txt", content, 0);
        builder.entries[0].local.method = quint16(method);
        builder.entries[0].central.method = quint16(method);
        QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    }
    QString error;
    QCOMPARE(readFirst(archive, nullptr, &error), int(ZA_BAD_ARCHIVE));
    const QString cause = QStringLiteral("entry \"doc.txt\" uses compression method %1 (%2), which "
                                         "is not supported")
                              .arg(method)
                              .arg(name);
    QCOMPARE(error, QStringLiteral("ZIP/UNZIP API error -103: ") + cause);

    if (toolPath().isEmpty())
        return;
    const Peers::Result tested = Peers::run(toolPath(), {"test", archive});
    QCOMPARE(tested.exitCode, 1);
    QVERIFY2(QString::fromLocal8Bit(tested.err).contains(cause), tested.err.constData());
    const Peers::Result listed = Peers::run(toolPath(), {"list", archive});
    QVERIFY2(listed.ok(), listed.err.constData());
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
    strong.entries[0].local.flags = 0x41;
    strong.entries[0].central.flags = 0x41;
    QVERIFY(PlovitTest::writeFile(tmp.filePath("strong.zip"), strong.build()));
    Plovit zip(tmp.filePath("strong.zip"));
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

    info.method = 99;
    info.flags = 1;
    QCOMPARE(PlovitMessages::encryptionOf(info), PlovitErrorContext::UnknownEncryption);
    context.setEntry(info);
    QCOMPARE(PlovitMessages::sentence(ZA_BAD_ARCHIVE, context),
             QStringLiteral("entry \"s.bin\" uses an unknown kind of encryption, which is not "
                            "supported"));
}

void TestMessages::wrongPassword_data() {
    QTest::addColumn<QString>("cipher");
    QTest::addColumn<QString>("cause");
    QTest::newRow("traditional, Info-ZIP")
        << "zip"
        << "wrong password or damaged data in entry \"doc.txt\" (";
    QTest::newRow("AES-256, 7-Zip") << "7zz"
                                    << "wrong password for entry \"doc.txt\"";
}

// The traditional cipher's one check byte lets a wrong password through now
// and then, so its failure names both causes; AES's verifier is certain.
void TestMessages::wrongPassword() {
    QFETCH(QString, cipher);
    QFETCH(QString, cause);
    QTemporaryDir tmp;
    QVERIFY(PlovitTest::writeFile(tmp.filePath("doc.txt"), PlovitTest::textBytes(30000, 8)));
    const QString archive = tmp.filePath("p.zip");
    const Peers::Result made =
        cipher == "zip"
            ? Peers::zip(tmp.path(), {"-q", "-P", "right", archive, "doc.txt"})
            : Peers::run("7zz", {"a", "-tzip", "-mem=AES256", "-pright", archive, "doc.txt"},
                         tmp.path());
    QVERIFY2(made.ok(), made.err.constData());
    QString error;
    QVERIFY(readFirst(archive, "wrong", &error) != ZA_OK);
    QVERIFY2(error.contains(cause), qPrintable(error));
    QCOMPARE(readFirst(archive, "right", &error), int(ZA_OK));

    if (toolPath().isEmpty())
        return;
    const Peers::Result tested = Peers::run(toolPath(), {"-P", "wrong", "test", archive});
    QCOMPARE(tested.exitCode, 1);
    QVERIFY2(QString::fromLocal8Bit(tested.err).contains(cause), tested.err.constData());
    const Peers::Result listed = Peers::run(toolPath(), {"list", archive});
    QVERIFY(listed.out.contains(cipher == "zip" ? "doc.txt  (encrypted, traditional)"
                                                : "doc.txt  (encrypted, AES-256)"));
}

void TestMessages::damagedData_data() {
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
        entry.local.crc ^= 1;
        entry.central.crc ^= 1;
    } else {
        entry.data[0] = char(0xff); // a block type that does not exist
    }
    const QString archive = tmp.filePath("d.zip");
    QVERIFY(PlovitTest::writeFile(archive, builder.build()));
    QString error;
    QVERIFY(readFirst(archive, nullptr, &error) != ZA_OK);
    QVERIFY2(error.endsWith(": " + cause), qPrintable(error));
}

void TestMessages::archiveErrors() {
    QTemporaryDir tmp;
    Plovit missing(tmp.filePath("none.zip"));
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
    builder.addEntry("b.txt", "beta", 0).central.signature = 0x02014b51;
    QVERIFY(PlovitTest::writeFile(tmp.filePath("dir.zip"), builder.build()));
    Plovit damaged(tmp.filePath("dir.zip"));
    QVERIFY(damaged.open(Plovit::mdUnzip));
    QVERIFY(damaged.goToFirstFile());
    QVERIFY(!damaged.goToNextFile());
    QCOMPARE(damaged.getZipError(), int(ZA_BAD_ARCHIVE));
    QCOMPARE(damaged.errorString(), QStringLiteral("damaged central directory"));
    QCOMPARE(Plovit().errorString(), QString());
}

void TestMessages::limits() {
    QBuffer device;
    Plovit zip(&device);
    QVERIFY(zip.open(Plovit::mdCreate));
    PlovitFile entry(&zip);
    QVERIFY(!entry.open(QIODevice::WriteOnly, PlovitNewInfo(QString(70000, QLatin1Char('n')))));
    QCOMPARE(entry.getZipError(), int(ZA_PARAM_ERROR));
    QVERIFY2(entry.errorString().endsWith(": a limit of the ZIP format was passed in entry \"" +
                                          QString(70000, QLatin1Char('n')) +
                                          "\": a name is at most 65,535 bytes"),
             qPrintable(entry.errorString().right(80)));
    zip.setComment(QString(70000, QLatin1Char('c')));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_PARAM_ERROR));
    QCOMPARE(zip.errorString(), QStringLiteral("a limit of the ZIP format was passed: the archive "
                                               "comment is at most 65,535 bytes"));
    zip.close();
}

// The markers ZIP64 leaves in the end record, or its locator in front of it.
void TestMessages::zip64Detection() {
    ZipBuilder plain;
    plain.addEntry("a.txt", "alpha", 0);
    const QByteArray plainBytes = plain.build();
    QBuffer plainDevice;
    plainDevice.setData(plainBytes);
    QVERIFY(plainDevice.open(QIODevice::ReadOnly));
    QVERIFY(!PlovitMessages::usesZip64(&plainDevice));

    QByteArray marked = plainBytes;
    marked.replace(marked.size() - 22 + 16, 4, QByteArray(4, char(0xff))); // directory offset
    QBuffer markedDevice;
    markedDevice.setData(marked);
    QVERIFY(markedDevice.open(QIODevice::ReadOnly));
    QVERIFY(markedDevice.seek(3));
    QVERIFY(PlovitMessages::usesZip64(&markedDevice));
    QCOMPARE(markedDevice.pos(), qint64(3));

    QByteArray located = plainBytes;
    QByteArray locator(20, '\0');
    locator.replace(0, 4, QByteArray::fromHex("504b0607"));
    located.insert(located.size() - 22, locator);
    QTemporaryDir tmp;
    const QString path = tmp.filePath("z64.zip");
    QVERIFY(PlovitTest::writeFile(path, located));
    QVERIFY(PlovitMessages::usesZip64(path));
    QVERIFY(PlovitTest::writeFile(path, marked));
    Plovit zip(path);
    if (zip.open(Plovit::mdUnzip))
        QSKIP("the reader takes this archive");
    QCOMPARE(zip.errorString(), QString::fromLatin1(kZip64Text));
}

// The tool prints sentences, never a bare status.
void TestMessages::toolSaysWhy_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("words");
    QTest::newRow("unzip, unsupported method")
        << QStringList{"unzip", "-d", "out", "m.zip"} << "bzip2"
        << "entry \"doc.txt\" uses compression method 12 (bzip2), which is not supported";
    QTest::newRow("unzip, damaged") << QStringList{"unzip", "-d", "out", "m.zip"} << "crc"
                                    << "damaged data in entry \"doc.txt\" (CRC mismatch)";
    QTest::newRow("list, damaged directory") << QStringList{"list", "m.zip"} << "directory"
                                             << "m.zip: damaged central directory";
    QTest::newRow("list, not a ZIP") << QStringList{"list", "m.zip"} << "junk"
                                     << "m.zip: cannot open the archive";
}

void TestMessages::toolSaysWhy() {
    if (toolPath().isEmpty())
        QSKIP("the example tool is not built in this configuration");
    QFETCH(QStringList, args);
    QFETCH(QString, fixture);
    QFETCH(QString, words);
    QTemporaryDir tmp;
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("doc.txt", "some text", 0);
    if (fixture == "bzip2") {
        entry.local.method = 12;
        entry.central.method = 12;
    } else if (fixture == "crc") {
        entry.local.crc ^= 1;
        entry.central.crc ^= 1;
    } else if (fixture == "directory") {
        builder.addEntry("b.txt", "beta", 0).central.signature = 0x02014b51;
    }
    QVERIFY(PlovitTest::writeFile(tmp.filePath("m.zip"),
                                  fixture == "junk" ? QByteArray("junk") : builder.build()));
    const Peers::Result result = Peers::run(toolPath(), args, tmp.path());
    QCOMPARE(result.exitCode, 1);
    const QString err = QString::fromLocal8Bit(result.err);
    QVERIFY2(err.contains(words), result.err.constData());
    QVERIFY2(!err.contains("API error"), result.err.constData());
    QVERIFY(!QFileInfo::exists(tmp.filePath("out/doc.txt")));
}

QTEST_GUILESS_MAIN(TestMessages)
#include "tst_messages.moc"
