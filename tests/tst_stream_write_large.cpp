// A streamed entry past 4 GiB (zeros, deflated), announced as large: every
// peer reads it whole from the file, and bsdtar and Java's ZipInputStream
// as streams; one not announced fails the archive when it reaches 4 GiB.
// Optimised builds only: gigabytes are deflated and inflated in full.
// Layer: archive

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "peers.h"
#include "testsupport.h"

namespace {

// Stands in for a pipe: it reports itself sequential, so a writer can only append and cannot go
// back to fill in an earlier header. What arrives is kept in memory, which is workable here
// because the gigabytes written are zeros and deflate to a small fraction of their size.
class SequentialSink : public QIODevice {
public:
    bool isSequential() const override { return true; }
    QByteArray bytes;

protected:
    // Reading always fails, as the sink is only ever written to.
    qint64 readData(char *, qint64) override { return -1; }
    // Takes each block whole, so a short write never comes from the sink itself. The cast to int
    // means that a single block must stay below 2 GiB.
    qint64 writeData(const char *data, qint64 size) override {
        bytes.append(data, int(size));
        return size;
    }
};

// 4294967296 + 1048576 + 7 = 4296015879 bytes, past what a 32-bit size field can hold and not a
// multiple of the block that writeZeros() writes.
const quint64 kLargeSize = (quint64(1) << 32) + 1024 * 1024 + 7;

// Writes size zeros into an entry; the stream's status at the first failure.
int writeZeros(Plovit *zip, const QString &name, quint64 size, bool largeFile) {
    PlovitNewInfo info(name);
    // Has to be set before open(), since the local header goes out ahead of the data and a stream
    // offers no way to enlarge it later.
    info.largeFile = largeFile;
    PlovitFile file(zip);
    if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, 8, 1))
        return file.getZipError();
    const QByteArray zeros(4 * 1024 * 1024, '\0');
    for (quint64 done = 0; done < size;) {
        // Only the last block is cut short: kLargeSize takes 1024 full blocks of 4 MiB and then
        // one of 1048583 bytes, while a size of 1000 takes a single write.
        const qint64 length = qint64(qMin<quint64>(quint64(zeros.size()), size - done));
        if (file.write(zeros.constData(), length) != length)
            return file.getZipError();
        done += quint64(length);
    }
    // The status is read after close(), so that a failure in finishing the entry is returned as
    // well as one in writing its data.
    file.close();
    return file.getZipError();
}

// Java's two readers, each entry streamed through a CRC: "READER NAME SIZE CRC" lines.
const char javaSource[] = R"JAVA(
import java.io.*;
import java.util.zip.*;

public class LargePeer {
    static String read(String reader, ZipEntry entry, InputStream in) throws IOException {
        CRC32 crc = new CRC32();
        byte[] buffer = new byte[1 << 20];
        long size = 0;
        for (int n; (n = in.read(buffer)) > 0; size += n)
            crc.update(buffer, 0, n);
        return reader + " " + entry.getName() + " " + size + " " + Long.toHexString(crc.getValue());
    }

    public static void main(String[] args) throws Exception {
        try (ZipFile zip = new ZipFile(args[0])) {
            for (var e = zip.entries(); e.hasMoreElements();) {
                ZipEntry entry = e.nextElement();
                try (InputStream in = zip.getInputStream(entry)) {
                    System.out.println(read("ZipFile", entry, in));
                }
            }
        }
        try (ZipInputStream in = new ZipInputStream(new BufferedInputStream(new FileInputStream(args[0])))) {
            for (ZipEntry entry; (entry = in.getNextEntry()) != null;)
                System.out.println(read("ZipInputStream", entry, in));
        }
    }
}
)JAVA";

// zipfile reads every entry to its end in pieces, which checks its CRC.
const char pythonScript[] = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        size = 0
        with archive.open(info) as entry:
            while True:
                piece = entry.read(1 << 22)
                if not piece:
                    break
                size += len(piece)
        print(info.filename, size)
)PY";

} // namespace

class TestStreamWriteLarge : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()
    void entryPastFourGiB();
    void unannouncedEntryFailsTheStream();
};

void TestStreamWriteLarge::entryPastFourGiB() {
    QTemporaryDir dir;
    const QString reason = PlovitTest::largeCaseSkipReason(
        dir.path(), QStringLiteral("4 GiB are deflated and inflated in full; optimised builds "
                                   "only"));
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    // Declared outside the block so that it outlives the Plovit object writing to it; its bytes
    // are read only once that object is gone.
    SequentialSink sink;
    {
        Plovit zip(&sink);
        QVERIFY(zip.open(Plovit::mdCreate));
        QCOMPARE(writeZeros(&zip, QStringLiteral("zeros.bin"), kLargeSize, true), int(ZA_OK));
        // A small entry behind the large one: a reader going front to back finds it only if it
        // ends the first entry at the right byte.
        QCOMPARE(writeZeros(&zip, QStringLiteral("after.bin"), 1000, false), int(ZA_OK));
        zip.close();
        QCOMPARE(zip.getZipError(), int(ZA_OK));
    }
    const QString path = dir.filePath(QStringLiteral("large-stream.zip"));
    QVERIFY(PlovitTest::writeFile(path, sink.bytes));
    // Base 16 without padding, the form in which Long.toHexString prints the CRC on the Java side.
    const QString crc = QString::number(PlovitTest::crcOfZeros(kLargeSize), 16);
    const QString crcAfter = QString::number(PlovitTest::crcOfZeros(1000), 16);

    QString log;
    QVERIFY2(Peers::unzipTest(path, QByteArray(), &log), qPrintable(log));
    QVERIFY2(Peers::bsdtarTest(path, &log), qPrintable(log));
    QVERIFY2(Peers::sevenZipTest(path, QByteArray(), &log), qPrintable(log));
    const Peers::Result python = Peers::python(QString::fromLatin1(pythonScript), {path});
    QVERIFY2(python.ok(), (python.out + python.err).constData());
    QCOMPARE(python.out,
             QByteArray("zeros.bin " + QByteArray::number(kLargeSize) + "\nafter.bin 1000\n"));
    // bsdtar reading the archive as a stream, from its standard input.
    const Peers::Result streamed = Peers::run(
        QStringLiteral("sh"), {"-c", QStringLiteral("bsdtar -xOf - < '%1' | wc -c").arg(path)});
    QVERIFY2(streamed.ok(), streamed.err.constData());
    // The -O option sends both entries to standard output one after the other, so the count is
    // 4296015879 + 1000 = 4296016879. The exit status of the pipeline is that of wc, so this count
    // is what shows whether bsdtar read everything.
    QCOMPARE(streamed.out.trimmed().toULongLong(), kLargeSize + 1000);

    // The file name has to match the public class in the source, or javac rejects it.
    QVERIFY(PlovitTest::writeFile(dir.filePath(QStringLiteral("LargePeer.java")), javaSource));
    const Peers::Result built =
        Peers::run(QStringLiteral("javac"),
                   {"-d", dir.path(), dir.filePath(QStringLiteral("LargePeer.java"))});
    QVERIFY2(built.ok(), built.err.constData());
    const Peers::Result java =
        Peers::run(QStringLiteral("java"), {"-cp", dir.path(), "LargePeer", path});
    QVERIFY2(java.ok(), (java.out + java.err).constData());
    // Four lines, in the order the program prints them: both entries through ZipFile, then both
    // through ZipInputStream.
    QStringList expected;
    for (const char *reader : {"ZipFile", "ZipInputStream"})
        expected << QStringLiteral("%1 zeros.bin %2 %3").arg(reader).arg(kLargeSize).arg(crc)
                 << QStringLiteral("%1 after.bin 1000 %2").arg(reader, crcAfter);
    QCOMPARE(QString::fromLatin1(java.out).split('\n', Qt::SkipEmptyParts), expected);

    if (Peers::goInstalled()) {
        const Peers::Result go = Peers::goSha256s(path, dir.path());
        QVERIFY2(go.ok(), (go.out + go.err).constData());
        QCOMPARE(go.out.count('\n'), 2);
    }
}

// Without largeFile the local header has no room for ZIP64 sizes: the entry
// is refused at 4 GiB, and a stream cannot take it back.
void TestStreamWriteLarge::unannouncedEntryFailsTheStream() {
    QTemporaryDir dir;
    const QString reason = PlovitTest::largeCaseSkipReason(
        dir.path(), QStringLiteral("4 GiB are deflated in full; optimised builds only"));
    if (!reason.isEmpty())
        QSKIP(qPrintable(reason));
    SequentialSink sink;
    Plovit zip(&sink);
    QVERIFY(zip.open(Plovit::mdCreate));
    QCOMPARE(writeZeros(&zip, QStringLiteral("first.bin"), 1000, false), int(ZA_OK));
    // The 1024th block would bring the entry to exactly 4294967296 bytes, one more than a 32-bit
    // size can state.
    QCOMPARE(writeZeros(&zip, QStringLiteral("zeros.bin"), kLargeSize, false), int(ZA_PARAM_ERROR));
    // This entry would fit on its own, but the earlier failure sticks to the archive, and close()
    // below reports the same error.
    QCOMPARE(writeZeros(&zip, QStringLiteral("after.bin"), 1000, false), int(ZA_PARAM_ERROR));
    zip.close();
    QCOMPARE(zip.getZipError(), int(ZA_PARAM_ERROR));
    if (zip.isOpen())
        zip.close();
    // These four bytes are the signature of the end of central directory record, without which the
    // output cannot pass for a complete archive.
    QVERIFY(!sink.bytes.contains(QByteArray("PK\x05\x06", 4)));
}

QTEST_MAIN(TestStreamWriteLarge)
#include "tst_stream_write_large.moc"
