// Archives that the peers write to a pipe (their standard output), read from
// that pipe as they come: every entry's bytes must be the source file's.
// Info-ZIP, Python's zipfile, Java's ZipOutputStream, bsdtar and 7-Zip, in
// the forms each streams (descriptors behind deflated and stored data,
// ZIP64 local fields, the traditional cipher).
// Layer: archive

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

namespace {

// The tree every peer archives: text, incompressible bytes, an empty file,
// a file that spells a data descriptor and a local header, a directory.
QList<QPair<QString, QByteArray>> treeFiles() {
    QByteArray spelling = PlovitTest::randomBytes(5000, 41);
    // The 20 bytes go over 20 others, so the length stays 5000. They read as a descriptor:
    // signature, a CRC, then both sizes as 0x04B0 = 1200, exactly the number of bytes in front of
    // them. A reader that looks for the signature and compares sizes with the distance read would
    // stop here when the data is stored; the CRC still tells it apart. The explicit length 20
    // keeps the zero bytes, which would otherwise end the string.
    spelling.replace(1200, 20,
                     QByteArray("PK\x07\x08\x01\x02\x03\x04\xb0\x04\x00\x00\xb0\x04\x00\x00"
                                "PK\x03\x04",
                                20));
    // Tests call this again to get the expected bytes, so each call must return the same content
    // as the one that filled the tree.
    return {{QStringLiteral("text.txt"), PlovitTest::textBytes(120000, 42)},
            {QStringLiteral("random.bin"), PlovitTest::randomBytes(80000, 43)},
            {QStringLiteral("empty.dat"), QByteArray()},
            {QStringLiteral("sub/spelling.bin"), spelling},
            {QStringLiteral("sub/deeper/leaf.txt"), QByteArray("leaf\n")}};
}

// The raw literal ends at the first closing parenthesis followed by a double quote, so the Java
// text must not contain that pair. For stored entries ZipOutputStream wants size and CRC before
// putNextEntry, which is why each file is read whole first.
const char kJavaWriter[] = R"(
import java.io.*;
import java.nio.file.*;
import java.util.*;
import java.util.zip.*;

// Writes the files named on the command line (relative to the current
// directory) to standard output, deflated or stored.
public class StreamWriter {
    public static void main(String[] args) throws Exception {
        boolean stored = args[0].equals("stored");
        ZipOutputStream out = new ZipOutputStream(new BufferedOutputStream(System.out));
        for (int i = 1; i < args.length; ++i) {
            byte[] data = Files.readAllBytes(Paths.get(args[i]));
            ZipEntry entry = new ZipEntry(args[i]);
            if (stored) {
                CRC32 crc = new CRC32();
                crc.update(data);
                entry.setMethod(ZipEntry.STORED);
                entry.setSize(data.length);
                entry.setCompressedSize(data.length);
                entry.setCrc(crc.getValue());
            }
            out.putNextEntry(entry);
            out.write(data);
            out.closeEntry();
        }
        out.close();
    }
}
)";

// The first argument picks the method, the rest are entry names as given; only files are named, so
// this archive has no directory entries.
const char kPythonWriter[] = R"(
import sys, zipfile
method = zipfile.ZIP_STORED if sys.argv[1] == "stored" else zipfile.ZIP_DEFLATED
# Standard output is a pipe: zipfile cannot seek, so it writes descriptors.
with zipfile.ZipFile(sys.stdout.buffer, "w", method) as z:
    for name in sys.argv[2:]:
        z.write(name)
)";

// Names are relative to the tree, so a writer given them must run with the tree as its working
// directory.
QStringList fileNames() {
    QStringList names;
    for (const auto &file : treeFiles())
        names << file.first;
    return names;
}

} // namespace

class TestStreamReadPeers : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()
    void initTestCase();
    void peerWritesToAPipe_data();
    void peerWritesToAPipe();
    void encryptedDescribedEntryNeedsItsPassword();
    void wrongPasswordLeavesASizedEntryToPass();

private:
    // Scripts and the AES archive lie beside the tree, not in it: a peer that archives "." would
    // otherwise pack them too and the file count would be off.
    QTemporaryDir m_dir;
    QString tree() const { return m_dir.filePath(QStringLiteral("tree")); }
};

void TestStreamReadPeers::initTestCase() {
    QVERIFY(Peers::makeTree(tree(), treeFiles()));
    QFile java(m_dir.filePath(QStringLiteral("StreamWriter.java")));
    QVERIFY(java.open(QIODevice::WriteOnly));
    java.write(kJavaWriter);
    // Closing flushes the script to disk before a peer process is started on it.
    java.close();
    QFile python(m_dir.filePath(QStringLiteral("stream_writer.py")));
    QVERIFY(python.open(QIODevice::WriteOnly));
    python.write(kPythonWriter);
    python.close();
}

// Each row is a command run inside the tree; an empty password means the entries are opened
// without one.
void TestStreamReadPeers::peerWritesToAPipe_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("password");
    const QStringList files = fileNames();
    QTest::newRow("zip -r -") << "zip" << QStringList{"-q", "-r", "-", "."} << QByteArray();
    QTest::newRow("zip -0 -r -") << "zip" << QStringList{"-q", "-0", "-r", "-", "."}
                                 << QByteArray();
    QTest::newRow("zip -fz -r -") << "zip" << QStringList{"-q", "-fz", "-r", "-", "."}
                                  << QByteArray();
    QTest::newRow("zip -fz -0 -r -")
        << "zip" << QStringList{"-q", "-fz", "-0", "-r", "-", "."} << QByteArray();
    // The password stands twice, in zip's arguments and in the column the reader takes it from;
    // the two must agree.
    QTest::newRow("zip -P -r -") << "zip" << QStringList{"-q", "-P", "secret", "-r", "-", "."}
                                 << QByteArray("secret");
    QTest::newRow("zip -P -0 -r -")
        << "zip" << QStringList{"-q", "-P", "secret", "-0", "-r", "-", "."} << QByteArray("secret");
    // The script is one level above the working directory, hence "../".
    QTest::newRow("python zipfile deflated")
        << "python3" << (QStringList{"../stream_writer.py", "deflated"} + files) << QByteArray();
    QTest::newRow("python zipfile stored")
        << "python3" << (QStringList{"../stream_writer.py", "stored"} + files) << QByteArray();
    // Given a .java file, the java launcher compiles and runs it in one step, so no class file is
    // needed.
    QTest::newRow("java ZipOutputStream deflated")
        << "java" << (QStringList{"../StreamWriter.java", "deflated"} + files) << QByteArray();
    QTest::newRow("java ZipOutputStream stored")
        << "java" << (QStringList{"../StreamWriter.java", "stored"} + files) << QByteArray();
    QTest::newRow("bsdtar zip") << "bsdtar" << QStringList{"-cf", "-", "--format", "zip", "."}
                                << QByteArray();
    QTest::newRow("bsdtar zip stored")
        << "bsdtar"
        << QStringList{"-cf", "-", "--format", "zip", "--options", "zip:compression=store", "."}
        << QByteArray();
    // With -so the archive goes to standard output, and -an says that no archive name follows;
    // without it "." would be taken for the name.
    QTest::newRow("7zz -so") << "7zz" << QStringList{"a", "-tzip", "-so", "-an", "-bd", "."}
                             << QByteArray();
}

void TestStreamReadPeers::peerWritesToAPipe() {
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, password);
    QProcess peer;
    peer.setWorkingDirectory(tree());
    // Anything the peer prints to standard error stays out of the archive's bytes.
    peer.setProcessChannelMode(QProcess::SeparateChannels);
    peer.start(program, args, QIODevice::ReadOnly);
    QVERIFY2(peer.waitForStarted(), qPrintable(program));
    // Declared after the process it reads from, so it is destroyed first.
    Plovit zip(&peer);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QMap<QString, QByteArray> read;
    // The loop ends the same way at the last entry and at a failure; only the status checked
    // behind it tells which.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        // "./text.txt" becomes "text.txt", and an entry for "./" itself becomes an empty name,
        // which is read but not recorded.
        QString name = zip.getCurrentFileName();
        if (name.startsWith(QStringLiteral("./")))
            name = name.mid(2);
        PlovitFile file(&zip);
        QVERIFY2(
            file.open(QIODevice::ReadOnly, password.isEmpty() ? nullptr : password.constData()),
            qPrintable(name + QStringLiteral(": ") + file.errorString()));
        // A failed read only shortens what readAll returns; the error shows in the status after
        // close.
        const QByteArray data = file.readAll();
        file.close();
        QVERIFY2(file.getZipError() == ZA_OK,
                 qPrintable(name + QStringLiteral(": ") + file.errorString()));
        // Asked for after the data is read, since a size held in a descriptor arrives behind it.
        PlovitFileInfo info;
        QVERIFY(zip.getCurrentFileInfo(&info));
        QCOMPARE(info.uncompressedSize64, quint64(data.size()));
        if (!name.isEmpty() && !name.endsWith('/'))
            read.insert(name, data);
    }
    QVERIFY2(zip.getZipError() == ZA_OK, qPrintable(zip.errorString()));
    // Closing a process's device ends the process: it finishes first.
    QVERIFY(peer.waitForFinished(60000));
    QCOMPARE(peer.exitCode(), 0);
    zip.close();
    // Equal counts, together with each expected name being found below, rule out extra files.
    QCOMPARE(read.size(), treeFiles().size());
    for (const auto &file : treeFiles()) {
        // Must come before the comparison: value() gives an empty array for a missing name, which
        // would pass for empty.dat.
        QVERIFY2(read.contains(file.first), qPrintable(file.first));
        QVERIFY2(read.value(file.first) == file.second, qPrintable(file.first));
    }
}

// Info-ZIP encrypts a piped entry with its size in a descriptor behind the
// data: only decrypting and decoding finds where it ends, so without the
// password the walk cannot pass it, and says so.
void TestStreamReadPeers::encryptedDescribedEntryNeedsItsPassword() {
    QProcess peer;
    peer.setWorkingDirectory(tree());
    peer.start(QStringLiteral("zip"), {"-q", "-P", "secret", "-", "text.txt", "random.bin"},
               QIODevice::ReadOnly);
    QVERIFY(peer.waitForStarted());
    Plovit zip(&peer);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    // Bit 3 set confirms the premise, that the local header leaves the sizes to a descriptor.
    QVERIFY(info.flags & 0x0008);
    PlovitFile file(&zip);
    QVERIFY(!file.open(QIODevice::ReadOnly));
    QCOMPARE(file.getZipError(), int(ZA_PASSWORD_NEEDED));
    QVERIFY(!zip.goToNextFile());
    // The status separates this stop from the plain end of an archive, where goToNextFile is false
    // too but the status is ZA_OK.
    QCOMPARE(zip.getZipError(), int(ZA_PARAM_ERROR));
    QCOMPARE(zip.errorString(),
             QStringLiteral("the end of encrypted entry 0, whose size its local header does not "
                            "give, cannot be found without its password"));
    zip.close();
    // Unchecked, because closing may already have ended the process, and waitForFinished then
    // returns false.
    peer.waitForFinished(60000);
}

// 7-Zip writes an archive file with each entry's sizes in its local header:
// through a pipe, a wrong password leaves such an entry to be read over, and
// the next reads as ever. (AES's 2-byte verifier lets one wrong password in
// 65536 through, whose read then fails; either way the walk goes on.)
void TestStreamReadPeers::wrongPasswordLeavesASizedEntryToPass() {
    const QString archive = m_dir.filePath(QStringLiteral("sized-aes.zip"));
    const Peers::Result made =
        Peers::run(QStringLiteral("7zz"), {"a", "-tzip", "-psecret", "-mem=AES256", "-bd", "-bso0",
                                           archive, "text.txt", "random.bin"},
                   tree());
    QVERIFY2(made.ok(), made.err.constData());
    // 7-Zip wrote to a file; cat turns that file into a pipe, so the reader gets sized headers on
    // a device it cannot seek.
    QProcess cat;
    cat.start(QStringLiteral("cat"), {archive}, QIODevice::ReadOnly);
    QVERIFY(cat.waitForStarted());
    Plovit zip(&cat);
    QVERIFY(zip.open(Plovit::mdUnzip));
    QVERIFY(zip.goToFirstFile());
    PlovitFileInfo info;
    QVERIFY(zip.getCurrentFileInfo(&info));
    // The opposite premise to the test above: bit 3 clear, so the entry's end is known without
    // decrypting.
    QVERIFY(!(info.flags & 0x0008));
    PlovitFile file(&zip);
    if (file.open(QIODevice::ReadOnly, "wrong")) {
        file.readAll();
        file.close();
        QVERIFY(file.getZipError() != ZA_OK);
    } else {
        QCOMPARE(file.getZipError(), int(ZA_BAD_PASSWORD));
    }
    // Entries are looked up by the name found, so the test holds whichever of the two files 7-Zip
    // put first.
    const QString first = zip.getCurrentFileName();
    QVERIFY2(zip.goToNextFile(), qPrintable(zip.errorString()));
    const QString name = zip.getCurrentFileName();
    QVERIFY(name != first);
    PlovitFile second(&zip);
    QVERIFY(second.open(QIODevice::ReadOnly, "secret"));
    QCOMPARE(second.readAll(), PlovitTest::readFile(QDir(tree()).filePath(name)));
    second.close();
    QCOMPARE(second.getZipError(), int(ZA_OK));
    QVERIFY(!zip.goToNextFile());
    // Both entries passed, and ZA_OK marks a regular end: the first entry's failure does not stick
    // to the archive.
    QCOMPARE(zip.getZipError(), int(ZA_OK));
    zip.close();
    cat.waitForFinished();
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestStreamReadPeers)
#include "tst_stream_read_peers.moc"
