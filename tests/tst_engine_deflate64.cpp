// The Deflate64 decoder (method 9): 7-Zip's archives read through the engine
// against their inputs made again here, streams built bit by bit whose bytes
// are worked out by hand (stored, fixed and dynamic blocks, length code 285,
// distance codes 30 and 31, and damaged streams), decoding a byte of input
// and of room at a time, and a decoder kept from one stream for the next.
//
// The fixtures in tests/data were made by 7-Zip from the inputs below
// (farInput() and the others, written to files of the names given):
//   7zz a -tzip -mm=Deflate64 -mx=9 deflate64-far.zip far.bin
//   7zz a -tzip -mm=Deflate64 -mx=9 deflate64-long.zip run.bin pattern.txt
//   7zz a -tzip -mm=Deflate64 -mx=9 deflate64-text.zip text.txt
// far.bin repeats 2 KiB blocks 38 KiB and 58 KiB back, past deflate's 32 KiB
// window, so its matches take distance codes 30 and 31. 7-Zip's matches stop
// at 257 bytes, so length code 285 appears in the hand-built streams alone.
// Layer: engine

#include <QBuffer>
#include <QtTest>

#include "testsupport.h"
#include "zipbuilder.h"

#include <plovit/engine/zip_codec.h>
#include <plovit/engine/zip_reader.h>

namespace {

QByteArray farInput() {
    const QByteArray near = PlovitTest::randomBytes(2048, 30);
    const QByteArray far = PlovitTest::randomBytes(2048, 31);
    return far + near + QByteArray(36864, '\0') + near + QByteArray(16384, '\0') + far;
}

QByteArray runInput() {
    return QByteArray(204800, 'a');
}

QByteArray patternInput() {
    return QByteArray("deflate64 ").repeated(7168);
}

QByteArray textInput() {
    QByteArray text;
    for (int i = 0; i < 2000; ++i)
        text += QByteArray::number(i) + " squared is " + QByteArray::number(i * i) + '\n';
    return text;
}

QByteArray fixture(const QString &name) {
    return PlovitTest::readFile(PlovitTest::sourceDir() + QStringLiteral("/tests/data/") + name);
}

// Writes bits least significant first, as deflate packs them; Huffman codes
// go in from their most significant bit.
struct BitWriter {
    QByteArray bytes;
    quint32 pending = 0;
    int used = 0;

    void bit(quint32 value) {
        pending |= (value & 1) << used;
        if (++used == 8) {
            bytes += char(pending);
            pending = 0;
            used = 0;
        }
    }
    void bits(quint32 value, int count) {
        for (int i = 0; i < count; ++i)
            bit(value >> i);
    }
    void code(quint32 value, int length) {
        for (int i = length - 1; i >= 0; --i)
            bit(value >> i);
    }
    void align() {
        while (used != 0)
            bit(0);
    }
    QByteArray finish() {
        align();
        return bytes;
    }
};

// The fixed code's literal/length symbols, and its 5-bit distance codes.
void fixedSymbol(BitWriter &w, int symbol) {
    if (symbol < 144)
        w.code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.code(symbol - 256, 7);
    else
        w.code(0xC0 + symbol - 280, 8);
}

void storedBlock(BitWriter &w, bool final, const QByteArray &data) {
    w.bits(final, 1);
    w.bits(0, 2);
    w.align();
    w.bits(quint32(data.size()), 16);
    w.bits(~quint32(data.size()) & 0xFFFF, 16);
    w.bytes += data;
}

// A dynamic block's header whose code-length code gives each of the lengths
// 0 to 15 four bits (the code of length n is then n itself), and no repeats.
void dynamicHeader(BitWriter &w, bool final, const QVector<int> &literals,
                   const QVector<int> &distances) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.bits(final, 1);
    w.bits(2, 2);
    w.bits(quint32(literals.size() - 257), 5);
    w.bits(quint32(distances.size() - 1), 5);
    w.bits(19 - 4, 4);
    for (int symbol : order)
        w.bits(symbol < 16 ? 4 : 0, 3);
    for (int length : literals + distances)
        w.code(quint32(length), 4);
}

// The canonical codes of a set of lengths, as RFC 1951 assigns them.
QVector<quint32> canonicalCodes(const QVector<int> &lengths) {
    int counts[16] = {};
    for (int length : lengths)
        ++counts[length];
    counts[0] = 0;
    quint32 next[16] = {};
    quint32 code = 0;
    for (int bits = 1; bits < 16; ++bits) {
        code = (code + counts[bits - 1]) << 1;
        next[bits] = code;
    }
    QVector<quint32> codes(lengths.size());
    for (int s = 0; s < lengths.size(); ++s)
        if (lengths[s] != 0)
            codes[s] = next[lengths[s]]++;
    return codes;
}

// What a match makes: each byte a copy of the one distance back.
void appendMatch(QByteArray &out, int length, int distance) {
    for (int i = 0; i < length; ++i)
        out += out.at(out.size() - distance);
}

struct Decoded {
    QByteArray out;
    int status = ZC_OK; // ZC_BUF_ERROR: the input ran out before the stream did
    QByteArray reason;
    quint64 used = 0; // the input the codec took
};

// Decodes stream through codec (started for method 9), in input pieces and
// output room of the sizes given, as the reader would.
Decoded decodeWith(zc_codec *codec, const QByteArray &stream, int piece, int room) {
    Decoded result;
    QByteArray buffer(room, '\0');
    int at = 0;
    for (;;) {
        zc_buffers buffers;
        const int given = qMin(piece, int(stream.size()) - at);
        buffers.next_in = reinterpret_cast<const unsigned char *>(stream.constData()) + at;
        buffers.avail_in = quint32(given);
        buffers.next_out = reinterpret_cast<unsigned char *>(buffer.data());
        buffers.avail_out = quint32(room);
        const int status = zc_decode(codec, &buffers);
        const int taken = given - int(buffers.avail_in);
        const int produced = room - int(buffers.avail_out);
        at += taken;
        result.out.append(buffer.constData(), produced);
        result.used = zc_total_in(codec);
        if (status != ZC_OK) {
            result.status = status;
            result.reason = zc_reason(codec);
            return result;
        }
        if (taken == 0 && produced == 0 && at == stream.size()) {
            result.status = ZC_BUF_ERROR;
            return result;
        }
        if (result.out.size() > 64 * 1024 * 1024) {
            result.status = INT_MIN;
            return result;
        }
    }
}

zc_codec *startDecoder(zc_codec *kept = nullptr) {
    zc_decode_params params = {};
    zc_codec *codec = kept;
    if (zc_decoder_start(&codec, ZC_METHOD_DEFLATE64, &params) != ZC_OK) {
        zc_end(codec);
        return nullptr;
    }
    return codec;
}

Decoded decode(const QByteArray &stream, int piece, int room) {
    zc_codec *codec = startDecoder();
    if (codec == nullptr)
        return Decoded{QByteArray(), ZC_UNSUPPORTED, QByteArray()};
    const Decoded result = decodeWith(codec, stream, piece, room);
    zc_end(codec);
    return result;
}

// An archive holding stream as a Deflate64 entry that declares content.
QByteArray archiveOf(const QByteArray &stream, const QByteArray &content) {
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("data.bin", content, 9);
    entry.data = stream;
    entry.local.compressedSize = entry.central.compressedSize = quint32(stream.size());
    entry.local.versionNeeded = entry.central.versionNeeded = 21;
    return builder.build();
}

struct Archive {
    QBuffer device;
    zr_handle *handle = nullptr;
    explicit Archive(const QByteArray &bytes) {
        device.setData(bytes);
        handle = zr_open(&device, nullptr);
    }
    ~Archive() {
        if (handle)
            zr_close(handle);
    }
};

// Reads the open entry in reads of length bytes; status is the negative
// value that ended it, if any.
Decoded readOpenEntry(zr_handle *handle, quint32 length) {
    Decoded result;
    QByteArray buffer(int(length), '\0');
    for (;;) {
        const int got = zr_read_entry(handle, buffer.data(), length);
        if (got < 0) {
            result.status = got;
            result.reason = zr_failure_reason(handle);
            return result;
        }
        if (got == 0)
            return result;
        result.out.append(buffer.constData(), got);
    }
}

// The raw stream of the archive's entry of that name.
QByteArray rawStream(const QByteArray &archive, const char *name) {
    Archive zip(archive);
    if (zip.handle == nullptr || zr_locate_entry(zip.handle, name, 0) != ZA_OK)
        return QByteArray();
    int method = 0;
    int level = 0;
    if (zr_open_entry(zip.handle, &method, &level, 1) != ZA_OK || method != 9)
        return QByteArray();
    const QByteArray raw = readOpenEntry(zip.handle, 65536).out;
    zr_close_entry(zip.handle);
    return raw;
}

// ---- hand-built streams -----------------------------------------------------------

// A literal, then length code 285 with all 16 extra bits set (3 + 65535 =
// 65538 bytes) one byte back; another literal and 285 with no extra bits.
QByteArray longMatchStream() {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixedSymbol(w, 'x');
    fixedSymbol(w, 285);
    w.bits(0xFFFF, 16);
    w.code(0, 5);
    fixedSymbol(w, 'y');
    fixedSymbol(w, 285);
    w.bits(0, 16);
    w.code(0, 5);
    fixedSymbol(w, 256);
    return w.finish();
}

QByteArray longMatchContent() {
    return QByteArray(65539, 'x') + QByteArray(4, 'y');
}

QByteArray history() {
    return PlovitTest::randomBytes(65535, 9);
}

// A stored block of 65,535 bytes, then a dynamic block whose matches reach
// 32,769 bytes back (code 30, no extra) and 65,536 (code 31, all 14 extra
// bits set). Symbols 256 and 257 take a bit each, as do distances 30 and 31.
QByteArray farDistanceStream() {
    BitWriter w;
    storedBlock(w, false, history());
    QVector<int> literals(258, 0);
    literals[256] = literals[257] = 1;
    QVector<int> distances(32, 0);
    distances[30] = distances[31] = 1;
    dynamicHeader(w, true, literals, distances);
    w.code(1, 1); // 257: length 3
    w.code(0, 1); // distance code 30
    w.bits(0, 14);
    w.code(1, 1);
    w.code(1, 1); // distance code 31
    w.bits(0x3FFF, 14);
    w.code(0, 1); // end of block
    return w.finish();
}

QByteArray farDistanceContent() {
    QByteArray out = history();
    appendMatch(out, 3, 32769);
    appendMatch(out, 3, 65536);
    return out;
}

// A dynamic block with one distance code of one bit, which RFC 1951 allows:
// 'a', then 257 (length 3) at distance 1.
QByteArray loneDistanceStream() {
    QVector<int> literals(259, 0);
    literals['a'] = literals[256] = literals[257] = literals[258] = 2;
    QVector<int> distances(1, 1);
    const QVector<quint32> codes = canonicalCodes(literals);
    BitWriter w;
    dynamicHeader(w, true, literals, distances);
    w.code(codes['a'], 2);
    w.code(codes[257], 2);
    w.code(0, 1);
    w.code(codes[256], 2);
    return w.finish();
}

QByteArray dynamicWithLiterals(const QVector<int> &literals, int hlitField = -1,
                               const QVector<int> &distances = QVector<int>(1, 1)) {
    BitWriter w;
    if (hlitField < 0) {
        dynamicHeader(w, true, literals, distances);
    } else {
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(quint32(hlitField), 5);
        w.bits(0, 5);
        w.bits(15, 4);
    }
    return w.finish() + QByteArray(8, '\0');
}

// Twelve rounds of a stored block of 65,535 fresh bytes, then a fixed block
// of a literal and a match copying the last 65,536 bytes, 65,538 of them (285 and 31, all extra
// bits set): 1.5 MiB, far more than the decoder keeps, each match reaching the full window back.
QByteArray manyWindowsStream() {
    BitWriter w;
    for (int round = 0; round < 12; ++round) {
        storedBlock(w, false, PlovitTest::randomBytes(65535, quint32(100 + round)));
        w.bits(round == 11, 1);
        w.bits(1, 2);
        fixedSymbol(w, round);
        fixedSymbol(w, 285);
        w.bits(0xFFFF, 16);
        w.code(31, 5);
        w.bits(0x3FFF, 14);
        fixedSymbol(w, 256);
    }
    return w.finish();
}

QByteArray manyWindowsContent() {
    QByteArray out;
    for (int round = 0; round < 12; ++round) {
        out += PlovitTest::randomBytes(65535, quint32(100 + round));
        out += char(round);
        appendMatch(out, 65538, 65536);
    }
    return out;
}

// 'a', then length 3 at distance 2: one byte further back than any written.
QByteArray tooFarBackStream() {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixedSymbol(w, 'a');
    fixedSymbol(w, 257);
    w.code(1, 5);
    fixedSymbol(w, 256);
    return w.finish();
}

// The code-length code gives lengths 0, 8 and 7 one bit each: three codes
// of one bit are one too many.
QByteArray oversubscribedCodeLengths() {
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);
    w.bits(0, 5);
    w.bits(15, 4);
    for (int i = 0; i < 19; ++i)
        w.bits(i >= 3 && i <= 5 ? 1 : 0, 3);
    return w.finish() + QByteArray(8, '\0');
}

QByteArray fixedInvalidSymbol() {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    fixedSymbol(w, 'q');
    fixedSymbol(w, 286);
    return w.finish() + QByteArray(4, '\0');
}

QVector<int> literalLengths(std::initializer_list<int> symbols, int length) {
    QVector<int> lengths(258, 0);
    for (int s : symbols)
        lengths[s] = length;
    return lengths;
}

} // namespace

class TestEngineDeflate64 : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void methodIsDecodedNotEncoded();
    void peerArchives_data();
    void peerArchives();
    void entriesInTurnShareOneDecoder();
    void peerStreamsByteByByte_data();
    void peerStreamsByteByByte();
    void handBuiltStreams_data();
    void handBuiltStreams();
    void streamEndLeavesTheBytesBehindIt_data();
    void streamEndLeavesTheBytesBehindIt();
    void handBuiltStreamsThroughTheReader_data();
    void handBuiltStreamsThroughTheReader();
    void keptDecoderDecodesAsAFreshOne_data();
    void keptDecoderDecodesAsAFreshOne();
};

void TestEngineDeflate64::methodIsDecodedNotEncoded() {
    QCOMPARE(zc_can_decode(ZC_METHOD_DEFLATE64), 1);
    QCOMPARE(zc_can_encode(ZC_METHOD_DEFLATE64), 0);
    QCOMPARE(zc_max_level(ZC_METHOD_DEFLATE64), 0);
    QCOMPARE(int(zc_version_needed(ZC_METHOD_DEFLATE64)), 21);
    zc_codec *codec = nullptr;
    zc_encode_params params = {};
    QCOMPARE(zc_encoder_start(&codec, ZC_METHOD_DEFLATE64, &params), int(ZC_UNSUPPORTED));
    zc_end(codec);
}

void TestEngineDeflate64::peerArchives_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<quint32>("readLength");
    const struct {
        const char *file;
        const char *name;
        QByteArray content;
    } entries[] = {
        {"deflate64-far.zip", "far.bin", farInput()},
        {"deflate64-long.zip", "run.bin", runInput()},
        {"deflate64-long.zip", "pattern.txt", patternInput()},
        {"deflate64-text.zip", "text.txt", textInput()},
    };
    for (const auto &entry : entries)
        for (quint32 length : {1u, 4093u, 1u << 20})
            QTest::addRow("%s, reads of %u", entry.name, length)
                << QString::fromLatin1(entry.file) << QByteArray(entry.name) << entry.content
                << length;
}

void TestEngineDeflate64::peerArchives() {
    QFETCH(QString, file);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, content);
    QFETCH(quint32, readLength);
    Archive zip(fixture(file));
    QVERIFY(zip.handle != nullptr);
    QCOMPARE(zr_locate_entry(zip.handle, name.constData(), 0), int(ZA_OK));
    zr_entry_info info;
    QCOMPARE(zr_get_entry_info(zip.handle, &info, nullptr, 0, nullptr, 0, nullptr, 0), int(ZA_OK));
    QCOMPARE(info.method, 9u);
    QCOMPARE(zr_open_entry(zip.handle), int(ZA_OK));
    const Decoded read = readOpenEntry(zip.handle, readLength);
    QCOMPARE(read.status, int(ZA_OK));
    QCOMPARE(read.out.size(), content.size());
    QVERIFY(read.out == content);
    QCOMPARE(zr_close_entry(zip.handle), int(ZA_OK));
}

// The reader keeps an entry's decoder for the next one of the same method.
void TestEngineDeflate64::entriesInTurnShareOneDecoder() {
    Archive zip(fixture(QStringLiteral("deflate64-long.zip")));
    QVERIFY(zip.handle != nullptr);
    const QPair<const char *, QByteArray> reads[] = {
        {"run.bin", runInput()}, {"pattern.txt", patternInput()}, {"run.bin", runInput()}};
    for (const auto &read : reads) {
        QCOMPARE(zr_locate_entry(zip.handle, read.first, 0), int(ZA_OK));
        QCOMPARE(zr_open_entry(zip.handle), int(ZA_OK));
        const Decoded decoded = readOpenEntry(zip.handle, 10000);
        QCOMPARE(decoded.status, int(ZA_OK));
        QVERIFY(decoded.out == read.second);
        QCOMPARE(zr_close_entry(zip.handle), int(ZA_OK));
    }
}

void TestEngineDeflate64::peerStreamsByteByByte_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("far") << "deflate64-far.zip" << QByteArray("far.bin") << farInput();
    QTest::newRow("run") << "deflate64-long.zip" << QByteArray("run.bin") << runInput();
    QTest::newRow("pattern") << "deflate64-long.zip" << QByteArray("pattern.txt") << patternInput();
    QTest::newRow("text") << "deflate64-text.zip" << QByteArray("text.txt") << textInput();
}

// One byte of input and one of room per call, then input in pieces of 7 with
// room of 1, and whole input into 3 bytes of room: every split gives the bytes.
void TestEngineDeflate64::peerStreamsByteByByte() {
    QFETCH(QString, file);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, content);
    const QByteArray stream = rawStream(fixture(file), name.constData());
    QVERIFY(!stream.isEmpty());
    for (const auto &split : {qMakePair(1, 1), qMakePair(7, 1), qMakePair(int(stream.size()), 3),
                              qMakePair(1, 1 << 20)}) {
        const Decoded decoded = decode(stream, split.first, split.second);
        QCOMPARE(decoded.status, int(ZC_STREAM_END));
        QCOMPARE(decoded.out.size(), content.size());
        QVERIFY(decoded.out == content);
    }
}

void TestEngineDeflate64::handBuiltStreams_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("content"); // the whole content, or what precedes the fault
    QTest::addColumn<bool>("prefix");        // whether only a prefix of content comes out
    QTest::addColumn<QByteArray>("reason");

    // Final stored block: header bits 1, 00, then LEN 5 and its complement.
    QTest::newRow("stored block") << QByteArray::fromHex("010500faff68656c6c6f")
                                  << int(ZC_STREAM_END) << QByteArray("hello") << false
                                  << QByteArray();
    QTest::newRow("stored block of no bytes")
        << QByteArray::fromHex("010000ffff") << int(ZC_STREAM_END) << QByteArray() << false
        << QByteArray();
    // Fixed block: 'A' (0x71, 8 bits) then end of block (7 zero bits).
    QTest::newRow("fixed block, one literal") << QByteArray::fromHex("730400") << int(ZC_STREAM_END)
                                              << QByteArray("A") << false << QByteArray();
    QTest::newRow("length code 285 with 16 extra bits")
        << longMatchStream() << int(ZC_STREAM_END) << longMatchContent() << false << QByteArray();
    QTest::newRow("distance codes 30 and 31") << farDistanceStream() << int(ZC_STREAM_END)
                                              << farDistanceContent() << false << QByteArray();
    QTest::newRow("more than the window holds") << manyWindowsStream() << int(ZC_STREAM_END)
                                                << manyWindowsContent() << false << QByteArray();
    QTest::newRow("one distance code of one bit") << loneDistanceStream() << int(ZC_STREAM_END)
                                                  << QByteArray("aaaa") << false << QByteArray();

    const QByteArray longMatch = longMatchStream();
    QTest::newRow("truncated in a match")
        << longMatch.left(longMatch.size() - 3) << int(ZC_BUF_ERROR) << longMatchContent() << true
        << QByteArray();
    QTest::newRow("truncated stored block")
        << QByteArray::fromHex("010500faff6865") << int(ZC_BUF_ERROR) << QByteArray("he") << false
        << QByteArray();
    QTest::newRow("no final block") << QByteArray::fromHex("000000ffff") << int(ZC_BUF_ERROR)
                                    << QByteArray() << false << QByteArray();
    QTest::newRow("empty stream") << QByteArray() << int(ZC_BUF_ERROR) << QByteArray() << false
                                  << QByteArray();

    QTest::newRow("block type 3") << QByteArray::fromHex("07000000") << int(ZC_DATA_ERROR)
                                  << QByteArray() << false << QByteArray("invalid block type");
    QTest::newRow("block type 3 after a stored block")
        << QByteArray::fromHex("0002 00fdff 6869 07") << int(ZC_DATA_ERROR) << QByteArray("hi")
        << false << QByteArray("invalid block type");
    QTest::newRow("stored LEN and NLEN disagree")
        << QByteArray::fromHex("010500fbff68656c6c6f") << int(ZC_DATA_ERROR) << QByteArray()
        << false << QByteArray("invalid stored block lengths");
    QTest::newRow("distance too far back")
        << tooFarBackStream() << int(ZC_DATA_ERROR) << QByteArray("a") << false
        << QByteArray("invalid distance too far back");
    QTest::newRow("over-subscribed code lengths")
        << oversubscribedCodeLengths() << int(ZC_DATA_ERROR) << QByteArray() << false
        << QByteArray("invalid code lengths set");
    QTest::newRow("over-subscribed literal/length code")
        << dynamicWithLiterals(literalLengths({'a', 'b', 256}, 1)) << int(ZC_DATA_ERROR)
        << QByteArray() << false << QByteArray("invalid literal/lengths set");
    QTest::newRow("incomplete literal/length code")
        << dynamicWithLiterals(literalLengths({'a', 'b', 256}, 2)) << int(ZC_DATA_ERROR)
        << QByteArray() << false << QByteArray("invalid literal/lengths set");
    QTest::newRow("no end-of-block code")
        << dynamicWithLiterals(literalLengths({'a', 'b'}, 1)) << int(ZC_DATA_ERROR) << QByteArray()
        << false << QByteArray("invalid code -- missing end-of-block");
    const QVector<int> fourLiterals = literalLengths({'a', 'b', 256, 257}, 2);
    QTest::newRow("incomplete distance code")
        << dynamicWithLiterals(fourLiterals, -1, {2}) << int(ZC_DATA_ERROR) << QByteArray() << false
        << QByteArray("invalid distances set");
    QTest::newRow("over-subscribed distance code")
        << dynamicWithLiterals(fourLiterals, -1, {1, 1, 1}) << int(ZC_DATA_ERROR) << QByteArray()
        << false << QByteArray("invalid distances set");
    QTest::newRow("287 literal/length codes")
        << dynamicWithLiterals(QVector<int>(), 30) << int(ZC_DATA_ERROR) << QByteArray() << false
        << QByteArray("too many length or distance symbols");
    // With bytes enough behind them, the fast loop meets the faults.
    QTest::newRow("distance too far back, fast")
        << tooFarBackStream() + QByteArray(40, '\0') << int(ZC_DATA_ERROR) << QByteArray("a")
        << false << QByteArray("invalid distance too far back");
    QTest::newRow("fixed code 286, fast")
        << fixedInvalidSymbol() + QByteArray(40, '\0') << int(ZC_DATA_ERROR) << QByteArray("q")
        << false << QByteArray("invalid literal/length code");
    QTest::newRow("fixed code 286") << fixedInvalidSymbol() << int(ZC_DATA_ERROR) << QByteArray("q")
                                    << false << QByteArray("invalid literal/length code");
}

// Each stream whole, a byte at a time, and a byte of room at a time: the same
// bytes and the same end every way.
void TestEngineDeflate64::handBuiltStreams() {
    QFETCH(QByteArray, stream);
    QFETCH(int, status);
    QFETCH(QByteArray, content);
    QFETCH(bool, prefix);
    QFETCH(QByteArray, reason);
    for (const auto &split : {qMakePair(int(stream.size()) + 1, 1 << 20), qMakePair(1, 1 << 20),
                              qMakePair(int(stream.size()) + 1, 1), qMakePair(1, 1)}) {
        const Decoded decoded = decode(stream, split.first, split.second);
        QCOMPARE(decoded.status, status);
        QCOMPARE(decoded.reason, reason);
        if (prefix) {
            QVERIFY(decoded.out.size() < content.size());
            QVERIFY(content.startsWith(decoded.out));
        } else {
            QCOMPARE(decoded.out.size(), content.size());
            QVERIFY(decoded.out == content);
        }
    }
}

void TestEngineDeflate64::streamEndLeavesTheBytesBehindIt_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("stored block") << QByteArray::fromHex("010500faff68656c6c6f")
                                  << QByteArray("hello");
    QTest::newRow("length code 285") << longMatchStream() << longMatchContent();
    QTest::newRow("distance codes 30 and 31") << farDistanceStream() << farDistanceContent();
    QTest::newRow("one distance code") << loneDistanceStream() << QByteArray("aaaa");
    QTest::newRow("peer's stream")
        << rawStream(fixture(QStringLiteral("deflate64-text.zip")), "text.txt") << textInput();
}

// Bytes behind the final block are not the stream's: the count taken stops
// at its last byte, whether the decoder read ahead (whole input, the fast
// loop) or not (a byte at a time), and whatever the room.
void TestEngineDeflate64::streamEndLeavesTheBytesBehindIt() {
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, content);
    const QByteArray followed = stream + QByteArray(40, char(0xAA));
    for (const auto &split : {qMakePair(int(followed.size()), 1 << 20),
                              qMakePair(int(followed.size()), 1), qMakePair(1, 1 << 20)}) {
        const Decoded decoded = decode(followed, split.first, split.second);
        QCOMPARE(decoded.status, int(ZC_STREAM_END));
        QVERIFY(decoded.out == content);
        QCOMPARE(decoded.used, quint64(stream.size()));
    }
}

void TestEngineDeflate64::handBuiltStreamsThroughTheReader_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("length code 285")
        << longMatchStream() << longMatchContent() << int(ZA_OK) << QByteArray();
    QTest::newRow("distance codes 30 and 31")
        << farDistanceStream() << farDistanceContent() << int(ZA_OK) << QByteArray();
    const QByteArray longMatch = longMatchStream();
    QTest::newRow("truncated") << longMatch.left(longMatch.size() - 3) << longMatchContent()
                               << int(ZC_BUF_ERROR) << QByteArray();
    QTest::newRow("distance too far back")
        << tooFarBackStream() << QByteArray("aaaa") << int(ZC_DATA_ERROR)
        << QByteArray("invalid distance too far back");
    QTest::newRow("block type 3") << QByteArray::fromHex("07000000") << QByteArray("x")
                                  << int(ZC_DATA_ERROR) << QByteArray("invalid block type");
}

// The reader asks for no more than the entry declares, ends at the stream's
// end, and tells a stream that stops short or goes wrong.
void TestEngineDeflate64::handBuiltStreamsThroughTheReader() {
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, content);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    Archive zip(archiveOf(stream, content));
    QVERIFY(zip.handle != nullptr);
    QCOMPARE(zr_go_to_first_entry(zip.handle), int(ZA_OK));
    QCOMPARE(zr_open_entry(zip.handle), int(ZA_OK));
    const Decoded read = readOpenEntry(zip.handle, 65536);
    QCOMPARE(read.status, status);
    QCOMPARE(read.reason, reason);
    if (status == ZA_OK) {
        QVERIFY(read.out == content);
        QCOMPARE(zr_close_entry(zip.handle), int(ZA_OK));
    } else {
        QVERIFY(content.startsWith(read.out));
        zr_close_entry(zip.handle);
    }
}

void TestEngineDeflate64::keptDecoderDecodesAsAFreshOne_data() {
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<int>("firstRoom"); // the first stream is left after this much output
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<int>("status"); // how the second stream ends
    const QByteArray far = rawStream(fixture(QStringLiteral("deflate64-far.zip")), "far.bin");
    const QByteArray text = rawStream(fixture(QStringLiteral("deflate64-text.zip")), "text.txt");
    // Left mid-stream with 40 KiB of history: a stream reaching back past its
    // own start must still fail.
    QTest::newRow("mid-stream, then a distance too far back")
        << far << 40000 << tooFarBackStream() << int(ZC_DATA_ERROR);
    QTest::newRow("mid-stream, then a peer's stream") << far << 40000 << text << int(ZC_STREAM_END);
    QTest::newRow("mid-match, then a long match")
        << longMatchStream() << 30000 << longMatchStream() << int(ZC_STREAM_END);
    QTest::newRow("ended, then a stored block")
        << text << (1 << 20) << QByteArray::fromHex("010500faff68656c6c6f") << int(ZC_STREAM_END);
    QTest::newRow("failed, then a peer's stream")
        << QByteArray::fromHex("07") << 100 << text << int(ZC_STREAM_END);
    QTest::newRow("truncated, then a fixed block")
        << farDistanceStream().left(70000) << (1 << 20) << QByteArray::fromHex("730400")
        << int(ZC_STREAM_END);
}

void TestEngineDeflate64::keptDecoderDecodesAsAFreshOne() {
    QFETCH(QByteArray, first);
    QFETCH(int, firstRoom);
    QFETCH(QByteArray, second);
    QFETCH(int, status);
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    const Decoded fresh = decode(second, 4096, 1 << 20);
    QCOMPARE(fresh.status, status);

    zc_codec *codec = startDecoder();
    QVERIFY(codec != nullptr);
    zc_buffers buffers;
    QByteArray room(firstRoom, '\0');
    buffers.next_in = reinterpret_cast<const unsigned char *>(first.constData());
    buffers.avail_in = quint32(first.size());
    buffers.next_out = reinterpret_cast<unsigned char *>(room.data());
    buffers.avail_out = quint32(room.size());
    zc_decode(codec, &buffers);
    zc_codec *kept = startDecoder(codec);
    QCOMPARE(kept, codec); // reset in place, not started anew
    const Decoded again = decodeWith(kept, second, 4096, 1 << 20);
    zc_end(kept);

    QCOMPARE(again.status, fresh.status);
    QCOMPARE(again.reason, fresh.reason);
    QVERIFY(again.out == fresh.out);
}

QTEST_GUILESS_MAIN(TestEngineDeflate64)
#include "tst_engine_deflate64.moc"
