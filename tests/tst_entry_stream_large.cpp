// Reading an entry larger than 2 GiB through PlovitFile: positions and sizes
// stay 64-bit and positive all the way. The entry is a hole in a sparse file,
// so nothing near its size is ever written to disk. Likewise an archive file
// past 4 GiB, whose second entry and directory lie beyond it.
// Layer: entry

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/engine/filefunc.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_stream.h>

#include "testsupport.h"
#include "zipbuilder.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Past 2 GiB, where a signed 32-bit count turns negative.
const qint64 kEntrySize = (qint64(2) << 30) + (qint64(1) << 20) + 12345;
const qint64 kChunk = qint64(8) << 20;

using PlovitTest::crcOfZeros;

// Bytes the file occupies on disk, or -1 where that cannot be told.
qint64 allocatedBytes(const QString &path) {
#ifdef Q_OS_UNIX
    struct stat info;
    if (stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_blocks) * 512;
#else
    Q_UNUSED(path)
    return -1;
#endif
}

// Whether a file grown by resize() stays a hole here; probed on a small file
// so that a filesystem without holes never gets gigabytes written.
bool makesSparseFiles(const QString &path) {
    QFile probe(path);
    if (!probe.open(QIODevice::WriteOnly) || !probe.resize(qint64(64) << 20))
        return false;
    probe.close();
    const qint64 allocated = allocatedBytes(path);
    QFile::remove(path);
    return allocated >= 0 && allocated < (qint64(1) << 20);
}

// An entry of zeros past 4 GiB, then a small entry behind it: the head in
// front of the zeros, and the tail behind them up to the end record.
struct WideArchive {
    QByteArray head;
    QByteArray tail;
};

const qint64 kWideSize = (qint64(4) << 30) + 4096 + 7;
const QByteArray kTailData("the entry whose local header lies past 4 GiB");

WideArchive wideArchive() {
    const quint32 marker = 0xFFFFFFFFu;
    ZbLocal wide;
    wide.versionNeeded = 45;
    wide.name = "wide.bin";
    wide.crc = crcOfZeros(kWideSize);
    wide.compressedSize = wide.uncompressedSize = marker;
    wide.extra = zbZip64Field({quint64(kWideSize), quint64(kWideSize)});
    WideArchive archive;
    archive.head = wide.bytes();
    const quint64 tailAt = quint64(archive.head.size() + kWideSize);

    ZbLocal small;
    small.name = "tail.txt";
    small.crc = zbCrc32(kTailData);
    small.compressedSize = small.uncompressedSize = quint32(kTailData.size());
    archive.tail = small.bytes() + kTailData;
    const quint64 directoryAt = tailAt + quint64(archive.tail.size());

    ZbCentral wideCentral;
    wideCentral.versionNeeded = 45;
    wideCentral.name = wide.name;
    wideCentral.crc = wide.crc;
    wideCentral.compressedSize = wideCentral.uncompressedSize = marker;
    wideCentral.extra = wide.extra;
    ZbCentral smallCentral;
    smallCentral.versionNeeded = 45;
    smallCentral.name = small.name;
    smallCentral.crc = small.crc;
    smallCentral.compressedSize = smallCentral.uncompressedSize = small.compressedSize;
    smallCentral.localOffset = marker;
    smallCentral.extra = zbZip64Field({tailAt});
    const QByteArray directory = wideCentral.bytes() + smallCentral.bytes();
    const quint64 zip64At = directoryAt + quint64(directory.size());
    const QByteArray zip64End = zbZip64EndRecord(2, quint64(directory.size()), directoryAt);
    const QByteArray locator = zbZip64Locator(zip64At);
    ZbEnd end;
    end.entriesOnDisk = end.entriesTotal = 2;
    end.directorySize = quint32(directory.size());
    end.directoryOffset = marker;
    archive.tail += directory + zip64End + locator + end.bytes();
    return archive;
}

} // namespace

class TestEntryStreamLarge : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString archive;

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() {
        QVERIFY(dir.isValid());
        if (!makesSparseFiles(dir.filePath(QStringLiteral("probe"))))
            QSKIP("the temporary directory's filesystem makes no sparse files; a 2 GiB entry "
                  "would be written in full");

        // One stored entry of zeros: the local header, a hole, the directory.
        const QByteArray name("zeros.bin");
        ZbLocal local;
        local.name = name;
        local.crc = crcOfZeros(kEntrySize);
        local.compressedSize = local.uncompressedSize = quint32(kEntrySize);
        const QByteArray head = local.bytes();
        ZbCentral central;
        central.name = name;
        central.crc = local.crc;
        central.compressedSize = central.uncompressedSize = quint32(kEntrySize);
        central.localOffset = 0;
        const QByteArray directory = central.bytes();
        ZbEnd end;
        end.entriesOnDisk = end.entriesTotal = 1;
        end.directorySize = quint32(directory.size());
        end.directoryOffset = quint32(head.size() + kEntrySize);

        archive = dir.filePath(QStringLiteral("large.zip"));
        QFile file(archive);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(head), qint64(head.size()));
        QVERIFY(file.seek(head.size() + kEntrySize));
        QCOMPARE(file.write(directory + end.bytes()), qint64(directory.size() + 22));
        file.close();
        QVERIFY(allocatedBytes(archive) < (qint64(1) << 20));
    }

    void positionAndSizePassTwoGiB_data() {
        QTest::addColumn<bool>("raw");
        QTest::newRow("plain") << false;
        QTest::newRow("raw") << true;
    }

    void positionAndSizePassTwoGiB() {
        QFETCH(bool, raw);
        Plovit zip(archive);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFile entry(&zip);
        QVERIFY(entry.open(QIODevice::ReadOnly, nullptr, nullptr, raw));
        QCOMPARE(entry.size(), kEntrySize);
        QCOMPARE(entry.usize(), kEntrySize);
        QCOMPARE(entry.csize(), kEntrySize);

        QByteArray buffer(int(kChunk), Qt::Uninitialized);
        qint64 consumed = 0;
        bool sawNonZero = false;
        while (!entry.atEnd()) {
            // A byte at a time now and then keeps data in QIODevice's buffer,
            // which pos() must not count.
            char c = 1;
            QVERIFY(entry.getChar(&c));
            sawNonZero = sawNonZero || c != 0;
            ++consumed;
            QCOMPARE(entry.pos(), consumed);
            const qint64 n = entry.read(buffer.data(), kChunk);
            QVERIFY(n >= 0);
            consumed += n;
            QCOMPARE(entry.pos(), consumed);
        }
        QVERIFY(!sawNonZero);
        QCOMPARE(consumed, kEntrySize);
        QCOMPARE(entry.pos(), kEntrySize);
        QCOMPARE(entry.size(), kEntrySize);
        entry.close();
        QCOMPARE(entry.getZipError(), 0);
        zip.close();
    }

    // The reader reaches both entries of a file past 4 GiB through the
    // classes; the large one is read whole, its CRC checked, where that is fast.
    void archiveFilePastFourGiB() {
        const WideArchive layout = wideArchive();
        const QString path = dir.filePath(QStringLiteral("past-4GiB.zip"));
        struct Remove {
            QString path;
            ~Remove() { QFile::remove(path); }
        } remove{path};
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(layout.head), qint64(layout.head.size()));
            QVERIFY(file.seek(layout.head.size() + kWideSize));
            QCOMPARE(file.write(layout.tail), qint64(layout.tail.size()));
        }
        QVERIFY(allocatedBytes(path) < (qint64(1) << 20));

        // The 32-bit bridge still refuses a file of this size.
        zlib_filefunc_def_s narrow;
        fill_device_filefunc(&narrow);
        Plovit refused(path);
        QVERIFY(!refused.open(Plovit::mdUnzip, &narrow));
        QCOMPARE(refused.getZipError(), int(ZA_OPEN_ERROR));

        Plovit zip(path);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QCOMPARE(zip.getEntriesCount64(), qint64(2));
        QVERIFY(zip.setCurrentFile(QStringLiteral("tail.txt")));
        {
            PlovitFile entry(&zip);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            QCOMPARE(entry.readAll(), kTailData);
            entry.close();
            QCOMPARE(entry.getZipError(), 0);
        }
        QVERIFY(zip.setCurrentFile(QStringLiteral("wide.bin")));
        PlovitFile entry(&zip);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.size(), kWideSize);
        QCOMPARE(entry.read(kChunk), QByteArray(int(kChunk), '\0'));
#ifdef NDEBUG
        QByteArray buffer(int(kChunk), Qt::Uninitialized);
        const QByteArray zeros(int(kChunk), '\0');
        for (qint64 n = 0; (n = entry.read(buffer.data(), kChunk)) > 0;)
            QVERIFY(memcmp(buffer.constData(), zeros.constData(), size_t(n)) == 0);
        QCOMPARE(entry.pos(), kWideSize);
#endif
        entry.close();
        QCOMPARE(entry.getZipError(), 0);
        zip.close();
        QCOMPARE(zip.getZipError(), 0);
    }
};

QTEST_GUILESS_MAIN(TestEntryStreamLarge)
#include "tst_entry_stream_large.moc"
