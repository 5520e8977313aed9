// Extraction reads an entry of up to 4 MiB in one request of its size, so
// that the reader may decode it in one call; larger ones go in blocks. The
// bytes written, and the sentence a damaged entry fails with, are the same
// either way and at every thread count.
// Layer: facade

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/compress_facade.h>

#include "testsupport.h"
#include "zipbuilder.h"

namespace {

const int wholeReadLimit = 4 * 1024 * 1024;

QString writeArchive(const QTemporaryDir &tmp, ZipBuilder &builder) {
    const QString path = tmp.filePath("in.zip");
    return PlovitTest::writeFile(path, builder.build()) ? path : QString();
}

} // namespace

class TestExtractSmallReads : public QObject {
    Q_OBJECT

private slots:
    void init() { PlovitTest::guardWarnings(); }
    void cleanup() { PlovitTest::checkWarnings(); }

    void sizesAroundTheBound_data();
    void sizesAroundTheBound();
    void damagedEntriesFailAlike_data();
    void damagedEntriesFailAlike();
};

void TestExtractSmallReads::sizesAroundTheBound_data() {
    QTest::addColumn<int>("threads");
    for (int threads : {1, 4})
        QTest::newRow(qPrintable(QStringLiteral("%1 threads").arg(threads))) << threads;
}

// Entries on either side of the stream's block, the copy's block and the
// bound, stored and deflated, among others that reuse each buffer.
void TestExtractSmallReads::sizesAroundTheBound() {
    QFETCH(int, threads);
    const QList<int> sizes = {
        1, 16383, 16384, 65536, 65537, wholeReadLimit - 1, wholeReadLimit, wholeReadLimit + 1,
        3, 700000};
    ZipBuilder builder;
    QList<QByteArray> contents;
    for (int i = 0; i < sizes.size(); ++i) {
        contents.append(i % 2 ? PlovitTest::randomBytes(sizes.at(i), quint32(i))
                              : PlovitTest::textBytes(sizes.at(i), quint32(i)));
        builder.addEntry("s/" + QByteArray::number(i), contents.last(), 0);
        builder.addEntry("d/" + QByteArray::number(i), contents.last(), 8);
    }
    QTemporaryDir tmp;
    const QString archive = writeArchive(tmp, builder);
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    QString error;
    QCOMPARE(ZeCompress::extractDir(archive, tmp.filePath("out"), options, &error).size(),
             2 * sizes.size());
    QCOMPARE(error, QString());
    for (int i = 0; i < sizes.size(); ++i) {
        QCOMPARE(PlovitTest::readFile(tmp.filePath("out/s/") + QString::number(i)), contents.at(i));
        QCOMPARE(PlovitTest::readFile(tmp.filePath("out/d/") + QString::number(i)), contents.at(i));
    }
}

void TestExtractSmallReads::damagedEntriesFailAlike_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("damage");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("why");
    for (int threads : {1, 4}) {
        for (int size : {3000, wholeReadLimit + 1000}) {
            const QString row = QStringLiteral("%1 threads, %2 bytes, ").arg(threads).arg(size);
            QTest::newRow(qPrintable(row + "CRC"))
                << threads << 0 << size << QStringLiteral("CRC mismatch");
            QTest::newRow(qPrintable(row + "bad data"))
                << threads << 1 << size << QStringLiteral("invalid compressed data");
            QTest::newRow(qPrintable(row + "cut short"))
                << threads << 2 << size << QStringLiteral("the compressed data ends early");
        }
    }
}

// One damaged deflated entry among sound ones: the call fails with the
// sentence the reader gives for it, and writes nothing.
void TestExtractSmallReads::damagedEntriesFailAlike() {
    QFETCH(int, threads);
    QFETCH(int, damage);
    QFETCH(int, size);
    QFETCH(QString, why);
    ZipBuilder builder;
    for (int i = 0; i < 20; ++i)
        builder.addEntry("ok/" + QByteArray::number(i), PlovitTest::textBytes(500 + i, 1), 8);
    const QByteArray content = PlovitTest::textBytes(size, 7);
    ZipBuilder::Entry &bad = damage == 0 ? builder.addCorruptEntry("bad.txt", content)
                                         : builder.addEntry("bad.txt", content, 8);
    if (damage == 1) {
        // A block type that does not exist, right at the start.
        bad.data[0] = char(0x07);
    } else if (damage == 2) {
        bad.data.chop(bad.data.size() / 2);
        bad.local.compressedSize = quint32(bad.data.size());
        bad.central.compressedSize = quint32(bad.data.size());
    }
    QTemporaryDir tmp;
    const QString archive = writeArchive(tmp, builder);
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    QString error;
    QCOMPARE(ZeCompress::extractDir(archive, tmp.filePath("out"), options, &error), QStringList());
    QCOMPARE(error, QStringLiteral("damaged data in entry \"bad.txt\" (%1)").arg(why));
    QVERIFY(!QFileInfo::exists(tmp.filePath("out")));
}

QTEST_GUILESS_MAIN(TestExtractSmallReads)
#include "tst_extract_small_reads.moc"
