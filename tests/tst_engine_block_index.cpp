// The index of an entry's independent deflate segments (zbi_): the central
// field's bytes for fixed block lengths, blocks joined into larger segments
// when the room is short, and no index where none can be; the checks a read
// index must pass against its entry's sizes, over fields laid by hand; one
// segment inflated alone over real blocks (zdb_) and over zlib's streams and
// hand-built ones that end mid-block, hold a final block, reach back before
// their start, trail bytes or give another length; and the writer's append
// to an open entry's central header, read back from the archive's bytes.
// Layer: engine

#include <QtTest>

#include <vector>

#include <zlib.h>

#include <plovit/engine/block_index.h>
#include <plovit/engine/deflate_blocks.h>
#include <plovit/engine/zip_records.h>
#include <plovit/engine/zip_status.h>
#include <plovit/engine/zip_writer.h>

#include "deflatebits.h"
#include "memorydevice.h"
#include "testsupport.h"

namespace {

using PlovitTest::BitWriter;

const quint64 kMiB = 1024 * 1024;

// An extra field laid by hand: id, size, data.
QByteArray extraField(quint16 id, const QByteArray &data) {
    QByteArray field;
    field.append(char(id & 0xFF)).append(char(id >> 8));
    field.append(char(data.size() & 0xFF)).append(char(data.size() >> 8));
    return field + data;
}

QByteArray le32Bytes(quint32 value) {
    QByteArray bytes;
    for (int i = 0; i < 4; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
    return bytes;
}

// The index field as the layout has it: version, shift, then each length.
QByteArray indexField(int version, int shift, const QVector<quint32> &lengths,
                      const QByteArray &tail = QByteArray()) {
    QByteArray data;
    data.append(char(version)).append(char(shift));
    for (const quint32 length : lengths)
        data += le32Bytes(length);
    return extraField(0x4C50, data + tail);
}

// zlib's raw deflate of parts, each ended with its flush (the last one's
// should be Z_FINISH); ends holds where each part's bytes end.
// pendingBits, when given, gets the bits zlib holds back after each part.
QByteArray zlibDeflate(const QList<QByteArray> &parts, const QList<int> &flushes,
                       QList<int> *ends = nullptr, const QByteArray &dictionary = QByteArray(),
                       QList<int> *pendingBits = nullptr) {
    z_stream z = {};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    if (!dictionary.isEmpty())
        deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dictionary.constData()),
                             uInt(dictionary.size()));
    QByteArray out;
    for (int i = 0; i < parts.size(); ++i) {
        QByteArray room(int(deflateBound(&z, uLong(parts[i].size()))) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(parts[i].constData()));
        z.avail_in = uInt(parts[i].size());
        z.next_out = reinterpret_cast<Bytef *>(room.data());
        z.avail_out = uInt(room.size());
        const int status = deflate(&z, flushes[i]);
        if (status != Z_OK && status != Z_STREAM_END)
            return QByteArray();
        out += room.left(room.size() - int(z.avail_out));
        if (ends)
            ends->append(out.size());
        unsigned pending = 0;
        int bits = 0;
        deflatePending(&z, &pending, &bits);
        if (pendingBits)
            pendingBits->append(bits);
    }
    deflateEnd(&z);
    return out;
}

// What zlib's raw inflate makes of bytes on their own, as far as they go;
// ended says whether it reached a final block's end.
QByteArray zlibInflate(const QByteArray &stream, bool *ended = nullptr) {
    z_stream z = {};
    inflateInit2(&z, -MAX_WBITS);
    QByteArray out(16 * int(kMiB), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_SYNC_FLUSH);
    if (ended)
        *ended = status == Z_STREAM_END;
    out.resize(int(z.total_out));
    inflateEnd(&z);
    return out;
}

// One segment inflated as the reader does, from a copy with its slack.
int inflateSegment(const QByteArray &segment, bool last, qint64 outLength,
                   QByteArray *out = nullptr) {
    std::vector<unsigned char> in(size_t(segment.size()) + ZBI_INPUT_SLACK);
    memcpy(in.data(), segment.constData(), size_t(segment.size()));
    std::vector<unsigned char> room(size_t(outLength) + 1);
    const int status = zbi_inflate_segment(in.data(), size_t(segment.size()), last ? 1 : 0,
                                           room.data(), size_t(outLength));
    if (out)
        *out = QByteArray(reinterpret_cast<const char *>(room.data()), int(outLength));
    return status;
}

// Three blocks' worth of fixed-seed input: text, noise, text again.
QByteArray threeBlockInput() {
    return PlovitTest::textBytes(int(kMiB + kMiB / 2), 31) +
           PlovitTest::randomBytes(int(kMiB), 32) + PlovitTest::textBytes(int(kMiB / 2), 33);
}

// Each 1 MiB block compressed on its own, the last one ending the stream.
QList<QByteArray> compressBlocks(const QByteArray &input, int level) {
    QList<QByteArray> blocks;
    zdb_compressor *compressor = zdb_compressor_new(level);
    if (!compressor)
        return blocks;
    for (qint64 at = 0; at < input.size(); at += qint64(kMiB)) {
        const size_t length = size_t(qMin<qint64>(qint64(kMiB), input.size() - at));
        QByteArray out(int(zdb_compress_bound(compressor, length)), '\0');
        size_t written = 0;
        int text = 0;
        const int last = at + qint64(length) == input.size() ? 1 : 0;
        if (zdb_compress_block(compressor, nullptr, 0,
                               reinterpret_cast<const unsigned char *>(input.constData()) + at,
                               length, last, reinterpret_cast<unsigned char *>(out.data()),
                               size_t(out.size()), &written, &text) != ZDB_OK)
            break;
        out.resize(int(written));
        blocks.append(out);
    }
    zdb_compressor_free(compressor);
    return blocks;
}

// A fixed block "a" that is not final: 18 bits, so it ends mid-byte.
BitWriter blockEndingMidByte() {
    BitWriter w;
    w.bits(0, 1);
    w.bits(1, 2);
    w.fixedSymbol('a');
    w.fixedSymbol(256);
    return w;
}

// 2011-09-06 23:41:06; months count from 0.
zw_entry_info sampleInfo() {
    zw_entry_info info;
    info.broken_down_date = zr_date{6, 41, 23, 6, 8, 2011};
    info.dos_datetime = 0;
    info.internal_attributes = 0;
    info.external_attributes = 0100644u << 16;
    return info;
}

// The extra bytes of the first local header and the first central header,
// and that central header's comment, read from an archive's bytes by hand.
struct Headers {
    QByteArray localExtra;
    QByteArray centralExtra;
    QByteArray centralComment;
};

Headers headersOf(const QByteArray &archive) {
    Headers headers;
    const qint64 localNameLength = le16(archive, 26);
    headers.localExtra = archive.mid(30 + int(localNameLength), int(le16(archive, 28)));
    const int end = archive.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0)
        return headers;
    const qint64 central = le32(archive, end + 16);
    const int nameLength = int(le16(archive, central + 28));
    const int extraLength = int(le16(archive, central + 30));
    const int commentLength = int(le16(archive, central + 32));
    headers.centralExtra = archive.mid(int(central) + 46 + nameLength, extraLength);
    headers.centralComment =
        archive.mid(int(central) + 46 + nameLength + extraLength, commentLength);
    return headers;
}

const QByteArray kLocalExtra = extraField(0xCAFE, "LOCL");
const QByteArray kCentralExtra = extraField(0xCAFE, "CENT");

// A writer on a memory device with one stored entry open, both headers
// carrying a field of their own and the central one a comment.
zw_handle *openEntry(MemoryDevice *device, const zlib_filefunc_def_s *table) {
    zw_handle *handle = zw_open(device, ZW_APPEND_CREATE, nullptr, table);
    if (!handle)
        return nullptr;
    const zw_entry_info info = sampleInfo();
    if (zw_open_entry(handle, "e.txt", &info, kLocalExtra.constData(), uint32_t(kLocalExtra.size()),
                      kCentralExtra.constData(), uint32_t(kCentralExtra.size()), "note", 0, 0, 0,
                      -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0) != ZA_OK ||
        zw_write_entry(handle, "hello", 5) != ZA_OK) {
        zw_close(handle, nullptr);
        return nullptr;
    }
    return handle;
}

} // namespace

class TestEngineBlockIndex : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void storesTheField_data() {
        QTest::addColumn<QVector<quint64>>("blocks");
        QTest::addColumn<quint32>("room");
        QTest::addColumn<QByteArray>("expected"); // hex; empty: no index
        const QVector<quint64> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        QTest::newRow("three blocks") << QVector<quint64>{100, 200, 0x01020304} << 1000u
                                      << QByteArray("504c0e000114"
                                                    "64000000c800000004030201");
        QTest::newRow("two blocks, room exact")
            << QVector<quint64>{5, 6} << 14u << QByteArray("504c0a0001140500000006000000");
        QTest::newRow("ten blocks, room for three lengths: by four")
            << ten << 18u << QByteArray("504c0e0001160a0000001a00000013000000");
        QTest::newRow("ten blocks, a byte short of three: by eight")
            << ten << 17u << QByteArray("504c0a0001172400000013000000");
        QTest::newRow("ten blocks, room for all") << ten << 46u
                                                  << QByteArray("504c2a000114"
                                                                "01000000020000000300000004000000"
                                                                "05000000060000000700000008000000"
                                                                "090000000a000000");
        QTest::newRow("lengths near 32 bits")
            << QVector<quint64>{0x90000000u, 0x90000000u, 1, 1} << 22u
            << QByteArray("504c120001140000009000000090"
                          "0100000001000000");
        QTest::newRow("128 blocks: two segments of 64 MiB")
            << QVector<quint64>(128, 1) << 14u << QByteArray("504c0a00011a4000000040000000");
        QTest::newRow("129 blocks: three of 64 MiB")
            << QVector<quint64>(129, 1) << 18u
            << QByteArray("504c0e00011a400000004000000001000000");
        QTest::newRow("129 blocks, room for two: segments past 64 MiB")
            << QVector<quint64>(129, 1) << 14u << QByteArray();
        QTest::newRow("one block") << QVector<quint64>{5} << 1000u << QByteArray();
        QTest::newRow("two blocks, room for one length")
            << QVector<quint64>{5, 6} << 13u << QByteArray();
        QTest::newRow("no room") << QVector<quint64>{5, 6, 7} << 0u << QByteArray();
        QTest::newRow("a block past 32 bits")
            << QVector<quint64>{0x100000000ull, 1} << 1000u << QByteArray();
        QTest::newRow("joined lengths past 32 bits")
            << QVector<quint64>{0x90000000u, 0x90000000u, 1, 1} << 14u << QByteArray();
    }

    void storesTheField() {
        QFETCH(QVector<quint64>, blocks);
        QFETCH(quint32, room);
        QFETCH(QByteArray, expected);
        // Bytes past the room stay as they were.
        QByteArray dest(int(room) + 8, '\x5A');
        const std::vector<uint64_t> lengths(blocks.begin(), blocks.end());
        const uint32_t stored = zbi_store_index(reinterpret_cast<unsigned char *>(dest.data()),
                                                room, lengths.data(), lengths.size());
        QCOMPARE(dest.left(int(stored)).toHex(), expected);
        QVERIFY(stored <= room);
        QCOMPARE(dest.mid(int(room)), QByteArray(8, '\x5A'));
    }

    void findsSegments_data() {
        QTest::addColumn<QByteArray>("extra");
        QTest::addColumn<quint64>("compressed");
        QTest::addColumn<quint64>("uncompressed");
        QTest::addColumn<int>("status");
        const QVector<quint32> three = {1000, 2000, 500};
        const quint64 size = 5 * kMiB / 2;
        const int ok = ZA_OK;
        const int none = ZA_END_OF_LIST;
        QTest::newRow("three segments") << indexField(1, 20, three) << 3500ull << size << ok;
        QTest::newRow("last segment full") << indexField(1, 20, three) << 3500ull << 3 * kMiB << ok;
        QTest::newRow("after another field")
            << extraField(0xCAFE, "abc") + indexField(1, 20, three) << 3500ull << size << ok;
        QTest::newRow("before another field")
            << indexField(1, 20, three) + extraField(0xCAFE, "") << 3500ull << size << ok;
        QTest::newRow("64 KiB segments")
            << indexField(1, 16, three) << 3500ull << 3 * 65536ull - 100 << ok;
        QTest::newRow("64 MiB segments")
            << indexField(1, 26, three) << 3500ull << 128 * kMiB + 1 << ok;
        // 1 MiB + 1/8 of it + 64 KiB.
        QTest::newRow("a length at the bound")
            << indexField(1, 20, {1245184, 10, 10}) << 1245204ull << size << ok;
        QTest::newRow("a length past the bound")
            << indexField(1, 20, {1245185, 10, 10}) << 1245205ull << size << none;
        QTest::newRow("version 0") << indexField(0, 20, three) << 3500ull << size << none;
        QTest::newRow("version 2") << indexField(2, 20, three) << 3500ull << size << none;
        QTest::newRow("a segment too few")
            << indexField(1, 20, three) << 3500ull << 3 * kMiB + 1 << none;
        QTest::newRow("a segment too many")
            << indexField(1, 20, three) << 3500ull << 2 * kMiB << none;
        QTest::newRow("sum under the compressed size")
            << indexField(1, 20, three) << 3501ull << size << none;
        QTest::newRow("sum over the compressed size")
            << indexField(1, 20, three) << 3499ull << size << none;
        QTest::newRow("a zero length")
            << indexField(1, 20, {1000, 0, 2500}) << 3500ull << size << none;
        QTest::newRow("shift 15") << indexField(1, 15, three) << 3500ull << 3 * 32768ull - 100
                                  << none;
        QTest::newRow("shift 27") << indexField(1, 27, three) << 3500ull << 256 * kMiB + 1 << none;
        QTest::newRow("shift 255") << indexField(1, 255, three) << 3500ull << size << none;
        QTest::newRow("one segment") << indexField(1, 20, {3500}) << 3500ull << kMiB << none;
        QTest::newRow("a length cut short")
            << indexField(1, 20, three, "\x01") << 3500ull << size << none;
        QTest::newRow("a field of one byte")
            << extraField(0x4C50, "\x01") << 3500ull << size << none;
        QTest::newRow("another id")
            << extraField(0x4C51, indexField(1, 20, three).mid(4)) << 3500ull << size << none;
        QTest::newRow("a field longer than the extra")
            << indexField(1, 20, three).left(15) << 3500ull << size << none;
        QTest::newRow("no extra") << QByteArray() << 3500ull << size << none;
    }

    void findsSegments() {
        QFETCH(QByteArray, extra);
        QFETCH(quint64, compressed);
        QFETCH(quint64, uncompressed);
        QFETCH(int, status);
        zbi_segments segments;
        QCOMPARE(zbi_find_segments(reinterpret_cast<const unsigned char *>(extra.constData()),
                                   uint32_t(extra.size()), compressed, uncompressed, &segments),
                 status);
        if (status != ZA_OK)
            return;
        const int at = extra.indexOf(QByteArray("PL", 2));
        const quint64 size = quint64(1) << quint8(extra[at + 5]);
        QCOMPARE(quint64(segments.segment_size), size);
        QCOMPARE(quint64(segments.count), (uncompressed + size - 1) / size);
        quint64 sum = 0, out = 0;
        for (quint32 i = 0; i < segments.count; ++i) {
            const quint64 length = le32(extra, at + 6 + 4 * qint64(i));
            QCOMPARE(quint64(zbi_compressed_length(&segments, i)), length);
            sum += length;
            const quint64 expectedOut = i + 1 < segments.count ? size : uncompressed - i * size;
            QCOMPARE(quint64(zbi_uncompressed_length(&segments, i)), expectedOut);
            out += expectedOut;
        }
        QCOMPARE(sum, compressed);
        QCOMPARE(out, uncompressed);
    }

    void inflatesRealSegments_data() {
        QTest::addColumn<int>("level");
        QTest::newRow("stored") << 0;
        QTest::newRow("level 1") << 1;
        QTest::newRow("level 6") << 6;
        QTest::newRow("top level") << zdb_max_level();
    }

    // Blocks compressed apart inflate alone, one by one and joined in runs,
    // and only where they stand in the stream.
    void inflatesRealSegments() {
        QFETCH(int, level);
        const QByteArray input = threeBlockInput();
        const QList<QByteArray> blocks = compressBlocks(input, level);
        QCOMPARE(blocks.size(), 3);
        // zlib reads the joined blocks as the input.
        bool ended = false;
        QVERIFY(zlibInflate(blocks[0] + blocks[1] + blocks[2], &ended) == input);
        QVERIFY(ended);
        QByteArray out;
        for (int i = 0; i < 3; ++i) {
            const QByteArray expected = input.mid(i * int(kMiB), int(kMiB));
            QCOMPARE(inflateSegment(blocks[i], i == 2, expected.size(), &out), int(ZA_OK));
            QVERIFY2(out == expected, qPrintable(QString::number(i)));
        }
        QCOMPARE(inflateSegment(blocks[0] + blocks[1], false, 2 * kMiB, &out), int(ZA_OK));
        QVERIFY(out == input.left(2 * int(kMiB)));
        QCOMPARE(inflateSegment(blocks[1] + blocks[2], true, input.size() - kMiB, &out),
                 int(ZA_OK));
        QVERIFY(out == input.mid(int(kMiB)));
        // The final block is no middle one, and a middle one no end.
        QCOMPARE(inflateSegment(blocks[2], false, kMiB / 2), int(Z_DATA_ERROR));
        QCOMPARE(inflateSegment(blocks[0], true, kMiB), int(Z_DATA_ERROR));
        // Each length but its own.
        QCOMPARE(inflateSegment(blocks[0], false, kMiB - 1), int(Z_DATA_ERROR));
        QCOMPARE(inflateSegment(blocks[0], false, kMiB + 1), int(Z_DATA_ERROR));
        QCOMPARE(inflateSegment(blocks[2], true, kMiB / 2 - 1), int(Z_DATA_ERROR));
        QCOMPARE(inflateSegment(blocks[2], true, kMiB / 2 + 1), int(Z_DATA_ERROR));
    }

    void refusesSegments_data() {
        QTest::addColumn<QByteArray>("segment");
        QTest::addColumn<bool>("last");
        QTest::addColumn<qint64>("outLength");
        QTest::addColumn<int>("status");
        const int ok = ZA_OK;
        const int refused = Z_DATA_ERROR;

        const QByteArray text = PlovitTest::textBytes(200000, 41);
        const QByteArray whole = zlibDeflate({text}, {Z_FINISH});
        QTest::newRow("a whole stream, last") << whole << true << qint64(text.size()) << ok;
        QTest::newRow("a whole stream, not last: its final block")
            << whole << false << qint64(text.size()) << refused;
        QTest::newRow("a whole stream and a byte")
            << whole + '\0' << true << qint64(text.size()) << refused;
        QTest::newRow("a whole stream and an empty final block")
            << whole + QByteArray("\x03\x00", 2) << true << qint64(text.size()) << refused;
        // Cut where no block ends, asking for what its bytes do make.
        for (const int cut :
             {1, int(whole.size() / 3), int(whole.size() / 2), int(whole.size() - 1)}) {
            const QByteArray prefix = whole.left(cut);
            const qint64 made = zlibInflate(prefix).size();
            QTest::newRow(qPrintable(QStringLiteral("cut at byte %1").arg(cut)))
                << prefix << false << made << refused;
            QTest::newRow(qPrintable(QStringLiteral("cut at byte %1, last").arg(cut)))
                << prefix << true << made << refused;
        }

        // Two parts: after a sync flush the second may reach into the first,
        // after a full flush it cannot.
        const QByteArray part = PlovitTest::textBytes(20000, 42);
        QList<int> ends;
        const QByteArray synced = zlibDeflate({part, part}, {Z_SYNC_FLUSH, Z_FINISH}, &ends);
        QTest::newRow("first part before a sync flush")
            << synced.left(ends[0]) << false << qint64(part.size()) << ok;
        QTest::newRow("after a sync flush, reaching back")
            << synced.mid(ends[0]) << true << qint64(part.size()) << refused;
        QTest::newRow("first part and a byte")
            << synced.left(ends[0]) + '\0' << false << qint64(part.size()) << refused;
        ends.clear();
        const QByteArray full = zlibDeflate({part, part}, {Z_FULL_FLUSH, Z_FINISH}, &ends);
        QTest::newRow("after a full flush")
            << full.mid(ends[0]) << true << qint64(part.size()) << ok;
        QTest::newRow("after a full flush, a byte short")
            << full.mid(ends[0]) << true << qint64(part.size() - 1) << refused;
        QTest::newRow("after a full flush, a byte over")
            << full.mid(ends[0]) << true << qint64(part.size() + 1) << refused;
        const QByteArray primed = zlibDeflate({part}, {Z_FINISH}, nullptr, part);
        QTest::newRow("primed with a dictionary")
            << primed << true << qint64(part.size()) << refused;

        // Blocks ending within a byte: the next would start mid-byte.
        QList<int> blockEnds;
        const QByteArray partial =
            zlibDeflate({part, PlovitTest::textBytes(5000, 43)}, {Z_BLOCK, Z_FINISH}, &blockEnds);
        QTest::newRow("zlib's block ended within a byte")
            << partial.left(blockEnds[0] + 1) << false << qint64(part.size()) << refused;
        QTest::newRow("zlib's block, its last byte left out")
            << partial.left(blockEnds[0]) << false << qint64(part.size()) << refused;
        QTest::newRow("a fixed block of 18 bits")
            << blockEndingMidByte().bytes() << false << qint64(1) << refused;

        // Stored blocks by hand: "abc" not final, then final.
        const QByteArray open("\x00\x03\x00\xFC\xFF"
                              "abc",
                              8);
        const QByteArray closed("\x01\x03\x00\xFC\xFF"
                                "abc",
                                8);
        QTest::newRow("stored, not final") << open << false << qint64(3) << ok;
        QTest::newRow("stored, not final, last") << open << true << qint64(3) << refused;
        QTest::newRow("stored, final") << closed << true << qint64(3) << ok;
        QTest::newRow("stored, final, not last") << closed << false << qint64(3) << refused;
        QTest::newRow("stored, its data cut") << open.left(7) << false << qint64(2) << refused;
        QTest::newRow("stored, not final, twice") << open + open << false << qint64(6) << ok;
    }

    void refusesSegments() {
        QFETCH(QByteArray, segment);
        QFETCH(bool, last);
        QFETCH(qint64, outLength);
        QFETCH(int, status);
        QVERIFY(!segment.isEmpty());
        QCOMPARE(inflateSegment(segment, last, outLength), status);
    }

    // The zlib fixtures are what their rows say: the part after a sync flush
    // does not inflate alone, and zlib's block does end within a byte.
    void fixturesAreWhatTheySay() {
        const QByteArray part = PlovitTest::textBytes(20000, 42);
        QList<int> ends;
        const QByteArray synced = zlibDeflate({part, part}, {Z_SYNC_FLUSH, Z_FINISH}, &ends);
        bool ended = true;
        zlibInflate(synced.mid(ends[0]), &ended);
        QVERIFY(!ended);
        QVERIFY(zlibInflate(synced) == part + part);
        ends.clear();
        QList<int> pending;
        const QByteArray partial = zlibDeflate({part, PlovitTest::textBytes(5000, 43)},
                                               {Z_BLOCK, Z_FINISH}, &ends, QByteArray(), &pending);
        QVERIFY(pending[0] > 0);
        QCOMPARE(zlibInflate(partial.left(ends[0] + 1), &ended), part);
        QVERIFY(!ended);
    }

    // A middle segment whose last byte starts a final block that the two
    // bytes appended for the check complete: it holds a final block and ends
    // mid-block, so a decoder of the whole stream reads the next segment's
    // bytes as the rest of that block, not as a stream of their own.
    void refusesFinalBlockInTheLastByte() {
        BitWriter w = blockEndingMidByte();
        w.bits(1, 1); // final
        w.bits(1, 2); // fixed codes
        w.code(1, 3); // 001: the first bits of the literal 8 (00111000)
        const QByteArray segment = w.bytes();
        QCOMPARE(segment.size(), 3);
        QCOMPARE(inflateSegment(segment, false, 2), int(Z_DATA_ERROR));
    }

    void appendsToTheCentralHeaderOnly() {
        MemoryDevice device;
        const zlib_filefunc_def_s table = memoryTable();
        zw_handle *handle = openEntry(&device, &table);
        QVERIFY(handle);
        const QByteArray index = indexField(1, 20, {7, 8});
        const QByteArray other = extraField(0xBEEF, "xy");
        QCOMPARE(zw_append_central_extra(handle, index.constData(), uint32_t(index.size())),
                 int(ZA_OK));
        QCOMPARE(zw_append_central_extra(handle, other.constData(), uint32_t(other.size())),
                 int(ZA_OK));
        QCOMPARE(zw_append_central_extra(handle, "", 0), int(ZA_OK));
        QCOMPARE(zw_close_entry(handle), int(ZA_OK));
        QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
        const Headers headers = headersOf(device.bytes);
        QCOMPARE(headers.localExtra.toHex(), kLocalExtra.toHex());
        QCOMPARE(headers.centralExtra.toHex(), (kCentralExtra + index + other).toHex());
        QCOMPARE(headers.centralComment, QByteArray("note"));
        // The entry's data follows its local header unchanged.
        QCOMPARE(device.bytes.mid(30 + 5 + kLocalExtra.size(), 5), QByteArray("hello"));
    }

    void refusesWithoutAnOpenEntry() {
        MemoryDevice device;
        const zlib_filefunc_def_s table = memoryTable();
        zw_handle *handle = zw_open(&device, ZW_APPEND_CREATE, nullptr, &table);
        QVERIFY(handle);
        const QByteArray field = extraField(0xBEEF, "xy");
        QCOMPARE(zw_central_extra_room(handle), 0u);
        QCOMPARE(zw_append_central_extra(handle, field.constData(), uint32_t(field.size())),
                 int(ZA_PARAM_ERROR));
        QCOMPARE(zw_append_central_extra(nullptr, field.constData(), uint32_t(field.size())),
                 int(ZA_PARAM_ERROR));
        QCOMPARE(zw_central_extra_room(nullptr), 0u);
        QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));

        MemoryDevice second;
        handle = openEntry(&second, &table);
        QVERIFY(handle);
        QCOMPARE(zw_close_entry(handle), int(ZA_OK));
        QCOMPARE(zw_central_extra_room(handle), 0u);
        QCOMPARE(zw_append_central_extra(handle, field.constData(), uint32_t(field.size())),
                 int(ZA_PARAM_ERROR));
        QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
        QCOMPARE(headersOf(second.bytes).centralExtra.toHex(), kCentralExtra.toHex());
    }

    void refusesPartialFields_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray field = extraField(0xBEEF, "xyzw");
        QTest::newRow("half a header") << field.left(2);
        QTest::newRow("a header alone, saying 4 bytes") << field.left(4);
        QTest::newRow("data cut short") << field.left(7);
        QTest::newRow("a whole field and half a header") << field + field.left(3);
        QTest::newRow("a whole field and a cut one") << field + field.left(6);
    }

    void refusesPartialFields() {
        QFETCH(QByteArray, bytes);
        MemoryDevice device;
        const zlib_filefunc_def_s table = memoryTable();
        zw_handle *handle = openEntry(&device, &table);
        QVERIFY(handle);
        QCOMPARE(zw_append_central_extra(handle, bytes.constData(), uint32_t(bytes.size())),
                 int(ZA_PARAM_ERROR));
        QCOMPARE(zw_close_entry(handle), int(ZA_OK));
        QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
        QCOMPARE(headersOf(device.bytes).centralExtra.toHex(), kCentralExtra.toHex());
    }

    // The room is what 16 bits hold less the entry's own fields and the
    // ZIP64 field its close may add (4 + 24 bytes); a field past it is
    // refused, one that fills it is taken, and after it nothing more.
    void refusesPastTheRoom() {
        MemoryDevice device;
        const zlib_filefunc_def_s table = memoryTable();
        zw_handle *handle = openEntry(&device, &table);
        QVERIFY(handle);
        const quint32 room = 65535u - quint32(kCentralExtra.size()) - 28u;
        QCOMPARE(zw_central_extra_room(handle), room);
        const QByteArray over = extraField(0xBEEF, QByteArray(int(room) - 3, 'o'));
        QCOMPARE(zw_append_central_extra(handle, over.constData(), uint32_t(over.size())),
                 int(ZA_PARAM_ERROR));
        const QByteArray fills = extraField(0xBEEF, QByteArray(int(room) - 4, 'f'));
        QCOMPARE(zw_append_central_extra(handle, fills.constData(), uint32_t(fills.size())),
                 int(ZA_OK));
        QCOMPARE(zw_central_extra_room(handle), 0u);
        const QByteArray empty = extraField(0xBEEF, QByteArray());
        QCOMPARE(zw_append_central_extra(handle, empty.constData(), uint32_t(empty.size())),
                 int(ZA_PARAM_ERROR));
        QCOMPARE(zw_close_entry(handle), int(ZA_OK));
        QCOMPARE(zw_close(handle, nullptr), int(ZA_OK));
        const Headers headers = headersOf(device.bytes);
        QCOMPARE(headers.localExtra.toHex(), kLocalExtra.toHex());
        QVERIFY(headers.centralExtra == kCentralExtra + fills);
        QCOMPARE(headers.centralComment, QByteArray("note"));
    }
};

QTEST_GUILESS_MAIN(TestEngineBlockIndex)
#include "tst_engine_block_index.moc"
