// Large entries whose central header indexes their independent blocks, read
// through PlovitFile on several threads: the bytes are the entry's whatever
// the index says, and a damaged entry fails exactly as it does on one thread.
// PlovitFile's own writes carry the index where the build has libdeflate.
// Layer: entry

#include <QBuffer>
#include <QtTest>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "testsupport.h"
#include "zipbuilder.h"

namespace {

const int kBlock = 1 << 20;
const quint16 kIndexId = 0x4C50;

// 20 MiB and a little of text with incompressible stretches, the same on
// every run: 21 blocks, the last of 77 bytes.
QByteArray sourceData() {
    static const QByteArray data = PlovitTest::textBytes(12 * kBlock + 1234, 3) +
                                   PlovitTest::randomBytes(2 * kBlock, 4) +
                                   PlovitTest::textBytes(6 * kBlock - 1234 + 77, 5);
    return data;
}

// Raw deflate of data, compressed kBlock bytes at a time by a fresh zlib
// stream each (every block but the last ends with a sync flush), so that the
// blocks stand alone; chained, each block's stream goes on from the one
// before, whose data it may refer back into.
// With finalAt, the stream's block of that number ends it (Z_FINISH) as if
// it were the last, and the blocks after it follow all the same.
QByteArray deflateInBlocks(const QByteArray &data, QList<quint32> *lengths, bool chained = false,
                           int finalAt = -1) {
    QByteArray out;
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    for (int start = 0; start < data.size(); start += kBlock) {
        const int length = qMin(kBlock, data.size() - start);
        const bool last = start + length == data.size();
        if (!chained)
            deflateReset(&stream);
        QByteArray piece(int(deflateBound(&stream, uLong(length))) + 64, '\0');
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData() + start));
        stream.avail_in = uInt(length);
        stream.next_out = reinterpret_cast<Bytef *>(piece.data());
        stream.avail_out = uInt(piece.size());
        deflate(&stream, last || lengths->size() == finalAt ? Z_FINISH : Z_SYNC_FLUSH);
        piece.truncate(piece.size() - int(stream.avail_out));
        lengths->append(quint32(piece.size()));
        out += piece;
    }
    deflateEnd(&stream);
    return out;
}

QByteArray indexField(int shift, const QList<quint32> &lengths) {
    QByteArray data;
    data.append(char(1));
    data.append(char(shift));
    for (quint32 length : lengths)
        data += zbLe(length, 4);
    return zbExtraField(kIndexId, data);
}

// Segments of 2^join blocks each.
QList<quint32> joined(const QList<quint32> &lengths, int join) {
    QList<quint32> out;
    for (int i = 0; i < lengths.size(); ++i) {
        if (i % (1 << join) == 0)
            out.append(0);
        out.last() += lengths.at(i);
    }
    return out;
}

QByteArray archiveOf(const QByteArray &stream, quint32 crc, const QByteArray &centralExtra) {
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("big.bin", QByteArray(), 0);
    entry.local.method = entry.central.method = 8;
    entry.local.crc = entry.central.crc = crc;
    entry.local.compressedSize = entry.central.compressedSize = quint32(stream.size());
    entry.local.uncompressedSize = entry.central.uncompressedSize = quint32(sourceData().size());
    entry.data = stream;
    entry.central.extra = centralExtra;
    return builder.build();
}

// A buffer that counts the bytes read from it.
class CountingBuffer : public QBuffer {
public:
    qint64 bytesRead = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override {
        const qint64 count = QBuffer::readData(data, maxSize);
        if (count > 0)
            bytesRead += count;
        return count;
    }
};

struct Contents {
    QByteArray data;
    int error = 0;
    QString errorString;
    int closeError = 0;
    QString closeErrorString;
    bool atEnd = false;
    qint64 pos = -1;
    qint64 bytesRead = 0; // from the archive's device
};

Contents readEntry(const QByteArray &archive, int threads) {
    Contents contents;
    CountingBuffer device;
    device.setData(archive);
    Plovit zip(&device);
    zip.setReadThreads(threads);
    if (!zip.open(Plovit::mdUnzip) || !zip.goToFirstFile()) {
        contents.error = INT_MIN;
        return contents;
    }
    PlovitFile file(&zip);
    if (!file.open(QIODevice::ReadOnly)) {
        contents.error = file.getZipError();
        return contents;
    }
    contents.data = file.readAll();
    contents.error = file.getZipError();
    contents.errorString = file.errorString();
    contents.atEnd = file.atEnd();
    contents.pos = file.pos();
    file.close();
    contents.closeError = file.getZipError();
    contents.closeErrorString = file.errorString();
    contents.bytesRead = device.bytesRead;
    return contents;
}

// The central extra field of the first entry, as the reader gives it.
QByteArray centralExtraOf(const QByteArray &archive) {
    QBuffer device;
    device.setData(archive);
    Plovit zip(&device);
    PlovitFileInfo info;
    if (!zip.open(Plovit::mdUnzip) || !zip.goToFirstFile() || !zip.getCurrentFileInfo(&info))
        return QByteArray();
    return info.extra;
}

// The index field's data among extra bytes, parsed by hand; empty without one.
QByteArray indexDataIn(const QByteArray &extra) {
    for (int at = 0; at + 4 <= extra.size();) {
        const quint16 id = quint16(uchar(extra[at]) | uchar(extra[at + 1]) << 8);
        const int size = uchar(extra[at + 2]) | uchar(extra[at + 3]) << 8;
        if (id == kIndexId)
            return extra.mid(at + 4, size);
        at += 4 + size;
    }
    return QByteArray();
}

QByteArray writeWithPlovitFile(const QByteArray &data, const char *password) {
    QBuffer device;
    device.open(QIODevice::ReadWrite);
    Plovit zip(&device);
    if (!zip.open(Plovit::mdCreate))
        return QByteArray();
    PlovitFile file(&zip);
    PlovitNewInfo info(QStringLiteral("big.bin"));
    if (!file.open(QIODevice::WriteOnly, info, password))
        return QByteArray();
    // In pieces that do not fall on the blocks' bounds.
    for (int at = 0; at < data.size(); at += 300000)
        file.write(data.constData() + at, qMin(300000, data.size() - at));
    file.close();
    zip.close();
    return device.data();
}

} // namespace

class TestEntrySegments : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    // Whatever the index claims, the bytes read are the entry's: a wrong one
    // only sends the read back to one stream.
    void readsTheEntry_data() {
        QTest::addColumn<int>("shape");
        QTest::newRow("an index of every block") << 0;
        QTest::newRow("two blocks per segment") << 1;
        QTest::newRow("boundaries moved into blocks") << 2;
        QTest::newRow("blocks that refer back into the one before") << 3;
        QTest::newRow("an index for fewer bytes than the entry") << 4;
        QTest::newRow("an index of an unknown version") << 5;
        QTest::newRow("no index") << 6;
    }
    void readsTheEntry() {
        QFETCH(int, shape);
        const QByteArray data = sourceData();
        QList<quint32> lengths;
        const QByteArray stream = deflateInBlocks(data, &lengths, shape == 3);
        QByteArray extra;
        switch (shape) {
        case 1:
            extra = indexField(21, joined(lengths, 1));
            break;
        case 2:
            lengths[3] -= 1000;
            lengths[4] += 1000;
            lengths[10] += 7;
            lengths[11] -= 7;
            extra = indexField(20, lengths);
            break;
        case 4:
            extra = indexField(20, lengths.mid(0, 10));
            break;
        case 5:
            extra = indexField(20, lengths);
            extra[4] = char(2);
            break;
        case 6:
            break;
        default:
            extra = indexField(20, lengths);
        }
        const QByteArray archive = archiveOf(stream, zbCrc32(data), extra);
        for (int threads : {0, 1, 4}) {
            const Contents contents = readEntry(archive, threads);
            QCOMPARE(contents.error, 0);
            QVERIFY2(contents.data == data, qPrintable(QString::number(threads)));
            QVERIFY(contents.atEnd);
            QCOMPARE(contents.pos, qint64(data.size()));
            QCOMPARE(contents.closeError, 0);
            // A sound index is read once, the directory and headers aside:
            // no segment was read again by a stream that took over.
            if (shape <= 1 || shape == 6)
                QVERIFY2(contents.bytesRead <= stream.size() + 64 * 1024,
                         qPrintable(QString::number(contents.bytesRead - stream.size())));
        }
    }

    // A damaged entry reads, and fails, as it does on one thread and as the
    // same entry without an index does: the same bytes first, the same
    // status and sentence.
    void failsAsOneStream_data() {
        QTest::addColumn<int>("damage");
        QTest::newRow("data damaged in the fourth segment") << 0;
        QTest::newRow("data damaged in the last full segment") << 1;
        QTest::newRow("a CRC that does not match") << 2;
        QTest::newRow("a final block in the fourth segment") << 3;
    }
    void failsAsOneStream() {
        QFETCH(int, damage);
        const QByteArray data = sourceData();
        QList<quint32> lengths;
        QByteArray stream = deflateInBlocks(data, &lengths, false, damage == 3 ? 3 : -1);
        quint32 crc = zbCrc32(data);
        int at = 0;
        for (int i = 0; i < (damage == 0 ? 3 : lengths.size() - 2); ++i)
            at += int(lengths.at(i));
        if (damage == 2)
            crc ^= 0x10;
        else if (damage != 3)
            for (int i = 100; i < 140; ++i)
                stream[at + i] = char(stream[at + i] ^ 0x5A);
        const QByteArray indexed = archiveOf(stream, crc, indexField(20, lengths));
        const Contents plain = readEntry(archiveOf(stream, crc, QByteArray()), 1);
        QVERIFY(plain.error != 0 || plain.closeError != 0);
        for (int threads : {0, 1, 4}) {
            const Contents contents = readEntry(indexed, threads);
            QCOMPARE(contents.data.size(), plain.data.size());
            QVERIFY(contents.data == plain.data);
            QCOMPARE(contents.error, plain.error);
            QCOMPARE(contents.errorString, plain.errorString);
            QCOMPARE(contents.closeError, plain.closeError);
            QCOMPARE(contents.closeErrorString, plain.closeErrorString);
        }
        if (damage == 2)
            QCOMPARE(plain.closeError, -105); // ZA_CRC_ERROR, at the close
    }

    // A read given up early closes without a complaint, as on one thread.
    void partialRead() {
        const QByteArray data = sourceData();
        QList<quint32> lengths;
        const QByteArray stream = deflateInBlocks(data, &lengths);
        QBuffer device;
        device.setData(archiveOf(stream, zbCrc32(data), indexField(20, lengths)));
        Plovit zip(&device);
        zip.setReadThreads(4);
        QVERIFY(zip.open(Plovit::mdUnzip));
        QVERIFY(zip.goToFirstFile());
        PlovitFile file(&zip);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray head = file.read(3 * kBlock + 17);
        QVERIFY(head == data.left(3 * kBlock + 17));
        QCOMPARE(file.pos(), qint64(head.size()));
        QVERIFY(!file.atEnd());
        file.close();
        QCOMPARE(file.getZipError(), 0);
        // The next entry opened on the archive reads from its start.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.read(100) == data.left(100));
        file.close();
    }

    // PlovitFile writes the index where libdeflate compresses (its blocks
    // then stand alone), never for an encrypted entry, and reads it back.
    void writesTheIndex_data() {
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("plain") << QByteArray();
        QTest::newRow("encrypted") << QByteArray("secret");
    }
    void writesTheIndex() {
        QFETCH(QByteArray, password);
        const QByteArray data = sourceData();
        const char *pw = password.isEmpty() ? nullptr : password.constData();
        const QByteArray archive = writeWithPlovitFile(data, pw);
        QVERIFY(!archive.isEmpty());
        const QByteArray index = indexDataIn(centralExtraOf(archive));
        if (!PlovitTest::kHaveLibdeflate || pw) {
            QVERIFY(index.isEmpty());
        } else {
            const int blocks = (data.size() + kBlock - 1) / kBlock;
            QCOMPARE(index.size(), 2 + 4 * blocks);
            QCOMPARE(int(index[0]), 1);
            QCOMPARE(int(index[1]), 20);
            // The lengths add up to the entry's compressed size.
            QBuffer device;
            device.setData(archive);
            Plovit zip(&device);
            PlovitFileInfo info;
            QVERIFY(zip.open(Plovit::mdUnzip) && zip.goToFirstFile() &&
                    zip.getCurrentFileInfo(&info));
            quint64 sum = 0;
            for (int i = 0; i < blocks; ++i) {
                const int at = 2 + 4 * i;
                sum += quint32(uchar(index[at]) | uchar(index[at + 1]) << 8 |
                               uchar(index[at + 2]) << 16 | quint32(uchar(index[at + 3])) << 24);
            }
            QCOMPARE(sum, info.compressedSize);
            // Nothing of it in the local header.
            QVERIFY(indexDataIn(zbLocalExtra(archive, 0)).isEmpty());
        }
        if (!pw) {
            const Contents contents = readEntry(archive, 4);
            QVERIFY(contents.data == data);
            QCOMPARE(contents.closeError, 0);
        }
    }
};

QTEST_MAIN(TestEntrySegments)
#include "tst_entry_segments.moc"
