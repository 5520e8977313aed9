// The block index of a large deflated entry through the facade: compressDir
// and compressFile write it in the central header alone where libdeflate
// makes the blocks (each segment it lists inflates alone with zlib to its
// MiB of the file), and not in zlib-only builds; extractDir and
// extractFiles give the files' bytes at 1 and 4 threads, from the facade's
// archive and from one zlib wrote by hand with full flushes and an index
// (which the other cases read where the facade writes none). An index that
// lies (boundaries moved mid-block, a shift of another size, a middle
// segment whose last bits open the final block) never changes the bytes
// nor the sentence, which for data damaged in a segment or a wrong CRC is
// the one the archive gets without its index, through the facade and
// PlovitFile alike; a memory limit too small for segments reads the entry
// as one stream, a cancel during the segmented inflate leaves nothing, and
// encrypted entries carry no index. Info-ZIP, Python, 7-Zip, bsdtar, Java
// and Go read an indexed entry to its bytes (optimised builds only).
// Layer: facade

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/entry_stream.h>

#include "deflatebits.h"
#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

using PlovitTest::BitWriter;

const int kMiB = 1024 * 1024;
const QString kBig = QStringLiteral("big.bin");

quint32 le16At(const QByteArray &bytes, int at) {
    return quint8(bytes[at]) | quint32(quint8(bytes[at + 1])) << 8;
}

quint32 le32At(const QByteArray &bytes, int at) {
    return le16At(bytes, at) | le16At(bytes, at + 2) << 16;
}

void storeLe32(QByteArray *bytes, int at, quint32 value) {
    for (int i = 0; i < 4; ++i)
        (*bytes)[at + i] = char((value >> (8 * i)) & 0xFF);
}

// 20 MiB of fixed-seed data: text and noise in runs that do not fall on the
// blocks' edges, so blocks hold both.
QByteArray bigFile() {
    QByteArray data;
    for (quint32 i = 0; data.size() < 20 * kMiB; ++i)
        data += i % 3 == 2 ? PlovitTest::randomBytes(700001, 100 + i)
                           : PlovitTest::textBytes(900007, 100 + i);
    data.truncate(20 * kMiB);
    return data;
}

// One entry as an archive's bytes have it, read by hand.
struct EntryBytes {
    int central = -1; // offset of its central header
    int centralExtra = -1;
    int centralExtraLength = 0;
    int local = -1;
    int data = -1; // where its data starts
    quint32 compressed = 0;
    quint32 uncompressed = 0;
    QByteArray localExtra;
};

EntryBytes findEntry(const QByteArray &archive, const QString &name) {
    EntryBytes entry;
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0)
        return entry;
    const int count = int(le16At(archive, end + 10));
    int at = int(le32At(archive, end + 16));
    for (int i = 0; i < count && at + 46 <= archive.size(); ++i) {
        const int nameLength = int(le16At(archive, at + 28));
        const int extraLength = int(le16At(archive, at + 30));
        const int commentLength = int(le16At(archive, at + 32));
        if (archive.mid(at + 46, nameLength) == name.toUtf8()) {
            entry.central = at;
            entry.centralExtra = at + 46 + nameLength;
            entry.centralExtraLength = extraLength;
            entry.compressed = le32At(archive, at + 20);
            entry.uncompressed = le32At(archive, at + 24);
            entry.local = int(le32At(archive, at + 42));
            const int localName = int(le16At(archive, entry.local + 26));
            const int localExtra = int(le16At(archive, entry.local + 28));
            entry.localExtra = archive.mid(entry.local + 30 + localName, localExtra);
            entry.data = entry.local + 30 + localName + localExtra;
            return entry;
        }
        at += 46 + nameLength + extraLength + commentLength;
    }
    return entry;
}

// Where the field of id starts among extra bytes (its header), or -1.
int fieldAt(const QByteArray &extra, quint16 id) {
    for (int at = 0; at + 4 <= extra.size(); at += 4 + int(le16At(extra, at + 2))) {
        if (le16At(extra, at) == id)
            return at;
    }
    return -1;
}

// The index as the field lays it: version 1, log2 of the segment size, then
// each segment's compressed length.
struct Index {
    int at = -1; // offset of the field's header in the archive
    int shift = 0;
    QList<quint32> lengths;
};

Index indexOf(const QByteArray &archive, const EntryBytes &entry) {
    Index index;
    const QByteArray extra = archive.mid(entry.centralExtra, entry.centralExtraLength);
    const int at = fieldAt(extra, 0x4C50);
    if (at < 0)
        return index;
    const int size = int(le16At(extra, at + 2));
    if (size < 2 || extra[at + 4] != 1 || (size - 2) % 4 != 0)
        return index;
    index.at = entry.centralExtra + at;
    index.shift = quint8(extra[at + 5]);
    for (int i = 0; i < (size - 2) / 4; ++i)
        index.lengths.append(le32At(extra, at + 6 + 4 * i));
    return index;
}

// zlib's raw inflate of bytes on their own, up to a block's end or theirs.
QByteArray zlibInflateAlone(const QByteArray &stream, int expected) {
    z_stream z = {};
    inflateInit2(&z, -MAX_WBITS);
    QByteArray out(expected + 1, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_SYNC_FLUSH);
    out.resize(status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR ? int(z.total_out)
                                                                                 : 0);
    inflateEnd(&z);
    return out;
}

// Every file below dest compared with its source.
bool sameAsSource(const QString &dest, const QString &source, QString *why) {
    const QStringList want = PlovitTest::listing(source, PlovitTest::Links::AsNames);
    const QStringList have = PlovitTest::listing(dest, PlovitTest::Links::AsNames);
    if (want != have) {
        *why = have.join(' ');
        return false;
    }
    for (const QString &name : want) {
        if (name.endsWith('/'))
            continue;
        if (PlovitTest::readFile(dest + '/' + name) != PlovitTest::readFile(source + '/' + name)) {
            *why = name + " differs";
            return false;
        }
    }
    return true;
}

// What the facade and PlovitFile make of an archive: the files' bytes, or
// the sentence and status of the failure.
struct Outcome {
    QStringList extracted;
    QString error;
    QByteArray big; // the big entry extracted, when it was
    QByteArray read;
    int readStatus = 0;
};

Outcome outcomeOf(const QString &archive, const QString &dir, int threads) {
    Outcome outcome;
    const QString dest = dir + QStringLiteral("/out-%1").arg(threads);
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    outcome.extracted = ZeCompress::extractDir(archive, dest, options, &outcome.error);
    outcome.big = PlovitTest::readFile(dest + '/' + kBig);
    if (outcome.extracted.isEmpty() && QFileInfo::exists(dest))
        outcome.error += " (and left " + dest + ")";
    QDir(dest).removeRecursively();
    Plovit zip(archive);
    zip.setReadThreads(threads);
    if (zip.open(Plovit::mdUnzip) && zip.setCurrentFile(kBig)) {
        PlovitFile entry(&zip);
        if (entry.open(QIODevice::ReadOnly)) {
            outcome.read = entry.readAll();
            entry.close();
        }
        outcome.readStatus = entry.getZipError();
    }
    return outcome;
}

// An indexed entry of 64 KiB segments, 8 MiB and more: 128 segments of
// 'a's, then one of 65535 bytes whose last byte opens a final fixed block and
// holds the first three bits (001) of a literal, then a final block "bcd".
// Inflated alone with two bytes that close it, the middle segment looks
// whole; the stream as a whole reads the last segment's bits as the rest of
// that literal, so its bytes are not the segments' and its CRC, theirs,
// fails. Index true keeps the field; false gives it another id.
QByteArray finalBlockInMiddleSegment(bool index, QByteArray *segmentsBytes) {
    // Matches of 258 (code 285) and 3 (code 257) bytes, all at distance 1
    // (code 0) and of fixed codes.
    BitWriter plain;
    plain.blockHeader(false, 1);
    plain.fixedSymbol('a');
    for (int i = 0; i < 254; ++i) {
        plain.fixedSymbol(285);
        plain.code(0, 5);
    }
    plain.fixedSymbol(257);
    plain.code(0, 5);
    plain.fixedSymbol(256);
    // An empty stored block that is not final, which ends on a byte.
    plain.storedBlock(false, QByteArray());
    BitWriter middle;
    // Two literals of 9 bits bring the final block's header to the last
    // byte's sixth bit from its end.
    middle.blockHeader(false, 1);
    middle.fixedSymbol(0xF0);
    middle.fixedSymbol(0xF0);
    middle.fixedSymbol('a');
    for (int i = 0; i < 254; ++i) {
        middle.fixedSymbol(285);
        middle.code(0, 5);
    }
    middle.fixedSymbol(256);
    middle.blockHeader(true, 1);
    middle.code(1, 3);
    // The literal's first bits end the segment's last byte.
    if (middle.position() % 8 != 0)
        return QByteArray();
    BitWriter last;
    last.blockHeader(true, 1);
    last.fixedSymbol('b');
    last.fixedSymbol('c');
    last.fixedSymbol('d');
    last.fixedSymbol(256);
    QByteArray stream;
    QByteArray field;
    field.append('\x01').append('\x10');
    QByteArray length(4, '\0');
    for (int i = 0; i < 128; ++i) {
        stream += plain.bytes();
        storeLe32(&length, 0, quint32(plain.bytes().size()));
        field += length;
    }
    for (const QByteArray &segment : {middle.bytes(), last.bytes()}) {
        stream += segment;
        storeLe32(&length, 0, quint32(segment.size()));
        field += length;
    }
    // What the segments inflate to, the middle one's closed by 03 00: its
    // literal is then 00111000, 8.
    *segmentsBytes =
        QByteArray(128 * 65536, 'a') + "\xF0\xF0" + QByteArray(65533, 'a') + '\x08' + "bcd";
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry(kBig.toUtf8(), *segmentsBytes, 0);
    entry.local.method = entry.central.method = 8;
    entry.data = stream;
    entry.local.compressedSize = entry.central.compressedSize = quint32(stream.size());
    entry.central.extra = zbExtraField(index ? 0x4C50 : 0x4C51, field);
    return builder.build();
}

// The files as an archive written by hand with zlib, each deflated entry of
// several MiB in blocks ended by full flushes (which stand alone, as
// libdeflate's do) and indexed in its central header: what the facade
// writes, for builds whose facade writes no index.
QByteArray zlibIndexedArchive(const QList<QPair<QString, QByteArray>> &files) {
    ZipBuilder builder;
    for (const auto &file : files) {
        const QByteArray &data = file.second;
        ZipBuilder::Entry &entry = builder.addEntry(file.first.toUtf8(), data, 8);
        if (data.size() <= kMiB)
            continue;
        z_stream z = {};
        deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        QByteArray stream;
        QByteArray field("\x01\x14", 2);
        for (int at = 0; at < data.size(); at += kMiB) {
            const int length = qMin(kMiB, data.size() - at);
            QByteArray out(int(deflateBound(&z, uLong(length))) + 64, '\0');
            z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()) + at);
            z.avail_in = uInt(length);
            z.next_out = reinterpret_cast<Bytef *>(out.data());
            z.avail_out = uInt(out.size());
            deflate(&z, at + length == data.size() ? Z_FINISH : Z_FULL_FLUSH);
            out.resize(out.size() - int(z.avail_out));
            stream += out;
            field += zbLe(quint64(out.size()), 4);
        }
        deflateEnd(&z);
        entry.data = stream;
        entry.local.compressedSize = entry.central.compressedSize = quint32(stream.size());
        entry.central.extra = zbExtraField(0x4C50, field);
    }
    return builder.build();
}

} // namespace

class TestFacadeBlockIndex : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_source;
    QString m_archive;
    QByteArray m_bytes; // the archive's
    QByteArray m_big;
    // An archive of the files with the big entry indexed: the facade's where
    // it writes one, else zlib's by hand.
    QString m_zlibIndexed;
    QString m_indexed;
    QByteArray m_indexedBytes;

    QString writeBytes(const QString &name, const QByteArray &bytes) {
        const QString path = m_tmp.filePath(name);
        return PlovitTest::writeFile(path, bytes) ? path : QString();
    }

private slots:
    PLOVIT_GUARD_WARNINGS()

    void initTestCase() {
        QVERIFY(m_tmp.isValid());
        m_source = m_tmp.filePath("src");
        m_big = bigFile();
        const QList<QPair<QString, QByteArray>> files = {
            {kBig, m_big},
            {"notes.txt", PlovitTest::textBytes(30000, 1)},
            {"sub/small.txt", PlovitTest::textBytes(5000, 2)},
            {"tail.bin", PlovitTest::randomBytes(70000, 3)},
            {"two.txt", PlovitTest::textBytes(3 * kMiB / 2, 4)}};
        QVERIFY(Peers::makeTree(m_source, files));
        m_zlibIndexed = writeBytes("zlib-indexed.zip", zlibIndexedArchive(files));
        QVERIFY(!m_zlibIndexed.isEmpty());
        m_archive = m_tmp.filePath("indexed.zip");
        ZeCompress::CompressOptions options;
        options.threads = 4;
        QString error;
        QVERIFY2(ZeCompress::compressDir(m_archive, m_source, options, &error), qPrintable(error));
        m_bytes = PlovitTest::readFile(m_archive);
        m_indexed = PlovitTest::kHaveLibdeflate ? m_archive : m_zlibIndexed;
        m_indexedBytes = PlovitTest::readFile(m_indexed);
    }

    // One length per MiB, adding up to the entry's compressed size, each
    // inflating alone to its MiB; in the central header alone.
    void bigEntryIsIndexed() {
        const EntryBytes entry = findEntry(m_bytes, kBig);
        QVERIFY(entry.central >= 0);
        QCOMPARE(le16At(m_bytes, entry.central + 10), 8u);
        QCOMPARE(fieldAt(entry.localExtra, 0x4C50), -1);
        const Index index = indexOf(m_bytes, entry);
        if (!PlovitTest::kHaveLibdeflate) {
            QCOMPARE(index.at, -1);
            QCOMPARE(fieldAt(m_bytes.mid(entry.centralExtra, entry.centralExtraLength), 0x4C50),
                     -1);
            return;
        }
        QVERIFY(index.at >= 0);
        QCOMPARE(index.shift, 20);
        QCOMPARE(index.lengths.size(), 20);
        quint64 sum = 0;
        for (int i = 0; i < index.lengths.size(); ++i) {
            const QByteArray segment = m_bytes.mid(entry.data + int(sum), int(index.lengths[i]));
            QVERIFY2(zlibInflateAlone(segment, kMiB) == m_big.mid(i * kMiB, kMiB),
                     qPrintable(QString::number(i)));
            sum += index.lengths[i];
        }
        QCOMPARE(sum, quint64(entry.compressed));
        // An entry of two blocks has its index too; one of a single block none.
        const EntryBytes two = findEntry(m_bytes, "two.txt");
        QCOMPARE(indexOf(m_bytes, two).lengths.size(), 2);
        const EntryBytes notes = findEntry(m_bytes, "notes.txt");
        QCOMPARE(fieldAt(m_bytes.mid(notes.centralExtra, notes.centralExtraLength), 0x4C50), -1);
    }

    // compressFile writes the same entry, index and all, as compressDir.
    void compressFileIndexesToo() {
        QTemporaryDir tmp;
        const QString archive = tmp.filePath("one.zip");
        ZeCompress::CompressOptions options;
        options.threads = 2;
        QString error;
        QVERIFY2(ZeCompress::compressFile(archive, m_source + "/two.txt", options, &error),
                 qPrintable(error));
        const QByteArray bytes = PlovitTest::readFile(archive);
        const EntryBytes one = findEntry(bytes, "two.txt");
        const EntryBytes inDir = findEntry(m_bytes, "two.txt");
        QVERIFY(one.central >= 0 && inDir.central >= 0);
        QCOMPARE(bytes.mid(one.centralExtra, one.centralExtraLength).toHex(),
                 m_bytes.mid(inDir.centralExtra, inDir.centralExtraLength).toHex());
        QVERIFY(bytes.mid(one.data, int(one.compressed)) ==
                m_bytes.mid(inDir.data, int(inDir.compressed)));
        QCOMPARE(indexOf(bytes, one).lengths.size(), PlovitTest::kHaveLibdeflate ? 2 : 0);
    }

    void encryptedEntriesHaveNone_data() {
        QTest::addColumn<int>("encryption");
        QTest::newRow("traditional") << int(PlovitNewInfo::Traditional);
        QTest::newRow("AES-256") << int(PlovitNewInfo::Aes256);
    }

    // An encrypted entry's index would tell its blocks' compressed sizes,
    // and no reader could use it: it gets none, and extracts as it was.
    void encryptedEntriesHaveNone() {
        QFETCH(int, encryption);
        QTemporaryDir tmp;
        const QString archive = tmp.filePath("secret.zip");
        ZeCompress::CompressOptions options;
        options.threads = 2;
        options.usePassword = true;
        options.password = "pw";
        options.encryption = PlovitNewInfo::Encryption(encryption);
        QString error;
        QVERIFY2(ZeCompress::compressFile(archive, m_source + "/two.txt", options, &error),
                 qPrintable(error));
        const QByteArray bytes = PlovitTest::readFile(archive);
        const EntryBytes entry = findEntry(bytes, "two.txt");
        QVERIFY(entry.central >= 0);
        QCOMPARE(fieldAt(bytes.mid(entry.centralExtra, entry.centralExtraLength), 0x4C50), -1);
        ZeCompress::ExtractOptions extract;
        extract.threads = 4;
        extract.usePassword = true;
        extract.password = "pw";
        const QString dest = tmp.filePath("dest");
        QVERIFY2(!ZeCompress::extractDir(archive, dest, extract, &error).isEmpty(),
                 qPrintable(error));
        QVERIFY(PlovitTest::readFile(dest + "/two.txt") ==
                PlovitTest::readFile(m_source + "/two.txt"));
    }

    void extractsTheFiles_data() {
        QTest::addColumn<bool>("zlibs");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("byName");
        for (const bool zlibs : {false, true}) {
            const char *archive = zlibs ? "zlib's archive" : "the facade's archive";
            QTest::addRow("%s, extractDir, 1 thread", archive) << zlibs << 1 << false;
            QTest::addRow("%s, extractDir, 4 threads", archive) << zlibs << 4 << false;
            QTest::addRow("%s, extractFiles, 4 threads", archive) << zlibs << 4 << true;
            QTest::addRow("%s, extractFiles, 1 thread", archive) << zlibs << 1 << true;
        }
    }

    void extractsTheFiles() {
        QFETCH(bool, zlibs);
        QFETCH(int, threads);
        QFETCH(bool, byName);
        const QString archive = zlibs ? m_zlibIndexed : m_archive;
        QTemporaryDir tmp;
        const QString dest = tmp.filePath("dest");
        ZeCompress::ExtractOptions options;
        options.threads = threads;
        QString error;
        if (byName) {
            const QStringList made =
                ZeCompress::extractFiles(archive, {kBig}, dest, options, &error);
            QCOMPARE(made, QStringList{dest + '/' + kBig});
            QVERIFY(PlovitTest::readFile(dest + '/' + kBig) == m_big);
            QCOMPARE(PlovitTest::listing(dest, PlovitTest::Links::AsNames), QStringList{kBig});
            return;
        }
        QVERIFY2(!ZeCompress::extractDir(archive, dest, options, &error).isEmpty(),
                 qPrintable(error));
        QString why;
        QVERIFY2(sameAsSource(dest, m_source, &why), qPrintable(why));
    }

    // Where the call's memory cannot hold the segments in flight, the entry
    // reads as one stream.
    void smallMemoryLimit() {
        QTemporaryDir tmp;
        const QString dest = tmp.filePath("dest");
        ZeCompress::ExtractOptions options;
        options.threads = 4;
        options.memoryLimit = 2 * kMiB;
        QString error;
        QVERIFY2(!ZeCompress::extractDir(m_indexed, dest, options, &error).isEmpty(),
                 qPrintable(error));
        QString why;
        QVERIFY2(sameAsSource(dest, m_source, &why), qPrintable(why));
    }

    void lyingIndexes_data() {
        QTest::addColumn<QString>("lie");
        QTest::newRow("boundaries moved mid-block") << "moved";
        QTest::newRow("boundaries moved a byte") << "byte";
        QTest::newRow("two segments joined, the last split") << "joined";
        QTest::newRow("segments of 2 MiB") << "shift";
        QTest::newRow("first boundary a byte early") << "first";
        QTest::newRow("first two lengths swapped") << "swapped";
    }

    // An index that lies about where segments end gives the file's bytes.
    void lyingIndexes() {
        QFETCH(QString, lie);
        const EntryBytes entry = findEntry(m_indexedBytes, kBig);
        const Index index = indexOf(m_indexedBytes, entry);
        QVERIFY(index.at >= 0);
        QByteArray bytes = m_indexedBytes;
        QList<quint32> lengths = index.lengths;
        if (lie == QLatin1String("moved")) {
            lengths[3] += 1000;
            lengths[4] -= 1000;
        } else if (lie == QLatin1String("byte")) {
            lengths[5] -= 1;
            lengths[6] += 1;
        } else if (lie == QLatin1String("joined")) {
            const quint32 half = lengths[19] / 2;
            lengths[7] += lengths[8];
            lengths[8] = lengths[19] - half;
            lengths[19] = half;
        } else if (lie == QLatin1String("first")) {
            lengths[0] -= 1;
            lengths[1] += 1;
        } else if (lie == QLatin1String("swapped")) {
            lengths.swapItemsAt(0, 1);
        } else {
            bytes[index.at + 5] = char(21);
        }
        for (int i = 0; i < lengths.size(); ++i)
            storeLe32(&bytes, index.at + 6 + 4 * i, lengths[i]);
        QTemporaryDir tmp;
        const QString archive = tmp.filePath("lying.zip");
        QVERIFY(PlovitTest::writeFile(archive, bytes));
        const Outcome outcome = outcomeOf(archive, tmp.path(), 4);
        QCOMPARE(outcome.error, QString());
        QCOMPARE(outcome.extracted.size(), 5);
        QVERIFY(outcome.big == m_big);
        QCOMPARE(outcome.readStatus, 0);
        QVERIFY(outcome.read == m_big);
    }

    void damageGivesTheSentenceWithoutIndex_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("bytes zeroed in segment 3") << "zeroed";
        QTest::newRow("segment 3's first byte flipped") << "flipped";
        QTest::newRow("CRC in both headers") << "crc";
    }

    // The failure of a damaged indexed entry is the failure of the same
    // archive without its index (the field given another id), at 4 threads
    // and at 1, through the facade and through PlovitFile.
    void damageGivesTheSentenceWithoutIndex() {
        QFETCH(QString, damage);
        const EntryBytes entry = findEntry(m_indexedBytes, kBig);
        const Index index = indexOf(m_indexedBytes, entry);
        QVERIFY(index.at >= 0);
        QByteArray damaged = m_indexedBytes;
        const int third = entry.data + int(index.lengths[0] + index.lengths[1]);
        if (damage == QLatin1String("zeroed")) {
            for (int i = 0; i < 64; ++i)
                damaged[third + int(index.lengths[2] / 2) + i] = '\0';
        } else if (damage == QLatin1String("flipped")) {
            damaged[third] = char(damaged[third] ^ 0xFF);
        } else {
            const quint32 crc = le32At(damaged, entry.central + 16) ^ 1;
            storeLe32(&damaged, entry.central + 16, crc);
            storeLe32(&damaged, entry.local + 14, crc);
        }
        QByteArray plain = damaged;
        plain[index.at] = '\x51';
        QTemporaryDir tmp;
        const QString withIndex = writeBytes("indexed-" + damage + ".zip", damaged);
        const QString without = writeBytes("plain-" + damage + ".zip", plain);
        QVERIFY(!withIndex.isEmpty() && !without.isEmpty());
        const Outcome expected = outcomeOf(without, tmp.path(), 4);
        QVERIFY(expected.extracted.isEmpty());
        QVERIFY(!expected.error.isEmpty());
        QVERIFY(expected.readStatus != 0);
        for (const int threads : {4, 1}) {
            const Outcome outcome = outcomeOf(withIndex, tmp.path(), threads);
            QVERIFY(outcome.extracted.isEmpty());
            // The sentences name their archives: compare them with the name swapped.
            QCOMPARE(QString(outcome.error).replace(withIndex, without), expected.error);
            QCOMPARE(outcome.readStatus, expected.readStatus);
            // What a failing read hands out depends on its buffering, and
            // past the damage on the decoder; before it, it is the file's.
            const int before = qMin(outcome.read.size(), 2 * kMiB);
            QVERIFY(outcome.read.left(before) == m_big.left(before));
        }
    }

    // A middle segment that looks whole only with the bytes the check
    // appends: the index must not turn the stream's failure into the
    // segments' bytes.
    void finalBlockInMiddleSegmentFailsAsWithout() {
        QByteArray segments;
        QVERIFY(!finalBlockInMiddleSegment(true, &segments).isEmpty());
        const QString withIndex =
            writeBytes("final-middle.zip", finalBlockInMiddleSegment(true, &segments));
        const QString without =
            writeBytes("final-middle-plain.zip", finalBlockInMiddleSegment(false, &segments));
        QTemporaryDir tmp;
        const Outcome expected = outcomeOf(without, tmp.path(), 4);
        QVERIFY(expected.extracted.isEmpty());
        QCOMPARE(expected.error,
                 QStringLiteral("damaged data in entry \"big.bin\" (CRC mismatch)"));
        QVERIFY(!Peers::pythonTest(withIndex));
        const Outcome outcome = outcomeOf(withIndex, tmp.path(), 4);
        QCOMPARE(QString(outcome.error).replace(withIndex, without), expected.error);
        QCOMPARE(outcome.readStatus, expected.readStatus);
    }

    void cancelDuringSegmentsLeavesNothing_data() {
        QTest::addColumn<bool>("byName");
        QTest::newRow("extractDir") << false;
        QTest::newRow("extractFiles") << true;
    }

    // The flag is set once the big entry's file is made (just before its
    // segments start) and before the walk goes on.
    void cancelDuringSegmentsLeavesNothing() {
        QFETCH(bool, byName);
        QTemporaryDir tmp;
        const QString dest = tmp.filePath("dest");
        std::atomic<bool> cancel{false};
        bool sawFile = false;
        ZeCompress::ExtractOptions options;
        options.threads = 4;
        options.cancel = &cancel;
        // Waits, on the calling thread, for the big entry's file.
        const auto cancelOnceMade = [&] {
            QElapsedTimer timer;
            timer.start();
            while (!QFileInfo::exists(dest + '/' + kBig) && timer.elapsed() < 20000)
                QThread::usleep(50);
            sawFile = QFileInfo::exists(dest + '/' + kBig);
            cancel = true;
        };
        // extractDir tells of each entry before it starts, extractFiles of
        // each one finished.
        bool bigSeen = false;
        options.progress = [&](int, int, const QString &name) {
            if (name == kBig)
                bigSeen = true;
            else if (bigSeen && !cancel)
                cancelOnceMade();
        };
        if (byName)
            options.progress = nullptr;
        // extractFiles holds back its last entry's progress until after its
        // commit, so the cancel comes with the first report, whichever entry
        // it tells of: never the one held back.
        if (byName)
            options.onProgress = [&](const ZeCompress::Progress &) {
                if (!cancel)
                    cancelOnceMade();
            };
        QString error;
        QStringList made;
        if (byName)
            made = ZeCompress::extractFiles(m_indexed, {kBig, "two.txt"}, dest, options, &error);
        else
            made = ZeCompress::extractDir(m_indexed, dest, options, &error);
        QVERIFY(made.isEmpty());
        QCOMPARE(error, QStringLiteral("the call was cancelled"));
        QVERIFY(sawFile);
        QVERIFY(!QFileInfo::exists(dest));
    }

    // Every peer skips the field and reads the indexed entry to its bytes.
    void peersReadIndexedEntries() {
#ifndef NDEBUG
        QSKIP("runs every peer over 20 MiB; run in the optimised builds only");
#endif
        QVERIFY(indexOf(m_indexedBytes, findEntry(m_indexedBytes, kBig)).at >= 0);
        QString log;
        QVERIFY2(Peers::allPeersAccept(m_indexed, QByteArray(), &log), qPrintable(log));
        const Peers::Result unzip = Peers::run("unzip", {"-p", m_indexed, kBig});
        QVERIFY(unzip.ok() && unzip.out == m_big);
        const Peers::Result bsdtar = Peers::run("bsdtar", {"-xOf", m_indexed, kBig});
        QVERIFY(bsdtar.ok() && bsdtar.out == m_big);
        const Peers::Result sevenZip = Peers::run("7zz", {"x", "-so", m_indexed, kBig});
        QVERIFY(sevenZip.ok() && sevenZip.out == m_big);
        const Peers::Result python = Peers::python("import sys, zipfile\n"
                                                   "z = zipfile.ZipFile(sys.argv[1])\n"
                                                   "assert z.testzip() is None\n"
                                                   "sys.stdout.buffer.write(z.read(sys.argv[2]))\n",
                                                   {m_indexed, kBig});
        QVERIFY2(python.ok(), python.err.constData());
        QVERIFY(python.out == m_big);
        int javaReads = 0;
        for (const Peers::JavaEntry &entry : Peers::javaRead(m_indexed, &log)) {
            if (entry.name != kBig)
                continue;
            QVERIFY2(entry.data == m_big, qPrintable(entry.reader));
            ++javaReads;
        }
        QCOMPARE(javaReads, 2);

        if (!Peers::goInstalled())
            QSKIP("Go is not installed here: every peer but archive/zip has read the entry");
        QTemporaryDir tmp;
        const Peers::Result read = Peers::goSha256s(m_indexed, tmp.path());
        QVERIFY2(read.ok(), (read.out + read.err).constData());
        const QByteArray line = kBig.toUtf8() + ' ' +
                                QCryptographicHash::hash(m_big, QCryptographicHash::Sha256).toHex();
        QVERIFY2(read.out.contains(line), read.out.constData());
    }
};

QTEST_GUILESS_MAIN(TestFacadeBlockIndex)
#include "tst_facade_block_index.moc"
