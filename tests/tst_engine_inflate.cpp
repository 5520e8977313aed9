// Deflate's decoders: zlib's and ISA-L's streaming ones in windows of any
// size and libdeflate's whole-buffer one give the same bytes for valid
// streams and zlib's verdicts for damaged ones, each ending where the stream
// does; and the reader inflates small entries whole and large ones streaming,
// from peers' archives, encrypted or not, refusing damage as it always has.
// Layer: engine

#include <QBuffer>
#include <QDir>
#include <QMap>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <functional>

#include <plovit/engine/zip_codec.h>
#include <plovit/engine/zip_reader.h>

#include "deflatebits.h"
#include "peers.h"
#include "testsupport.h"
#include "zipbuilder.h"

namespace {

// ---- streams built bit by bit -------------------------------------------------

using PlovitTest::BitWriter;
using PlovitTest::canonicalCodes;

// One final dynamic block whose literal/length and distance codes have the
// lengths given (symbol -> length; the others 0), holding the literal
// symbols of body. The code-length code gives every length 0-15 four bits,
// so each length is written as itself.
QByteArray dynamicBlock(const QMap<int, int> &literals, const QMap<int, int> &distances,
                        const QVector<int> &body) {
    const int literalCount = qMax(257, literals.isEmpty() ? 0 : literals.lastKey() + 1);
    const int distanceCount = qMax(1, distances.isEmpty() ? 0 : distances.lastKey() + 1);
    QVector<int> literalLengths(literalCount, 0);
    QVector<int> distanceLengths(distanceCount, 0);
    for (auto it = literals.begin(); it != literals.end(); ++it)
        literalLengths[it.key()] = it.value();
    for (auto it = distances.begin(); it != distances.end(); ++it)
        distanceLengths[it.key()] = it.value();
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    BitWriter writer;
    writer.bits(1, 1);
    writer.bits(2, 2);
    writer.bits(quint32(literalCount - 257), 5);
    writer.bits(quint32(distanceCount - 1), 5);
    writer.bits(15, 4);
    for (int symbol : order)
        writer.bits(symbol >= 16 ? 0 : 4, 3);
    for (int length : literalLengths + distanceLengths)
        writer.code(quint32(length), 4);
    const QVector<QPair<quint32, int>> codes = canonicalCodes(literalLengths);
    for (int symbol : body)
        writer.code(codes.value(symbol).first, codes.value(symbol).second);
    return writer.bytes();
}

QMap<int, int> lengths(std::initializer_list<std::pair<int, int>> pairs) {
    return QMap<int, int>(pairs);
}

// ---- decoding -----------------------------------------------------------------

enum { kRanOut = 100 }; // no progress once every byte was given: the data ends early

struct Verdict {
    int status = 0;
    QByteArray out;
    quint64 used = 0; // input taken, where the stream ended
};

// Feeds the stream through the inflater in windows of window bytes in and
// out, as the reader's loads and a caller's reads cut it.
Verdict streamThrough(zc_codec **codec, int inflater, const QByteArray &stream, int window) {
    Verdict verdict;
    zc_decode_params params = {};
    verdict.status = zc_inflater_start(codec, inflater, &params);
    if (verdict.status != ZC_OK)
        return verdict;
    const auto *bytes = reinterpret_cast<const unsigned char *>(stream.constData());
    zc_buffers buffers = {bytes, 0, nullptr, 0};
    int given = 0;
    QByteArray room(window, '\0');
    for (;;) {
        if (buffers.avail_in == 0 && given < stream.size()) {
            const int count = qMin(window, int(stream.size()) - given);
            buffers.next_in = bytes + given;
            buffers.avail_in = uint32_t(count);
            given += count;
        }
        buffers.next_out = reinterpret_cast<unsigned char *>(room.data());
        buffers.avail_out = uint32_t(window);
        const uint32_t inBefore = buffers.avail_in;
        const int status = zc_decode(*codec, &buffers);
        const int produced = window - int(buffers.avail_out);
        verdict.out.append(room.constData(), produced);
        if (status != ZC_OK) {
            verdict.status = status;
            break;
        }
        if (produced == 0 && inBefore == buffers.avail_in) {
            // Stuck with input and room left would be a codec fault.
            verdict.status = buffers.avail_in == 0 && given == stream.size() ? int(kRanOut) : -999;
            break;
        }
    }
    verdict.used = zc_total_in(*codec);
    return verdict;
}

Verdict streamThrough(int inflater, const QByteArray &stream, int window) {
    zc_codec *codec = nullptr;
    const Verdict verdict = streamThrough(&codec, inflater, stream, window);
    zc_end(codec);
    return verdict;
}

Verdict wholeThrough(const QByteArray &stream, int room) {
    Verdict verdict;
    QByteArray out(qMax(room, 1), '\0');
    size_t consumed = 0;
    size_t produced = 0;
    verdict.status = zc_decode_whole(
        ZC_METHOD_DEFLATED, reinterpret_cast<const unsigned char *>(stream.constData()),
        size_t(stream.size()), reinterpret_cast<unsigned char *>(out.data()), size_t(room),
        &consumed, &produced);
    if (verdict.status == ZC_STREAM_END) {
        verdict.out = out.left(int(produced));
        verdict.used = consumed;
    }
    return verdict;
}

struct Decoder {
    QString name;
    int inflater; // -1: libdeflate whole
    int window;
};

// Every decoder this build has, each streaming one in three window sizes.
QList<Decoder> decodersOfThisBuild() {
    QList<Decoder> decoders;
    const QList<QPair<int, QString>> inflaters{{ZC_INFLATER_ZLIB, QStringLiteral("zlib")},
                                               {ZC_INFLATER_ISAL, QStringLiteral("isal")}};
    for (const auto &inflater : inflaters) {
        if (!zc_inflater_supported(inflater.first))
            continue;
        for (int window : {1, 7, 65536})
            decoders.append({inflater.second + QStringLiteral("/") + QString::number(window),
                             inflater.first, window});
    }
    if (zc_can_decode_whole(ZC_METHOD_DEFLATED))
        decoders.append({QStringLiteral("libdeflate whole"), -1, 0});
    return decoders;
}

Verdict decodeWith(const Decoder &decoder, const QByteArray &stream, int outputSize) {
    if (decoder.inflater < 0)
        return wholeThrough(stream, outputSize);
    return streamThrough(decoder.inflater, stream, decoder.window);
}

// A mix that gives stored, fixed and dynamic blocks.
QByteArray mixedInput(int size) {
    QByteArray data;
    int seed = 1;
    while (data.size() < size) {
        data += PlovitTest::textBytes(9000, quint32(seed));
        data += PlovitTest::randomBytes(3000, quint32(seed));
        data += QByteArray(2000, char('a' + seed % 26));
        ++seed;
    }
    return data.left(size);
}

// ---- the reader ---------------------------------------------------------------

// A buffer that notes the largest read asked of it: the whole path loads an
// entry's compressed bytes in one read, the streaming one in blocks.
class CountingBuffer : public QBuffer {
public:
    qint64 largestRead = 0;

protected:
    qint64 readData(char *data, qint64 size) override {
        largestRead = qMax(largestRead, size);
        return QBuffer::readData(data, size);
    }
};

enum ReadMode { ReadExact, ReadMore, ReadPieces };

struct EntryRead {
    QByteArray data;
    int status = ZA_OK; // the negative status that ended the reading, if any
    int closed = ZA_OK;
    qint64 told = -1;
    int eof = -1;
    zr_entry_info info = {};
};

// Opens the current entry and reads it: in one read of exactly its size, in
// one larger read, or in pieces of 5000 bytes.
EntryRead readCurrent(zr_handle *handle, ReadMode mode, const char *password = nullptr) {
    EntryRead result;
    zr_get_entry_info(handle, &result.info, nullptr, 0, nullptr, 0, nullptr, 0);
    const int opened = zr_open_entry(handle, password);
    if (opened != ZA_OK) {
        result.status = opened;
        return result;
    }
    const qint64 size = qint64(result.info.uncompressed_size64);
    const int length = mode == ReadPieces ? 5000 : int(size) + (mode == ReadMore ? 1000 : 0);
    QByteArray buffer(qMax(length, 1), '\0');
    for (int reads = 0;; ++reads) {
        const int got = zr_read_entry(handle, buffer.data(), uint32_t(qMax(length, 1)));
        if (got < 0) {
            result.status = got;
            break;
        }
        if (got == 0)
            break;
        result.data.append(buffer.constData(), got);
        if (result.data.size() > size + 64 * 1024 || reads > 100000) {
            result.status = INT_MIN;
            break;
        }
    }
    result.told = zr_entry_tell64(handle);
    result.eof = zr_entry_eof(handle);
    result.closed = zr_close_entry(handle);
    return result;
}

bool goTo(zr_handle *handle, const QByteArray &name) {
    return zr_locate_entry(handle, name.constData(), 1) == ZA_OK;
}

QList<QPair<QString, QByteArray>> peerTree() {
    return {
        {QStringLiteral("tiny.txt"), QByteArray("tiny\n")},
        {QStringLiteral("text.txt"), PlovitTest::textBytes(70000, 11)},
        // Mostly incompressible: its compressed bytes pass the reader's block.
        {QStringLiteral("noise.bin"), PlovitTest::randomBytes(150000, 12) + mixedInput(30000)},
        {QStringLiteral("mixed.bin"), mixedInput(900000)},
        // Past the whole path's bound: streamed.
        {QStringLiteral("large.txt"), PlovitTest::textBytes(9 * 1024 * 1024, 13)},
    };
}

const char pythonDeflateScript[] = R"PY(
import os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
    for name in sorted(os.listdir(root)):
        z.write(os.path.join(root, name), name)
)PY";

bool makePeerArchive(const QString &peer, const QString &tree, const QString &archive,
                     const QByteArray &password = QByteArray()) {
    if (peer == QLatin1String("zip")) {
        QStringList args{QStringLiteral("-r"), QStringLiteral("-q")};
        if (!password.isEmpty())
            args << QStringLiteral("-P") << QString::fromLatin1(password);
        return Peers::zip(tree, args + QStringList{archive, QStringLiteral(".")}).ok();
    }
    if (peer == QLatin1String("python"))
        return Peers::python(QString::fromLatin1(pythonDeflateScript), {tree, archive}).ok();
    QStringList args{QStringLiteral("a"), QStringLiteral("-tzip"), QStringLiteral("-mm=Deflate")};
    if (!password.isEmpty())
        args << QStringLiteral("-mem=AES256")
             << QStringLiteral("-p") + QString::fromLatin1(password);
    return Peers::run(QStringLiteral("7zz"), args + QStringList{archive, QStringLiteral(".")}, tree)
        .ok();
}

} // namespace

class TestEngineInflate : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void fixedStreams_data();
    void fixedStreams();
    void streamEndIsExact_data();
    void streamEndIsExact();
    void keptInflaterActsFresh_data();
    void keptInflaterActsFresh();
    void wholeNeedsRoomAndMethod();
    void peerArchivesRead_data();
    void peerArchivesRead();
    void encryptedSmallEntries_data();
    void encryptedSmallEntries();
    void smallEntryLoadsInOneRead();
    void damagedSmallEntries_data();
    void damagedSmallEntries();
    void lenientStreamsGetZlibsVerdict_data();
    void lenientStreamsGetZlibsVerdict();
};

// Each stream through each decoder: a valid one gives its fixed bytes and ends
// where the stream does; a damaged one gives zlib's verdict. Cut-short data
// is no progress for a streaming decoder (more input may come), and invalid
// for the whole-buffer one, which has had all there is.
void TestEngineInflate::fixedStreams_data() {
    QTest::addColumn<QString>("decoder");
    QTest::addColumn<int>("inflater");
    QTest::addColumn<int>("window");
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("expected"); // ZC_STREAM_END, ZC_DATA_ERROR or kRanOut
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<int>("used");

    const int end = ZC_STREAM_END;
    const int bad = ZC_DATA_ERROR;
    const QByteArray hello = QByteArray::fromHex("cb48cdc9c90700");
    const QByteArray storedHello = QByteArray::fromHex("010500faff68656c6c6f");
    const QByteArray storedAbc = QByteArray::fromHex("000300fcff616263");
    const QByteArray dynamicText = QByteArray::fromHex(
        "b5cbc91180201044d1543a0fa301655360d811a377ca1c3c76fdd7cd2ae4eef60bb2d08cd074e3ec2155d050"
        "058db317cfc24166fbd63f3809766141329aae59683714a7474578973b15fe9afa02");
    const QByteArray fox = "the quick brown fox jumps over the lazy dog; ";
    // The faster decoders take a few streams zlib refuses; the reader then
    // asks zlib (see TestEngineInflate::lenientStreamsGetZlibsVerdict).
    enum { kIsalTakes = 1, kLibdeflateTakes = 2 };
    struct Case {
        const char *name;
        QByteArray stream;
        int expected;
        QByteArray out;
        int used;
        int lenient = 0;
    };
    const QList<Case> cases{
        {"stored", storedHello, end, "hello", 10},
        {"fixed", hello, end, "hello", 7},
        {"empty fixed block", QByteArray::fromHex("0300"), end, "", 2},
        {"dynamic", dynamicText, end, fox + fox + fox + "pack my box with five dozen liquor jugs",
         int(dynamicText.size())},
        {"stored then fixed", storedAbc + hello, end, "abchello", 15},
        {"match of length 3 at distance 1", QByteArray::fromHex("4b040200"), end, "aaaa", 4},
        {"trailing bytes after the end", hello + "trailing", end, "hello", 7},
        {"dynamic, one distance code of one bit",
         dynamicBlock(lengths({{97, 1}, {256, 1}}), lengths({{0, 1}}), {97, 97, 256}), end, "aa",
         -1},
        {"dynamic, no distance codes", dynamicBlock(lengths({{97, 1}, {256, 1}}), {}, {97, 256}),
         end, "a", -1},
        {"truncated", hello.left(3), kRanOut, "", 0},
        {"no final block", storedAbc, kRanOut, "", 0},
        {"bad block type", QByteArray::fromHex("07"), bad, "", 0},
        {"stored lengths that disagree", QByteArray::fromHex("010500000068656c6c6f"), bad, "", 0},
        {"distance too far back", QByteArray::fromHex("4b044200"), bad, "", 0},
        // Found by the differential fuzz target: ISA-L's input count ran past the input.
        {"distance too far back behind a block",
         QByteArray::fromHex("cb48cd074b3020500864"
                             "65f363726970746f72"),
         bad, "", 0},
        {"distance code 30", QByteArray::fromHex("4b043e00"), bad, "", 0},
        {"length code 286", QByteArray::fromHex("4b1c0300"), bad, "", 0, kLibdeflateTakes},
        {"over-subscribed code-length code", QByteArray::fromHex("05e093244992244992000000"), bad,
         "", 0},
        {"over-subscribed literal code",
         dynamicBlock(lengths({{97, 1}, {98, 1}, {256, 1}}), lengths({{0, 1}}), {97, 256}), bad, "",
         0},
        {"incomplete literal code",
         dynamicBlock(lengths({{97, 1}, {256, 2}}), lengths({{0, 1}}), {97, 256}), bad, "", 0,
         kIsalTakes},
        {"no end-of-block code",
         dynamicBlock(lengths({{97, 1}, {98, 1}}), lengths({{0, 1}}), {97, 98}), bad, "", 0},
        {"incomplete distance code",
         dynamicBlock(lengths({{97, 1}, {256, 1}}), lengths({{0, 2}, {1, 2}, {2, 2}}), {97, 256}),
         bad, "", 0, kIsalTakes},
        {"288 literal/length code lengths",
         dynamicBlock(lengths({{97, 1}, {256, 1}, {287, 0}}), lengths({{0, 1}}), {97, 256}), bad,
         "", 0, kLibdeflateTakes},
        {"32 distance code lengths",
         dynamicBlock(lengths({{97, 1}, {256, 1}}), lengths({{0, 1}, {31, 0}}), {97, 256}), bad, "",
         0, kLibdeflateTakes},
        // Found by the differential fuzz target.
        {"code-length repeat past the table",
         QByteArray::fromHex(
             "edc13101000000c2a0dea65f094fdea65f094f6098609898ff98ff9c00ffff00ff5d"),
         bad, "", 0, kLibdeflateTakes},
        {"over-subscribed distance code",
         dynamicBlock(lengths({{97, 1}, {256, 1}}), lengths({{0, 1}, {1, 1}, {2, 1}}), {97, 256}),
         bad, "", 0},
    };
    for (const Decoder &decoder : decodersOfThisBuild()) {
        for (const Case &c : cases) {
            int used = c.used < 0 ? int(c.stream.size()) : c.used;
            // All the whole-buffer decoder has is all there is.
            int expected = decoder.inflater < 0 && c.expected == kRanOut ? bad : c.expected;
            const int takes = decoder.inflater < 0                   ? int(kLibdeflateTakes)
                              : decoder.inflater == ZC_INFLATER_ISAL ? int(kIsalTakes)
                                                                     : 0;
            if (c.lenient & takes) {
                expected = ZC_STREAM_END;
                used = -1; // its bytes are its own
            }
            QTest::newRow(qPrintable(decoder.name + QStringLiteral(": ") + QLatin1String(c.name)))
                << decoder.name << decoder.inflater << decoder.window << c.stream << expected
                << c.out << used;
        }
    }
}

void TestEngineInflate::fixedStreams() {
    QFETCH(QString, decoder);
    QFETCH(int, inflater);
    QFETCH(int, window);
    QFETCH(QByteArray, stream);
    QFETCH(int, expected);
    QFETCH(QByteArray, out);
    QFETCH(int, used);
    // Room for the bytes of a valid stream, and for more where it is not.
    const int room = expected == ZC_STREAM_END && used >= 0 ? int(out.size()) : 1024;
    const Verdict verdict = decodeWith({decoder, inflater, window}, stream, room);
    QCOMPARE(verdict.status, expected);
    QVERIFY(verdict.used <= quint64(stream.size()));
    if (expected == ZC_STREAM_END && used >= 0) {
        QCOMPARE(verdict.out, out);
        QCOMPARE(int(verdict.used), used);
    }
}

// However the input is cut, a streaming decoder's count of input ends where
// the stream does, so the bytes behind it (a data descriptor, the next
// record) are left; and libdeflate tells the same end.
void TestEngineInflate::streamEndIsExact_data() {
    QTest::addColumn<QString>("decoder");
    QTest::addColumn<int>("inflater");
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("level");
    for (const Decoder &decoder : decodersOfThisBuild()) {
        for (int level : {0, 1, 6, 9}) {
            QTest::newRow(
                qPrintable(decoder.name + QStringLiteral(", level ") + QString::number(level)))
                << decoder.name << decoder.inflater << decoder.window << level;
        }
    }
    // The reader's own block size and an odd one.
    for (int window : {16384, 4093}) {
        if (zc_inflater_supported(ZC_INFLATER_ISAL))
            QTest::newRow(qPrintable(QStringLiteral("isal/%1, level 6").arg(window)))
                << QStringLiteral("isal") << int(ZC_INFLATER_ISAL) << window << 6;
    }
}

void TestEngineInflate::streamEndIsExact() {
    QFETCH(QString, decoder);
    QFETCH(int, inflater);
    QFETCH(int, window);
    QFETCH(int, level);
    // Small enough that the one-byte windows stay quick.
    const QByteArray input = mixedInput(inflater >= 0 && window == 1 ? 40000 : 300000);
    const QByteArray stream = zbDeflate(input, level);
    const QByteArray trailer = QByteArray::fromHex("504b0708") + QByteArray(12, '\x5a');
    const Verdict verdict = decodeWith({decoder, inflater, window}, stream + trailer, input.size());
    QCOMPARE(verdict.status, int(ZC_STREAM_END));
    QVERIFY(verdict.out == input);
    QCOMPARE(verdict.used, quint64(stream.size()));
}

// A kept inflater, started again halfway through a stream or after a
// failure, decodes the next stream as a fresh one.
void TestEngineInflate::keptInflaterActsFresh_data() {
    QTest::addColumn<int>("inflater");
    QTest::newRow("zlib") << int(ZC_INFLATER_ZLIB);
    if (zc_inflater_supported(ZC_INFLATER_ISAL))
        QTest::newRow("isal") << int(ZC_INFLATER_ISAL);
}

void TestEngineInflate::keptInflaterActsFresh() {
    QFETCH(int, inflater);
    const QByteArray first = mixedInput(200000);
    const QByteArray second = PlovitTest::textBytes(60000, 3);
    const QByteArray firstStream = zbDeflate(first, 1);
    const QByteArray secondStream = zbDeflate(second, 9);
    zc_codec *codec = nullptr;
    zc_decode_params params = {};
    QCOMPARE(zc_inflater_start(&codec, inflater, &params), int(ZC_OK));
    QByteArray room(1000, '\0');
    zc_buffers buffers = {reinterpret_cast<const unsigned char *>(firstStream.constData()),
                          uint32_t(firstStream.size() / 2),
                          reinterpret_cast<unsigned char *>(room.data()), 1000};
    QCOMPARE(zc_decode(codec, &buffers), int(ZC_OK));
    Verdict next = streamThrough(&codec, inflater, secondStream, 4096);
    QCOMPARE(next.status, int(ZC_STREAM_END));
    QVERIFY(next.out == second);
    QCOMPARE(zc_total_out(codec), quint64(second.size()));
    const Verdict failed = streamThrough(&codec, inflater, QByteArray::fromHex("4b044200"), 4096);
    QCOMPARE(failed.status, int(ZC_DATA_ERROR));
    QCOMPARE(QByteArray(zc_reason(codec)), QByteArray("invalid distance too far back"));
    // The failure sticks until the next start.
    buffers = {reinterpret_cast<const unsigned char *>(secondStream.constData()),
               uint32_t(secondStream.size()), reinterpret_cast<unsigned char *>(room.data()), 1000};
    QCOMPARE(zc_decode(codec, &buffers), int(ZC_DATA_ERROR));
    next = streamThrough(&codec, inflater, firstStream, 4096);
    QCOMPARE(next.status, int(ZC_STREAM_END));
    QVERIFY(next.out == first);
    QCOMPARE(QByteArray(zc_reason(codec)), QByteArray());
    zc_end(codec);
}

// The whole-buffer decoder wants room for all the output, and serves deflate
// alone, where the build has it.
void TestEngineInflate::wholeNeedsRoomAndMethod() {
    const QByteArray input = mixedInput(50000);
    const QByteArray stream = zbDeflate(input, 6);
    const auto *in = reinterpret_cast<const unsigned char *>(stream.constData());
    QByteArray out(input.size() + 10, '\0');
    auto *room = reinterpret_cast<unsigned char *>(out.data());
    size_t produced = 0;
    QCOMPARE(zc_can_decode_whole(ZC_METHOD_STORED), 0);
    QCOMPARE(zc_decode_whole(ZC_METHOD_STORED, in, size_t(stream.size()), room, size_t(out.size()),
                             nullptr, &produced),
             int(ZC_UNSUPPORTED));
    if (!PlovitTest::kHaveLibdeflate) {
        QCOMPARE(zc_can_decode_whole(ZC_METHOD_DEFLATED), 0);
        QCOMPARE(zc_decode_whole(ZC_METHOD_DEFLATED, in, size_t(stream.size()), room,
                                 size_t(out.size()), nullptr, &produced),
                 int(ZC_UNSUPPORTED));
        return;
    }
    QCOMPARE(zc_can_decode_whole(ZC_METHOD_DEFLATED), 1);
    QCOMPARE(zc_decode_whole(ZC_METHOD_DEFLATED, in, size_t(stream.size()), room,
                             size_t(input.size() - 1), nullptr, &produced),
             int(ZC_BUF_ERROR));
    // More room than needed: the stream's own size comes out.
    QCOMPARE(zc_decode_whole(ZC_METHOD_DEFLATED, in, size_t(stream.size()), room,
                             size_t(out.size()), nullptr, &produced),
             int(ZC_STREAM_END));
    QCOMPARE(produced, size_t(input.size()));
    QVERIFY(out.left(input.size()) == input);
}

// Peers' archives byte for byte, however a caller reads: one read of the
// whole entry (small ones inflate whole), a larger one, or pieces.
void TestEngineInflate::peerArchivesRead_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("mode");
    const QList<QPair<QString, int>> modes{{QStringLiteral("exact read"), ReadExact},
                                           {QStringLiteral("larger read"), ReadMore},
                                           {QStringLiteral("pieces"), ReadPieces}};
    for (const QString &peer :
         {QStringLiteral("zip"), QStringLiteral("python"), QStringLiteral("7zz")}) {
        for (const auto &mode : modes)
            QTest::newRow(qPrintable(peer + QStringLiteral(", ") + mode.first))
                << peer << mode.second;
    }
}

void TestEngineInflate::peerArchivesRead() {
    QFETCH(QString, peer);
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const auto files = peerTree();
    QVERIFY(Peers::makeTree(tree, files));
    const QString archive = dir.filePath(QStringLiteral("peer.zip"));
    QVERIFY(makePeerArchive(peer, tree, archive));
    QBuffer device;
    device.setData(PlovitTest::readFile(archive));
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    for (const auto &file : files) {
        QVERIFY2(goTo(handle, file.first.toUtf8()), qPrintable(file.first));
        const EntryRead read = readCurrent(handle, ReadMode(mode));
        // Info-ZIP stores what deflate cannot shrink.
        if (file.second.size() > 100)
            QCOMPARE(read.info.method, 8u);
        QCOMPARE(read.status, int(ZA_OK));
        QVERIFY2(read.data == file.second, qPrintable(file.first));
        QCOMPARE(read.told, qint64(file.second.size()));
        QCOMPARE(read.eof, 1);
        QCOMPARE(read.closed, int(ZA_OK));
    }
    zr_close(handle);
}

// Small encrypted entries through the whole path: traditional (Info-ZIP) and
// AES (7-Zip), whose authentication code covers every byte loaded.
void TestEngineInflate::encryptedSmallEntries_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("mode");
    QTest::newRow("zip -P, exact read") << "zip" << int(ReadExact);
    QTest::newRow("zip -P, pieces") << "zip" << int(ReadPieces);
    QTest::newRow("7zz AES-256, exact read") << "7zz" << int(ReadExact);
    QTest::newRow("7zz AES-256, pieces") << "7zz" << int(ReadPieces);
}

void TestEngineInflate::encryptedSmallEntries() {
    QFETCH(QString, peer);
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QList<QPair<QString, QByteArray>> files{
        {QStringLiteral("text.txt"), PlovitTest::textBytes(70000, 21)},
        {QStringLiteral("noise.bin"), PlovitTest::randomBytes(60000, 22)},
    };
    QVERIFY(Peers::makeTree(tree, files));
    const QString archive = dir.filePath(QStringLiteral("secret.zip"));
    QVERIFY(makePeerArchive(peer, tree, archive, "s3cret"));
    QBuffer device;
    device.setData(PlovitTest::readFile(archive));
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    for (const auto &file : files) {
        QVERIFY(goTo(handle, file.first.toUtf8()));
        const EntryRead read = readCurrent(handle, ReadMode(mode), "s3cret");
        QCOMPARE(read.status, int(ZA_OK));
        QVERIFY2(read.data == file.second, qPrintable(file.first));
        QCOMPARE(read.closed, int(ZA_OK));
    }
    zr_close(handle);
}

// A read of a whole small entry loads its compressed bytes in one read of
// the device; reads in pieces load them block by block, as before.
void TestEngineInflate::smallEntryLoadsInOneRead() {
    const QByteArray content = PlovitTest::randomBytes(120000, 7);
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("noise.bin", content, 8);
    QVERIFY(entry.data.size() > 100000);
    for (ReadMode mode : {ReadExact, ReadPieces}) {
        CountingBuffer device;
        device.setData(builder.build());
        zr_handle *handle = zr_open(&device, nullptr);
        QVERIFY(handle != nullptr);
        QVERIFY(goTo(handle, "noise.bin"));
        device.largestRead = 0;
        const EntryRead read = readCurrent(handle, mode);
        QVERIFY(read.data == content);
        QCOMPARE(read.closed, int(ZA_OK));
        if (mode == ReadExact && PlovitTest::kHaveLibdeflate)
            QVERIFY2(device.largestRead >= entry.data.size(),
                     qPrintable(QString::number(device.largestRead)));
        else
            QVERIFY2(device.largestRead <= ZR_BUFFER_SIZE,
                     qPrintable(QString::number(device.largestRead)));
        zr_close(handle);
    }
}

// Damaged small entries read whole give what streaming gives, and have
// always given: the same status from the read, the same bytes, the same
// verdict at the close.
void TestEngineInflate::damagedSmallEntries_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("readStatus"); // what ends the reading
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("closeStatus");
    const QByteArray content = PlovitTest::textBytes(30000, 41);
    const QByteArray stream = zbDeflate(content, 6);
    auto build = [&](const std::function<void(ZipBuilder::Entry &)> &spoil) {
        ZipBuilder builder;
        ZipBuilder::Entry &entry = builder.addEntry("e.txt", content, 8);
        spoil(entry);
        entry.local.compressedSize = entry.central.compressedSize = quint32(entry.data.size());
        return builder.build();
    };
    auto sizes = [](ZipBuilder::Entry &entry, int size) {
        entry.local.uncompressedSize = entry.central.uncompressedSize = quint32(size);
    };
    const QByteArray badType = build([](ZipBuilder::Entry &e) { e.data[0] = char(0x07); });
    const QByteArray cut =
        build([&](ZipBuilder::Entry &e) { e.data = stream.left(stream.size() / 2); });
    const QByteArray trailing = build([&](ZipBuilder::Entry &e) { e.data = stream + "junk"; });
    const QByteArray shorter = build([&](ZipBuilder::Entry &e) { sizes(e, content.size() - 10); });
    const QByteArray longer = build([&](ZipBuilder::Entry &e) { sizes(e, content.size() + 10); });
    ZipBuilder corrupt;
    corrupt.addCorruptEntry("e.txt", content);
    const QByteArray badCrc = corrupt.build();
    for (ReadMode mode : {ReadExact, ReadMore, ReadPieces}) {
        const QString how = mode == ReadExact  ? QStringLiteral("exact read")
                            : mode == ReadMore ? QStringLiteral("larger read")
                                               : QStringLiteral("pieces");
        auto row = [&](const char *name) {
            return &QTest::newRow(qPrintable(QLatin1String(name) + QStringLiteral(", ") + how));
        };
        *row("bad block type") << badType << int(mode) << int(ZC_DATA_ERROR) << QByteArray()
                               << int(ZA_OK);
        // The streamed pieces before the cut are delivered; the whole read has none.
        *row("cut short") << cut << int(mode) << int(ZC_BUF_ERROR)
                          << (mode == ReadPieces ? QByteArray("pieces") : QByteArray())
                          << int(ZA_CRC_ERROR);
        *row("bytes behind the stream")
            << trailing << int(mode) << int(ZA_OK) << content << int(ZA_OK);
        *row("declared size too small") << shorter << int(mode) << int(ZA_OK)
                                        << content.left(content.size() - 10) << int(ZA_CRC_ERROR);
        *row("declared size too large")
            << longer << int(mode) << int(ZA_OK) << content << int(ZA_CRC_ERROR);
        *row("CRC mismatch") << badCrc << int(mode) << int(ZA_OK) << content << int(ZA_CRC_ERROR);
    }
}

void TestEngineInflate::damagedSmallEntries() {
    QFETCH(QByteArray, archive);
    QFETCH(int, mode);
    QFETCH(int, readStatus);
    QFETCH(QByteArray, data);
    QFETCH(int, closeStatus);
    QBuffer device;
    device.setData(archive);
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QVERIFY(goTo(handle, "e.txt"));
    const EntryRead read = readCurrent(handle, ReadMode(mode));
    QCOMPARE(read.status, readStatus);
    if (data == "pieces")
        QVERIFY(!read.data.isEmpty());
    else
        QVERIFY(read.data == data);
    QCOMPARE(read.closed, closeStatus);
    zr_close(handle);
}

// Streams that libdeflate or ISA-L take and zlib refuses, as a small entry
// read whole whose bytes do not match its CRC (damage, not a crafted
// stream): the read fails as zlib fails it, as it always did.
void TestEngineInflate::lenientStreamsGetZlibsVerdict_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::newRow("length code 286") << QByteArray::fromHex("4b1c0300");
    QTest::newRow("incomplete literal code")
        << dynamicBlock(lengths({{97, 1}, {256, 2}}), lengths({{0, 1}}), {97, 256});
    QTest::newRow("incomplete distance code")
        << dynamicBlock(lengths({{97, 1}, {256, 1}}), lengths({{0, 2}, {1, 2}, {2, 2}}), {97, 256});
    QTest::newRow("288 literal/length code lengths")
        << dynamicBlock(lengths({{97, 1}, {256, 1}, {287, 0}}), lengths({{0, 1}}), {97, 256});
    QTest::newRow("code-length repeat past the table") << QByteArray::fromHex(
        "edc13101000000c2a0dea65f094fdea65f094f6098609898ff98ff9c00ffff00ff5d");
    QTest::newRow("32 distance code lengths")
        << dynamicBlock(lengths({{97, 1}, {256, 1}}), lengths({{0, 1}, {31, 0}}), {97, 256});
}

void TestEngineInflate::lenientStreamsGetZlibsVerdict() {
    QFETCH(QByteArray, stream);
    ZipBuilder builder;
    ZipBuilder::Entry &entry = builder.addEntry("e.txt", "b", 8);
    entry.data = stream;
    entry.local.compressedSize = entry.central.compressedSize = quint32(stream.size());
    QBuffer device;
    device.setData(builder.build());
    zr_handle *handle = zr_open(&device, nullptr);
    QVERIFY(handle != nullptr);
    QVERIFY(goTo(handle, "e.txt"));
    const EntryRead read = readCurrent(handle, ReadExact);
    QCOMPARE(read.status, int(ZC_DATA_ERROR));
    QVERIFY(QByteArray(zr_failure_reason(handle)).startsWith("invalid") ||
            QByteArray(zr_failure_reason(handle)).startsWith("too many"));
    zr_close(handle);
}

QTEST_MAIN(TestEngineInflate)
#include "tst_engine_inflate.moc"
