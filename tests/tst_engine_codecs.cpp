// The bzip2, LZMA, xz and zstd codecs through the codec interface: round
// trips in odd pieces, the bzip2, xz, zstd and 7-Zip tools decoding what we
// write and writing what we decode, and hostile streams against the caps.
// Layer: engine

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <plovit/engine/zip_codec.h>

#include "peers.h"
#include "testsupport.h"

namespace {

// decodeWith puts these into the same status field as the codec's own ZC_ results, so their values
// must stay clear of those codes. They describe how the feeding loop ended, and zc_decode itself
// does not return them.
enum {
    kRanOut = 100, // no progress once every byte was given: the data ends early
    kFilled = 101, // the output reached its cap (the entry's declared size)
    kStuck = 102,  // no progress with input and room left: a codec fault
};

// Bit 1 of a ZIP entry's flags, which for LZMA data says that an end marker closes the stream. The
// same bit is passed to the decoder as a flag, expected from zc_encoder_flags, and masked out of
// the flags 7-Zip writes.
const int kEndMarker = 0x0002;

// Whether this build has the library of method's codec: a method missing
// from the build is skipped, one that the build has must work.
bool builtHere(uint32_t method) {
    // LZMA and xz share one library, and so do both zstd method numbers, so each pair is present
    // or missing together. A number not named here counts as built, which makes the tests run it
    // rather than skip it.
    switch (method) {
    case ZC_METHOD_BZIP2:
        return PlovitTest::kHaveBzip2;
    case ZC_METHOD_LZMA:
    case ZC_METHOD_XZ:
        return PlovitTest::kHaveLzma;
    case ZC_METHOD_ZSTD:
    case ZC_METHOD_ZSTD_EARLY:
        return PlovitTest::kHaveZstd;
    default:
        return true;
    }
}

// A macro because QSKIP leaves the function it is written in: inside a helper function it would
// end only the helper and the test would run on. The do/while makes it one statement that takes a
// semicolon.
#define SKIP_UNLESS_BUILT(method)                                                                  \
    do {                                                                                           \
        if (!builtHere(uint32_t(method)))                                                          \
            QSKIP("this build lacks the method's library");                                        \
    } while (false)

// What one decoding run gave. The status is a ZC_ code or one of the loop's own values above, and
// out holds whatever came out even when the run failed. The QByteArrays are copies, so they
// outlive the codec.
struct Decoded {
    int status = 0;
    QByteArray out;
    QByteArray reason;
    uint32_t inputLeft = 0; // bytes the codec left unread at the end
};

// A zero leaves the codec's own limit in force: the refusals expected below name 1 GiB of memory
// and a 128 MiB zstd window when nothing is set. The memory is in bytes, the window as a power of
// two.
zc_decode_params decodeParams(uint32_t flags = 0, uint64_t size = 0, uint64_t memory = 0,
                              uint32_t windowLog = 0) {
    // The empty braces zero every member, so limits.budget is null until sharedBudget sets it.
    zc_decode_params params = {};
    params.flags = flags;
    params.uncompressed_size = size;
    params.limits.memory = memory;
    params.limits.zstd_window_log_max = windowLog;
    return params;
}

// Feeds data in pieces of inPiece as the reader loads blocks, with room for
// outRoom bytes a call, up to cap bytes in all (negative: no cap). A codec
// passed in is started again, as the reader keeps one.
Decoded decodeWith(zc_codec **codec, uint32_t method, const zc_decode_params &params,
                   const QByteArray &data, int inPiece, int outRoom, qint64 cap = -1) {
    Decoded result;
    // A null *codec gets a new codec, a kept one is started again for this stream. Either way the
    // caller owns it afterwards and must call zc_end.
    result.status = zc_decoder_start(codec, method, &params);
    // A refused start returns before any input is offered, so out is empty and inputLeft stays 0
    // whatever the size of data.
    if (result.status != ZC_OK) {
        result.reason = zc_reason(*codec);
        return result;
    }
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    int given = 0;
    // With avail_in at 0 the first pass through the loop loads the first piece. Empty data never
    // loads one, so the codec is then called with no input at all.
    zc_buffers buffers = {bytes, 0, nullptr, 0};
    QByteArray room(outRoom, '\0');
    int idle = 0;
    for (;;) {
        // Checked before each call, so a stream whose last byte of output lands exactly on the cap
        // gives kFilled unless that same call already reported the end. A cap of 0 stops without
        // calling the codec.
        if (cap >= 0 && result.out.size() >= cap) {
            result.status = kFilled;
            break;
        }
        // The next piece is loaded only once the last one is used up, or unread bytes would be
        // lost. Data of 10000 bytes in pieces of 4096 goes in as 4096, 4096 and 1808.
        if (buffers.avail_in == 0 && given < data.size()) {
            const int count = qMin(inPiece, int(data.size()) - given);
            buffers.next_in = bytes + given;
            buffers.avail_in = uint32_t(count);
            given += count;
        }
        // The room shrinks near the cap so that output cannot pass it. With a cap of 20000 and
        // room for 4096, a codec that has given 16384 bytes is offered 3616 for the next call.
        const int wanted = cap >= 0 ? int(qMin<qint64>(outRoom, cap - result.out.size())) : outRoom;
        buffers.next_out = reinterpret_cast<unsigned char *>(room.data());
        buffers.avail_out = uint32_t(wanted);
        const uint32_t inBefore = buffers.avail_in;
        const int status = zc_decode(*codec, &buffers);
        // The output is measured by the room used up and appended before the status is looked at,
        // so bytes that come with the stream's end or with an error are kept.
        const int produced = wanted - int(buffers.avail_out);
        result.out.append(room.constData(), produced);
        // ZC_STREAM_END leaves here just as an error does; only ZC_OK goes on.
        if (status != ZC_OK) {
            result.status = status;
            break;
        }
        // Input taken or output given is progress, and either one clears the count of idle calls.
        // A codec may swallow many bytes before it gives any, or give many from input it already
        // took.
        if (produced > 0 || buffers.avail_in != inBefore) {
            idle = 0;
            continue;
        }
        // This is decided only after a call that changed nothing, because a codec with all its
        // input may still hold output back, as it must when the room is one byte. For complete
        // zstd data this is the normal way to end.
        if (buffers.avail_in == 0 && given == data.size()) {
            result.status = kRanOut;
            break;
        }
        // Three idle calls in a row with input still on offer are let pass and the fourth gives
        // kStuck, so a codec that stops moving fails the test instead of hanging it.
        if (++idle > 3) {
            result.status = kStuck;
            break;
        }
    }
    // The unread rest of the current piece plus what was never loaded. With 10000 bytes in pieces
    // of 4096, a stream that ends 96 bytes into the second piece leaves 4000 + 1808 = 5808.
    result.inputLeft = buffers.avail_in + uint32_t(data.size() - given);
    result.reason = zc_reason(*codec);
    return result;
}

// Decodes with a codec of its own, ended before the return. A test that has to look at the codec
// afterwards, or start it again, calls decodeWith instead.
Decoded decode(uint32_t method, const zc_decode_params &params, const QByteArray &data,
               int inPiece = 16384, int outRoom = 16384, qint64 cap = -1) {
    zc_codec *codec = nullptr;
    const Decoded result = decodeWith(&codec, method, params, data, inPiece, outRoom, cap);
    zc_end(codec);
    return result;
}

// A budget that counts what decoders hold, granting up to capacity.
struct CountingBudget {
    // Left at 0, the budget refuses any reservation above zero bytes, which is how sharedBudget
    // makes a spent one.
    uint64_t capacity = 0;
    uint64_t held = 0;
    // The peak of held, kept because held itself is back at 0 by the time the codec has ended.
    uint64_t largest = 0;
    int reservations = 0;
    // What was held when a reservation came: a decoder alone on the budget
    // must hold nothing then, or two could wait on each other for ever.
    uint64_t heldWhenAsked = 0;
};

// Called through zc_memory_budget with the CountingBudget as context. It returns 1 when the bytes
// are granted and 0 when refused. A refused request still counts in reservations and heldWhenAsked
// but leaves held alone.
int reserveCounted(void *context, uint64_t bytes) {
    CountingBudget *budget = static_cast<CountingBudget *>(context);
    ++budget->reservations;
    // The maximum, not the latest value, so one request made while holding memory still shows
    // after later requests that held nothing.
    budget->heldWhenAsked = qMax(budget->heldWhenAsked, budget->held);
    // A request that brings held exactly to capacity is granted.
    if (budget->held + bytes > budget->capacity)
        return 0;
    budget->held += bytes;
    budget->largest = qMax(budget->largest, budget->held);
    return 1;
}

// The count is unsigned, so giving back more than was taken would wrap to a huge number, and the
// tests' comparisons of held with 0 would fail on it.
void releaseCounted(void *context, uint64_t bytes) {
    static_cast<CountingBudget *>(context)->held -= bytes;
}

// What one encoding run gave; a complete one has the status ZC_STREAM_END, not ZC_OK. The reason
// is filled in when zc_encode stops the run and stays empty when the start is refused.
struct Encoded {
    int status = 0;
    QByteArray out;
    QByteArray reason;
};

// Level -1 asks for the method's default. A size hint of 0 means that the size is not known
// beforehand, and a zstd frame then records none.
zc_encode_params encodeParams(int level, int threads = 0, uint64_t sizeHint = 0) {
    zc_encode_params params = {};
    params.level = level;
    params.threads = threads;
    params.size_hint = sizeHint;
    return params;
}

// Gives input in pieces of inPiece, with outRoom bytes of room a call, and
// finishes once every piece is given, as the writer does.
Encoded encodeWith(zc_codec **codec, uint32_t method, const zc_encode_params &params,
                   const QByteArray &input, int inPiece = 16384, int outRoom = 16384) {
    Encoded result;
    result.status = zc_encoder_start(codec, method, &params);
    if (result.status != ZC_OK)
        return result;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(input.constData());
    int given = 0;
    zc_buffers buffers = {bytes, 0, nullptr, 0};
    QByteArray room(outRoom, '\0');
    // The bound turns an encoder that never finishes into kStuck. It leaves ample space for the
    // slowest rows, where the output comes out one byte a call.
    for (int calls = 0; calls < 10000000; ++calls) {
        if (buffers.avail_in == 0 && given < input.size()) {
            const int count = qMin(inPiece, int(input.size()) - given);
            buffers.next_in = bytes + given;
            buffers.avail_in = uint32_t(count);
            given += count;
        }
        // Finish is already set on the call that brings the last piece, not on an extra call after
        // it, and stays set while the encoder drains. For empty input 0 == 0 holds from the first
        // call, so an empty stream is still written in full.
        const int finish = given == input.size();
        buffers.next_out = reinterpret_cast<unsigned char *>(room.data());
        buffers.avail_out = uint32_t(outRoom);
        const int status = zc_encode(*codec, &buffers, finish);
        result.out.append(room.constData(), outRoom - int(buffers.avail_out));
        // The normal way out is ZC_STREAM_END once finish was given; the output of that last call
        // has been appended above.
        if (status != ZC_OK) {
            result.status = status;
            result.reason = zc_reason(*codec);
            return result;
        }
    }
    result.status = kStuck;
    return result;
}

// Encodes with a codec of its own. keptEncoderActsFresh uses its output as the measure for what a
// kept encoder writes.
Encoded encode(uint32_t method, const zc_encode_params &params, const QByteArray &input,
               int inPiece = 16384, int outRoom = 16384) {
    zc_codec *codec = nullptr;
    const Encoded result = encodeWith(&codec, method, params, input, inPiece, outRoom);
    zc_end(codec);
    return result;
}

// Fixed-seed noise between runs of text: both what compresses and what does not.
QByteArray mixedInput(int size) {
    QByteArray data;
    quint32 seed = 11;
    while (data.size() < size) {
        data += PlovitTest::textBytes(24000, seed++);
        data += PlovitTest::randomBytes(7000, seed++);
    }
    return data.left(size);
}

// The stream end each method reports once its data is complete: zstd frames
// may follow one another, so its data simply runs out.
int endOf(uint32_t method) {
    return method == ZC_METHOD_ZSTD ? int(kRanOut) : int(ZC_STREAM_END);
}

// Lowest byte first: 6 becomes 06 00 00 00.
QByteArray le32(quint32 value) {
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char(value >> (8 * i));
    return bytes;
}

// ZIP's LZMA header over the .lzma ("alone") file's properties and data.
QByteArray zipLzmaFromAlone(const QByteArray &alone) {
    // The four bytes put in front are a two-byte version and the properties' length, 5, low byte
    // first. An .lzma file has 5 bytes of properties and 8 of size; the size is dropped here, so
    // the decoder must learn the end from its parameters.
    return QByteArray::fromHex("09140500") + alone.mid(0, 5) + alone.mid(13);
}

// The .lzma file of ZIP's LZMA data: properties, dictionary, size unknown.
QByteArray aloneFromZipLzma(const QByteArray &zip) {
    // Skips the version and length, keeps the five property bytes and puts the eight-byte size
    // field in. As that field says unknown, the tool finds the end by the marker, so this suits
    // only streams that carry one.
    return zip.mid(4, 5) + QByteArray(8, char(0xFF)) + zip.mid(9);
}

Peers::Result runTool(const QString &program, const QStringList &args, const QByteArray &input) {
    return Peers::run(program, args, QString(), input);
}

// What 7-Zip writes as ZIP's LZMA data for input, read from its local header,
// with the flags it gives the entry.
QByteArray sevenZipLzma(const QByteArray &input, bool endMarker, quint16 *flags) {
    // An empty result stands for any failure: no directory, no tool, no ZIP header, or an entry
    // under another method. The flags are set as soon as the header is recognised, so they mean
    // something only when the result is not empty.
    QTemporaryDir dir;
    if (!dir.isValid() || !PlovitTest::writeFile(dir.filePath("in.bin"), input))
        return QByteArray();
    const QString method = endMarker ? "-mm=LZMA" : "-mm=LZMA:eos=off";
    const Peers::Result made =
        Peers::run("7zz", {"a", "-tzip", method, "out.zip", "in.bin"}, dir.path());
    if (!made.ok())
        return QByteArray();
    const QByteArray zip = PlovitTest::readFile(dir.filePath("out.zip"));
    // A local header has 30 fixed bytes, and the reads below go up to byte 29, so the length has
    // to be checked first.
    if (zip.size() < 30 || !zip.startsWith("PK\x03\x04"))
        return QByteArray();
    // ZIP numbers are stored low byte first. Without uchar, a byte of 0x80 or more could become a
    // negative char and set all the higher bits of the result.
    auto u16 = [&](int at) { return quint16(uchar(zip[at]) | uchar(zip[at + 1]) << 8); };
    auto u32 = [&](int at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
    *flags = u16(6);
    // An archiver may store an entry instead of compressing it; such bytes would not be LZMA data.
    if (u16(8) != ZC_METHOD_LZMA)
        return QByteArray();
    // The data follows the fixed header, the name and the extra field, whose lengths stand at 26
    // and 28. With the six-letter name in.bin and no extra field it starts at 36. Its compressed
    // size is read at 18.
    return zip.mid(30 + u16(26) + u16(28), int(u32(18)));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data first fills the table of
// rows for the test of the same name. The object has no fields: each test makes and ends its own
// codecs, so no test depends on another having run.
class TestEngineCodecs : public QObject {
    Q_OBJECT

private slots:
    PLOVIT_GUARD_WARNINGS()

    void methodsOfThisBuild();
    void methodTraits_data();
    void methodTraits();
    void roundTrip_data();
    void roundTrip();
    void peerDecodesOurs_data();
    void peerDecodesOurs();
    void weDecodePeers_data();
    void weDecodePeers();
    void lzmaEndForms_data();
    void lzmaEndForms();
    void lzmaPresetProperties_data();
    void lzmaPresetProperties();
    void lzmaHeaderCutShort();
    void lzmaHugeDictionaryIsRefused();
    void lzmaLowLimitRefusesOrdinaryStream();
    void lzmaBadHeader_data();
    void lzmaBadHeader();
    void xzPastLowLimitIsRefused();
    void zstdWindowCap_data();
    void zstdWindowCap();
    void zstdFramesBackToBack();
    void zstdPledgedSize();
    void zstdWrongPledgeFails();
    void damagedData_data();
    void damagedData();
    void notTheFormat_data();
    void notTheFormat();
    void dataAfterStreamIsLeft_data();
    void dataAfterStreamIsLeft();
    void keptDecoderActsFresh_data();
    void keptDecoderActsFresh();
    void keptEncoderActsFresh_data();
    void keptEncoderActsFresh();
    void sharedBudget_data();
    void sharedBudget();
};

// Asks the codec layer in two ways, by its list and by single questions, and holds both against
// the libraries that builtHere says the build has.
void TestEngineCodecs::methodsOfThisBuild() {
    for (const int encode : {0, 1}) {
        uint32_t methods[32];
        const int count = zc_list_methods(encode, methods, 32);
        // The array has 32 places, so the count is checked before the list is copied out of it.
        QVERIFY(count <= 32);
        const QList<uint32_t> listed(methods, methods + count);
        for (const uint32_t method : {uint32_t(ZC_METHOD_BZIP2), uint32_t(ZC_METHOD_LZMA),
                                      uint32_t(ZC_METHOD_ZSTD), uint32_t(ZC_METHOD_XZ)})
            QVERIFY2(listed.contains(method) == builtHere(method),
                     qPrintable(QString::number(method)));
    }
    // The early zstd number is asked about here but not looked for in the lists above.
    for (const uint32_t method :
         {uint32_t(ZC_METHOD_BZIP2), uint32_t(ZC_METHOD_LZMA), uint32_t(ZC_METHOD_ZSTD_EARLY),
          uint32_t(ZC_METHOD_ZSTD), uint32_t(ZC_METHOD_XZ)}) {
        // The bool casts matter: the layer may answer yes with any nonzero number, while builtHere
        // gives a bool.
        QCOMPARE(bool(zc_can_decode(method)), builtHere(method));
        QCOMPARE(bool(zc_can_encode(method)), builtHere(method));
    }
}

void TestEngineCodecs::methodTraits_data() {
    // The type of a column must match the type QFETCH names and the value streamed in, which is
    // why the method constants are cast to uint in each row.
    QTest::addColumn<uint>("method");
    QTest::addColumn<int>("maxLevel");
    QTest::addColumn<int>("defaultLevel");
    // ZIP writes the version needed to extract as ten times the number, so 46 stands for 4.6 and
    // 63 for 6.3.
    QTest::addColumn<int>("versionNeeded");
    QTest::addColumn<int>("encoderFlags");
    QTest::newRow("bzip2") << uint(ZC_METHOD_BZIP2) << 9 << 9 << 46 << 0;
    QTest::newRow("lzma") << uint(ZC_METHOD_LZMA) << 9 << 6 << 63 << kEndMarker;
    QTest::newRow("zstd") << uint(ZC_METHOD_ZSTD) << 22 << 3 << 63 << 0;
    QTest::newRow("zstd early") << uint(ZC_METHOD_ZSTD_EARLY) << 22 << 3 << 63 << 0;
    QTest::newRow("xz") << uint(ZC_METHOD_XZ) << 9 << 6 << 63 << 0;
}

void TestEngineCodecs::methodTraits() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    QFETCH(int, maxLevel);
    QFETCH(int, defaultLevel);
    QFETCH(int, versionNeeded);
    QFETCH(int, encoderFlags);
    QCOMPARE(zc_max_level(method), maxLevel);
    QCOMPARE(zc_default_level(method), defaultLevel);
    QCOMPARE(int(zc_version_needed(method)), versionNeeded);
    QCOMPARE(int(zc_encoder_flags(method)), encoderFlags);
    // The layer refuses levels past the scale before the codec sees them.
    zc_codec *codec = nullptr;
    // One past the top of the scale: 10 for bzip2, 23 for zstd.
    const zc_encode_params tooHigh = encodeParams(maxLevel + 1);
    QCOMPARE(zc_encoder_start(&codec, method, &tooHigh), int(ZC_STREAM_ERROR));
    // 0 is deflate's "store"; these scales start at 1, for a kept codec too.
    const zc_encode_params zero = encodeParams(0);
    QCOMPARE(zc_encoder_start(&codec, method, &zero), int(ZC_STREAM_ERROR));
    const zc_encode_params lowest = encodeParams(1);
    QCOMPARE(zc_encoder_start(&codec, method, &lowest), int(ZC_OK));
    // The codec has just been started well at level 1, so this shows that the level check also
    // stands in the way when a codec is reused.
    QCOMPARE(zc_encoder_start(&codec, method, &zero), int(ZC_STREAM_ERROR));
    // One call is enough, since all the starts above went through the same pointer.
    zc_end(codec);
}

void TestEngineCodecs::roundTrip_data() {
    QTest::addColumn<uint>("method");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("inPiece");
    QTest::addColumn<int>("outRoom");
    // Level -1 in the lists is the method's default; the others sample each scale, for zstd up to
    // its top.
    struct Method {
        const char *name;
        uint32_t method;
        QList<int> levels;
    };
    const Method methods[] = {
        {"bzip2", ZC_METHOD_BZIP2, {-1, 1, 5}},
        {"lzma", ZC_METHOD_LZMA, {-1, 1, 9}},
        {"xz", ZC_METHOD_XZ, {-1, 1, 9}},
        {"zstd", ZC_METHOD_ZSTD, {-1, 1, 19, 22}},
    };
    for (const Method &m : methods) {
        for (const int level : m.levels)
            QTest::addRow("%s level %d", m.name, level)
                << uint(m.method) << level << 0 << 300000 << 16384 << 16384;
        // Sizes that do not divide the data make the cuts fall at shifting places inside the
        // stream's parts: 200001 bytes go in as 48 pieces of 4097 and one of 3345.
        QTest::addRow("%s odd pieces", m.name) << uint(m.method) << 2 << 0 << 200001 << 4097 << 777;
        // With room for one byte a call, the codec has to keep its pending output between calls.
        // The input is smaller here because every byte of output costs a call.
        QTest::addRow("%s one-byte room", m.name) << uint(m.method) << 3 << 0 << 40000 << 13 << 1;
        QTest::addRow("%s one-byte input", m.name) << uint(m.method) << 3 << 0 << 30000 << 1 << 5;
        // An empty entry still gets a stream with its headers and end, and that stream has to
        // decode to nothing.
        QTest::addRow("%s empty", m.name) << uint(m.method) << -1 << 0 << 0 << 16384 << 16384;
    }
    // Threads may split the work differently from a single thread, but the stream must still
    // decode by the same one-call-at-a-time path.
    QTest::newRow("xz two threads") << uint(ZC_METHOD_XZ) << 1 << 2 << 300000 << 16384 << 16384;
    QTest::newRow("zstd two workers") << uint(ZC_METHOD_ZSTD) << 3 << 2 << 300000 << 16384 << 16384;
}

void TestEngineCodecs::roundTrip() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    QFETCH(int, level);
    QFETCH(int, threads);
    QFETCH(int, size);
    QFETCH(int, inPiece);
    QFETCH(int, outRoom);
    const QByteArray input = mixedInput(size);
    const Encoded encoded = encode(method, encodeParams(level, threads), input, inPiece, outRoom);
    QCOMPARE(encoded.status, int(ZC_STREAM_END));
    QVERIFY(!encoded.out.isEmpty());
    // An empty input cannot shrink, since its stream still has headers. The zstd rows are not held
    // to this check.
    if (size > 0 && method != ZC_METHOD_ZSTD)
        QVERIFY(encoded.out.size() < input.size());
    // The decoder gets the flags that the encoder says belong on the entry, so LZMA data is
    // announced with its end marker.
    const zc_decode_params params = decodeParams(zc_encoder_flags(method), uint64_t(size));
    const Decoded decoded = decode(method, params, encoded.out, inPiece, outRoom);
    QCOMPARE(decoded.status, endOf(method));
    // Nothing may be left over: the encoder has to write one stream and no stray bytes after it.
    QCOMPARE(decoded.inputLeft, 0u);
    QCOMPARE(decoded.out.size(), input.size());
    QVERIFY(decoded.out == input);
}

void TestEngineCodecs::peerDecodesOurs_data() {
    QTest::addColumn<uint>("method");
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("threads");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");
    // The bzip2 and zstd tools take the same two options as xz, to decompress and to write to
    // standard output, so one list serves all three.
    const QStringList xzArgs = {"-d", "-c"};
    QTest::newRow("bzip2 1") << uint(ZC_METHOD_BZIP2) << 1 << 0 << "bzip2" << xzArgs;
    QTest::newRow("bzip2 default") << uint(ZC_METHOD_BZIP2) << -1 << 0 << "bzip2" << xzArgs;
    QTest::newRow("xz 1") << uint(ZC_METHOD_XZ) << 1 << 0 << "xz" << xzArgs;
    QTest::newRow("xz default") << uint(ZC_METHOD_XZ) << -1 << 0 << "xz" << xzArgs;
    QTest::newRow("xz threads") << uint(ZC_METHOD_XZ) << 6 << 3 << "xz" << xzArgs;
    QTest::newRow("zstd 1") << uint(ZC_METHOD_ZSTD) << 1 << 0 << "zstd" << xzArgs;
    QTest::newRow("zstd 22") << uint(ZC_METHOD_ZSTD) << 22 << 0 << "zstd" << xzArgs;
    // No tool here reads ZIP's LZMA header by itself, so these rows go to xz as .lzma files, which
    // the test makes by swapping the header.
    QTest::newRow("lzma 1") << uint(ZC_METHOD_LZMA) << 1 << 0 << "xz"
                            << QStringList{"--format=lzma", "-d", "-c"};
    QTest::newRow("lzma default") << uint(ZC_METHOD_LZMA) << -1 << 0 << "xz"
                                  << QStringList{"--format=lzma", "-d", "-c"};
}

void TestEngineCodecs::peerDecodesOurs() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    QFETCH(int, level);
    QFETCH(int, threads);
    QFETCH(QString, tool);
    QFETCH(QStringList, args);
    const QByteArray input = mixedInput(400000);
    const Encoded encoded = encode(method, encodeParams(level, threads), input, 5000, 3000);
    QCOMPARE(encoded.status, int(ZC_STREAM_END));
    // The other methods' entry data is already the tool's own file format and goes to it
    // unchanged.
    const QByteArray stream =
        method == ZC_METHOD_LZMA ? aloneFromZipLzma(encoded.out) : encoded.out;
    const Peers::Result result = runTool(tool, args, stream);
    QVERIFY2(result.ok(), result.err.constData());
    QVERIFY(result.out == input);
}

void TestEngineCodecs::weDecodePeers_data() {
    QTest::addColumn<uint>("method");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("fromFile"); // the tool reads a file, so it knows the size
    QTest::newRow("bzip2 -9") << uint(ZC_METHOD_BZIP2) << "bzip2" << QStringList{"-9", "-c"}
                              << false;
    QTest::newRow("xz -6") << uint(ZC_METHOD_XZ) << "xz" << QStringList{"-6", "-c"} << false;
    QTest::newRow("xz -9e") << uint(ZC_METHOD_XZ) << "xz" << QStringList{"-9e", "-c"} << false;
    QTest::newRow("zstd -19") << uint(ZC_METHOD_ZSTD) << "zstd" << QStringList{"-19", "-c"}
                              << false;
    // Knowing the file's size, the tool cuts the window down to fit 400000 bytes, so the default
    // window cap lets the frame through. The same option on standard input is refused in
    // zstdFramesBackToBack.
    QTest::newRow("zstd --long=31 of a file")
        << uint(ZC_METHOD_ZSTD) << "zstd" << QStringList{"--long=31", "-c"} << true;
    QTest::newRow("zstd with checksum")
        << uint(ZC_METHOD_ZSTD) << "zstd" << QStringList{"-3", "--check", "-c"} << false;
    QTest::newRow("lzma -6") << uint(ZC_METHOD_LZMA) << "xz"
                             << QStringList{"--format=lzma", "-6", "-c"} << false;
}

void TestEngineCodecs::weDecodePeers() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    QFETCH(QString, tool);
    QFETCH(QStringList, args);
    QFETCH(bool, fromFile);
    const QByteArray input = mixedInput(400000);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("in.bin");
    QVERIFY(PlovitTest::writeFile(path, input));
    const Peers::Result result = fromFile ? runTool(tool, args + QStringList{path}, QByteArray())
                                          : runTool(tool, args, input);
    QVERIFY2(result.ok(), result.err.constData());
    const bool lzma = method == ZC_METHOD_LZMA;
    const QByteArray stream = lzma ? zipLzmaFromAlone(result.out) : result.out;
    // xz ends its .lzma output with a marker, and the header swap has dropped the size field, so
    // the flag is what announces the form. The decoder gets the size as well.
    const zc_decode_params params = decodeParams(lzma ? kEndMarker : 0, uint64_t(input.size()));
    const Decoded decoded = decode(method, params, stream, 16384, 16384);
    QCOMPARE(decoded.status, endOf(method));
    QVERIFY(decoded.out == input);
}

// 7-Zip writes both forms into ZIP; ours always has the marker, which a
// reader told only the size must take at that size too.
void TestEngineCodecs::lzmaEndForms_data() {
    QTest::addColumn<QString>("writer");
    QTest::addColumn<int>("flags");
    QTest::newRow("7-Zip without marker") << "7zz" << 0;
    QTest::newRow("7-Zip with marker") << "7zz eos" << kEndMarker;
    QTest::newRow("ours with marker") << "ours" << kEndMarker;
    // The stream has a marker that the flags do not mention. The decoder must still take it, as
    // the test allows no input to be left.
    QTest::newRow("ours, size alone said") << "ours" << 0;
}

void TestEngineCodecs::lzmaEndForms() {
    SKIP_UNLESS_BUILT(ZC_METHOD_LZMA);
    QFETCH(QString, writer);
    QFETCH(int, flags);
    const QByteArray input = mixedInput(250000);
    QByteArray stream;
    if (writer == "ours") {
        stream = encode(ZC_METHOD_LZMA, encodeParams(5), input).out;
    } else {
        // Starts with every bit set, so a value that was never written cannot pass for the row
        // without a marker.
        quint16 written = 0xFFFF;
        stream = sevenZipLzma(input, writer.endsWith("eos"), &written);
        QVERIFY2(!stream.isEmpty(), "7-Zip made no LZMA entry");
        // Makes sure that 7-Zip wrote the form the row is about; otherwise both of its rows could
        // test the same one.
        QCOMPARE(int(written & kEndMarker), flags);
    }
    const Decoded decoded = decode(
        ZC_METHOD_LZMA, decodeParams(uint32_t(flags), uint64_t(input.size())), stream, 999, 4096);
    QCOMPARE(decoded.status, int(ZC_STREAM_END));
    QCOMPARE(decoded.inputLeft, 0u);
    QVERIFY(decoded.out == input);
}

// lc 3, lp 0, pb 2 and the preset's dictionary, as the xz tool documents them.
void TestEngineCodecs::lzmaPresetProperties_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("properties");
    // The two bytes 05 00 are the length. 5d is 93, from (2 * 5 + 0) * 9 + 3, and the dictionary
    // follows low byte first: 00 00 10 00 is 1 MiB, 00 00 80 00 is 8 MiB and 00 00 00 04 is 64
    // MiB.
    QTest::newRow("1") << 1
                       << QByteArray::fromHex("0500"
                                              "5d00001000");
    QTest::newRow("default") << -1
                             << QByteArray::fromHex("0500"
                                                    "5d00008000");
    QTest::newRow("9") << 9
                       << QByteArray::fromHex("0500"
                                              "5d00000004");
}

void TestEngineCodecs::lzmaPresetProperties() {
    SKIP_UNLESS_BUILT(ZC_METHOD_LZMA);
    QFETCH(int, level);
    QFETCH(QByteArray, properties);
    // Three bytes of input show that the header gives the preset's dictionary and not one shrunk
    // to the data.
    const Encoded encoded = encode(ZC_METHOD_LZMA, encodeParams(level), "abc");
    QCOMPARE(encoded.status, int(ZC_STREAM_END));
    // The first two bytes are the library's version, which differs between machines, so they are
    // left out here and checked against the tool below.
    QCOMPARE(encoded.out.mid(2, 7).toHex(), properties.toHex());
    // The writer's version: the xz tool reports the same liblzma.
    const Peers::Result version = runTool("xz", {"--version"}, QByteArray());
    QVERIFY(version.ok());
    const QRegularExpression pattern("liblzma (\\d+)\\.(\\d+)");
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(version.out));
    QVERIFY(match.hasMatch());
    QCOMPARE(int(uchar(encoded.out[0])), match.captured(1).toInt());
    QCOMPARE(int(uchar(encoded.out[1])), match.captured(2).toInt());
}

// A header cut anywhere is data that ends early, never a failure or an end.
void TestEngineCodecs::lzmaHeaderCutShort() {
    SKIP_UNLESS_BUILT(ZC_METHOD_LZMA);
    const QByteArray stream = encode(ZC_METHOD_LZMA, encodeParams(1), "some text").out;
    // The header is 4 bytes and 5 of properties, so the lengths 0 to 8 cover every cut inside it,
    // the empty entry included.
    for (int length = 0; length < 9; ++length) {
        const Decoded decoded =
            decode(ZC_METHOD_LZMA, decodeParams(kEndMarker, 9), stream.left(length), 1, 64);
        QCOMPARE(decoded.status, int(kRanOut));
        QVERIFY(decoded.out.isEmpty());
    }
    // The header taken a byte at a time decodes as a whole one does.
    const Decoded whole = decode(ZC_METHOD_LZMA, decodeParams(kEndMarker, 9), stream, 1, 64);
    QCOMPARE(whole.status, int(ZC_STREAM_END));
    QCOMPARE(whole.out, QByteArray("some text"));
}

void TestEngineCodecs::lzmaHugeDictionaryIsRefused() {
    SKIP_UNLESS_BUILT(ZC_METHOD_LZMA);
    // The dictionary field holds the largest 32-bit number, one byte short of 4 GiB, which the
    // message rounds up.
    const QByteArray stream = QByteArray::fromHex("0914"
                                                  "0500"
                                                  "5dffffffff") +
                              QByteArray(64, '\0');
    // Once with the header gathered over many calls and once whole: the refusal must be the same.
    for (const int piece : {1, 4096}) {
        const Decoded decoded =
            decode(ZC_METHOD_LZMA, decodeParams(kEndMarker, 100), stream, piece, 100);
        QCOMPARE(decoded.status, int(ZC_MEMORY_LIMIT));
        QCOMPARE(decoded.reason,
                 QByteArray("the LZMA dictionary of 4 GiB passes the memory limit of 1 GiB"));
        QVERIFY(decoded.out.isEmpty());
    }
}

void TestEngineCodecs::lzmaLowLimitRefusesOrdinaryStream() {
    SKIP_UNLESS_BUILT(ZC_METHOD_LZMA);
    const QByteArray input = mixedInput(50000);
    const QByteArray stream = encode(ZC_METHOD_LZMA, encodeParams(6), input).out;
    // The refusal goes by the dictionary that the header declares, 8 MiB at level 6, even though
    // the data is only 50000 bytes.
    const Decoded refused =
        decode(ZC_METHOD_LZMA, decodeParams(kEndMarker, uint64_t(input.size()), 1 << 20), stream);
    QCOMPARE(refused.status, int(ZC_MEMORY_LIMIT));
    QCOMPARE(refused.reason,
             QByteArray("the LZMA dictionary of 8 MiB passes the memory limit of 1 MiB"));
    // The dictionary alone fits 8 MiB; the decoder's tables beside it do not.
    const Decoded tight =
        decode(ZC_METHOD_LZMA, decodeParams(kEndMarker, uint64_t(input.size()), 8 << 20), stream);
    QCOMPARE(tight.status, int(ZC_MEMORY_LIMIT));
    // The last digit is left open because the size of the tables is the library's affair.
    const QRegularExpression needs(
        "^the LZMA decoder needs 8\\.\\d MiB of memory, past the memory limit of 8 MiB$");
    QVERIFY2(needs.match(QString::fromUtf8(tight.reason)).hasMatch(), tight.reason.constData());
    // One MiB more than the dictionary is enough for the tables, so the same stream now decodes.
    const Decoded roomy =
        decode(ZC_METHOD_LZMA, decodeParams(kEndMarker, uint64_t(input.size()), 9 << 20), stream);
    QCOMPARE(roomy.status, int(ZC_STREAM_END));
    QVERIFY(roomy.out == input);
}

void TestEngineCodecs::lzmaBadHeader_data() {
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("reason");
    // The length field is 04 00. The next row has 00 01, which is 256 low byte first and would be
    // 1 if read the other way round.
    QTest::newRow("properties of 4 bytes") << QByteArray::fromHex("0914"
                                                                  "0400"
                                                                  "5d00001000")
                                           << QByteArray("the LZMA properties take 4 bytes, not 5");
    QTest::newRow("properties of 256 bytes")
        << QByteArray::fromHex("0914"
                               "0001"
                               "5d00001000")
        << QByteArray("the LZMA properties take 256 bytes, not 5");
    // The byte is (pb * 5 + lp) * 9 + lc, at most (4 * 5 + 4) * 9 + 8 = 224; 0xE1 is 225, the
    // first value that fits no settings.
    QTest::newRow("property byte past 224")
        << QByteArray::fromHex("0914"
                               "0500"
                               "e100001000")
        << QByteArray("the LZMA properties byte 0xE1 is invalid");
    // lc 4 with lp 1: (0 * 5 + 1) * 9 + 4.
    QTest::newRow("lc + lp of 5") << QByteArray::fromHex("0914"
                                                         "0500"
                                                         "0d00001000")
                                  << QByteArray(
                                         "the LZMA literal bits (lc 4, lp 1) pass 4 together");
}

void TestEngineCodecs::lzmaBadHeader() {
    SKIP_UNLESS_BUILT(ZC_METHOD_LZMA);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, reason);
    // The zeros after the header give the decoder data to go on with, so that the result is the
    // header's refusal and not data ending early.
    const Decoded decoded =
        decode(ZC_METHOD_LZMA, decodeParams(kEndMarker, 10), header + QByteArray(32, '\0'));
    QCOMPARE(decoded.status, int(ZC_DATA_ERROR));
    QCOMPARE(decoded.reason, reason);
}

// xz -6 takes an 8 MiB dictionary; the xz tool says what decoding it needs.
void TestEngineCodecs::xzPastLowLimitIsRefused() {
    SKIP_UNLESS_BUILT(ZC_METHOD_XZ);
    const QByteArray input = mixedInput(60000);
    const Peers::Result made = runTool("xz", {"-6", "-c"}, input);
    QVERIFY(made.ok());
    const Decoded decoded =
        decode(ZC_METHOD_XZ, decodeParams(0, uint64_t(input.size()), 1 << 20), made.out);
    QCOMPARE(decoded.status, int(ZC_MEMORY_LIMIT));
    QTemporaryDir dir;
    QVERIFY(PlovitTest::writeFile(dir.filePath("in.xz"), made.out));
    // The robot listing has one line a record with tabs between the fields, so its numbers can be
    // read without the layout made for people.
    const Peers::Result listed = runTool("xz", {"--robot", "-lvv", dir.filePath("in.xz")}, {});
    QVERIFY(listed.ok());
    // The newline in front ties the match to the start of a line; the first number of the summary
    // line is the memory in bytes.
    const QRegularExpressionMatch summary =
        QRegularExpression("\nsummary\t(\\d+)\t").match(QString::fromUtf8(listed.out));
    QVERIFY(summary.hasMatch());
    // Brought to the message's form, MiB with one decimal: 9437184 bytes would read 9.0.
    const double mebibytes = summary.captured(1).toDouble() / (1 << 20);
    QCOMPARE(decoded.reason,
             QStringLiteral("the xz stream needs %1 MiB of memory, past the memory limit of 1 MiB")
                 .arg(mebibytes, 0, 'f', 1)
                 .toUtf8());
    const Decoded allowed =
        decode(ZC_METHOD_XZ, decodeParams(0, uint64_t(input.size()), 16 << 20), made.out);
    QCOMPARE(allowed.status, int(ZC_STREAM_END));
    QVERIFY(allowed.out == input);
}

// A frame header alone (magic, descriptor, window byte, one empty last raw
// block) asks for its window before any data is there.
void TestEngineCodecs::zstdWindowCap_data() {
    QTest::addColumn<QByteArray>("frame");
    // Counted in MiB, which the test shifts to bytes; 0 leaves the default.
    QTest::addColumn<quint64>("memory");
    QTest::addColumn<uint>("windowLog");
    QTest::addColumn<QByteArray>("reason");
    // The window byte a8 has the exponent 21 in its top five bits and no eighths, so the window is
    // 2 to the power of 10 + 21, or 2 GiB.
    const QByteArray twoGiB = QByteArray::fromHex("28b52ffd"
                                                  "00"
                                                  "a8"
                                                  "010000");
    QTest::newRow("2 GiB window") << twoGiB << quint64(0) << 0u
                                  << QByteArray(
                                         "the zstd window of 2 GiB passes the limit of 128 MiB");
    // A memory limit below the default window cap lowers that cap, so the message names 64 MiB.
    QTest::newRow("2 GiB window, 64 MiB of memory")
        << twoGiB << quint64(64) << 0u
        << QByteArray("the zstd window of 2 GiB passes the limit of 64 MiB");
    // An empty reason marks the row that must be accepted. The memory limit and the window cap are
    // both raised for it.
    QTest::newRow("2 GiB window, cap raised") << twoGiB << quint64(4096) << 31u << QByteArray();
    // 1.5 times 2^27: exponent 17, four eighths more.
    QTest::newRow("192 MiB window")
        << QByteArray::fromHex("28b52ffd"
                               "00"
                               "8c"
                               "010000")
        << quint64(0) << 0u << QByteArray("the zstd window of 192 MiB passes the limit of 128 MiB");
    // Single segment: the window is the content size, here 288 MiB in 4 bytes.
    QTest::newRow("single segment of 288 MiB")
        << QByteArray::fromHex("28b52ffd"
                               "a0"
                               "00000012"
                               "010000")
        << quint64(0) << 0u << QByteArray("the zstd window of 288 MiB passes the limit of 128 MiB");
}

void TestEngineCodecs::zstdWindowCap() {
    SKIP_UNLESS_BUILT(ZC_METHOD_ZSTD);
    QFETCH(QByteArray, frame);
    QFETCH(quint64, memory);
    QFETCH(uint, windowLog);
    QFETCH(QByteArray, reason);
    for (const int piece : {1, 4096}) {
        const Decoded decoded = decode(
            ZC_METHOD_ZSTD, decodeParams(0, 1000, memory << 20, windowLog), frame, piece, 1000);
        // An accepted frame holds no data and zstd reports no end, so the run simply runs out of
        // input.
        if (reason.isEmpty()) {
            QCOMPARE(decoded.status, int(kRanOut));
            continue;
        }
        QCOMPARE(decoded.status, int(ZC_MEMORY_LIMIT));
        QCOMPARE(decoded.reason, reason);
    }
}

void TestEngineCodecs::zstdFramesBackToBack() {
    SKIP_UNLESS_BUILT(ZC_METHOD_ZSTD);
    const QByteArray first = mixedInput(70000);
    const QByteArray second = PlovitTest::textBytes(50000, 5);
    // A skippable frame is a magic number, a four-byte length and that many bytes, here the six of
    // "ignore". Decoders pass over it, so it adds nothing to the output.
    const QByteArray skippable = QByteArray::fromHex("502a4d18") + le32(6) + "ignore";
    const Peers::Result peer = runTool("zstd", {"-5", "-c"}, second);
    QVERIFY(peer.ok());
    // A long window, as zstd --long=31 of stdin writes, is refused with its size.
    const QByteArray stream =
        encode(ZC_METHOD_ZSTD, encodeParams(1), first).out + skippable + peer.out;
    // The declared size is that of both data frames together, 70000 + 50000. The odd pieces let
    // frame borders fall inside a piece, so the decoder has to go on with what is left of it.
    const Decoded decoded = decode(ZC_METHOD_ZSTD, decodeParams(0, 120000), stream, 3001, 2999);
    QCOMPARE(decoded.status, int(kRanOut));
    QVERIFY(decoded.out == first + second);

    // The window is forced by wlog, so even eleven bytes from standard input come in a frame that
    // asks for 2 GiB, and the refusal goes by that request.
    const Peers::Result longWindow =
        runTool("zstd", {"--long=31", "--zstd=wlog=31", "-c"}, QByteArray("small input"));
    QVERIFY(longWindow.ok());
    const Decoded refused = decode(ZC_METHOD_ZSTD, decodeParams(0, 11), longWindow.out);
    QCOMPARE(refused.status, int(ZC_MEMORY_LIMIT));
    QCOMPARE(refused.reason, QByteArray("the zstd window of 2 GiB passes the limit of 128 MiB"));
}

// The hint is pledged: the frame records the size (zstd -l reads it), and
// zstd's own checksum stays off.
void TestEngineCodecs::zstdPledgedSize() {
    SKIP_UNLESS_BUILT(ZC_METHOD_ZSTD);
    const QByteArray input = mixedInput(123457);
    // Hint 0 is the counter-check: without a pledge the size must be missing from the listing, so
    // the match cannot come from somewhere else.
    for (const quint64 hint : {quint64(0), quint64(input.size())}) {
        const Encoded encoded = encode(ZC_METHOD_ZSTD, encodeParams(3, 0, hint), input);
        QCOMPARE(encoded.status, int(ZC_STREAM_END));
        // The byte after the four of magic is the frame's descriptor, and its bit 0x04 says
        // whether a checksum follows the data.
        QCOMPARE(uchar(encoded.out[4]) & 0x04, 0);
        QTemporaryDir dir;
        QVERIFY(PlovitTest::writeFile(dir.filePath("a.zst"), encoded.out));
        const Peers::Result listed = runTool("zstd", {"-lv", dir.filePath("a.zst")}, {});
        QVERIFY2(listed.ok(), listed.err.constData());
        QCOMPARE(listed.out.contains("(123457 B)"), hint != 0);
        QVERIFY(listed.out.contains("Check: None"));
        QVERIFY(decode(ZC_METHOD_ZSTD, decodeParams(), encoded.out).out == input);
    }
}

void TestEngineCodecs::zstdWrongPledgeFails() {
    SKIP_UNLESS_BUILT(ZC_METHOD_ZSTD);
    const QByteArray input = mixedInput(5000);
    // The data has 5000 bytes, so one pledge is too small and one too large. The second can only
    // show once finish tells the encoder that no more is coming.
    for (const quint64 hint : {quint64(1000), quint64(9000)}) {
        const Encoded encoded = encode(ZC_METHOD_ZSTD, encodeParams(3, 0, hint), input, 1000);
        QCOMPARE(encoded.status, int(ZC_STREAM_ERROR));
        QCOMPARE(encoded.reason,
                 QStringLiteral("the data's size differs from the %1 pledged to the zstd frame")
                     .arg(hint == 1000 ? "1000 bytes" : "8.8 KiB")
                     .toUtf8());
    }
}

// The reader caps output at the declared size. Cut data runs out (or fills
// the size, when only the stream's closing bytes are lost) with the bytes
// before the cut right; flipped data fails, or (zstd and LZMA, whose
// streams carry no check here) may come out wrong for the entry's CRC to
// catch, but never ends as complete with wrong bytes.
void TestEngineCodecs::damagedData_data() {
    QTest::addColumn<uint>("method");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QByteArray>("reason"); // for a flip, when the method knows
    // An empty flipReason means that no fixed message is asked for, and the test then checks only
    // the general rules for flipped data.
    const struct {
        const char *name;
        uint32_t method;
        const char *flipReason;
    } methods[] = {
        {"bzip2", ZC_METHOD_BZIP2, "bzip2 data is invalid (BZ_DATA_ERROR)"},
        {"lzma", ZC_METHOD_LZMA, ""},
        {"xz", ZC_METHOD_XZ, "xz data is invalid (LZMA_DATA_ERROR)"},
        {"zstd", ZC_METHOD_ZSTD, ""},
    };
    for (const auto &m : methods) {
        QTest::addRow("%s cut in half", m.name) << uint(m.method) << "half" << QByteArray();
        QTest::addRow("%s last byte cut", m.name) << uint(m.method) << "last" << QByteArray();
        QTest::addRow("%s flipped", m.name) << uint(m.method) << "flip" << QByteArray(m.flipReason);
    }
}

void TestEngineCodecs::damagedData() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    QFETCH(QString, damage);
    QFETCH(QByteArray, reason);
    const QByteArray input = mixedInput(200000);
    QByteArray stream = encode(method, encodeParams(3), input).out;
    if (damage == "half")
        stream.truncate(stream.size() / 2);
    else if (damage == "last")
        stream.chop(1);
    else
        stream[stream.size() / 2] = char(stream[stream.size() / 2] ^ 0x10);
    // The cap is the true size, as the reader would have it from the entry, so damaged data cannot
    // give more bytes than that.
    const Decoded decoded = decode(method, decodeParams(zc_encoder_flags(method), 200000), stream,
                                   4096, 4096, input.size());
    if (damage == "half") {
        QCOMPARE(decoded.status, int(kRanOut));
        QVERIFY(decoded.out.size() < input.size());
    }
    // The last byte closes the stream: every byte of data may be out before it.
    if (damage == "last")
        QVERIFY(decoded.status == kRanOut || decoded.status == kFilled);
    if (damage != "flip") {
        // Holds for both kinds of cut: whatever came out must be the beginning of the input,
        // however short.
        QVERIFY(decoded.out == input.left(decoded.out.size()));
        return;
    }
    // A flip may end in an error, in missing data or in a full output with wrong bytes. A reported
    // end, though, is a claim that the data is whole, so it needs the right bytes.
    QVERIFY(decoded.status != ZC_STREAM_END || decoded.out == input);
    QVERIFY(decoded.status != kStuck);
    // For bzip2 and xz the check inside the stream must catch the flip, with the library's own
    // error name in the reason.
    if (!reason.isEmpty()) {
        QCOMPARE(decoded.status, int(ZC_DATA_ERROR));
        QCOMPARE(decoded.reason, reason);
    }
}

// LZMA has no row, as ZIP's LZMA header has no signature to tell foreign data by.
void TestEngineCodecs::notTheFormat_data() {
    QTest::addColumn<uint>("method");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("bzip2") << uint(ZC_METHOD_BZIP2)
                           << QByteArray("bzip2 data does not start with a bzip2 signature "
                                         "(BZ_DATA_ERROR_MAGIC)");
    QTest::newRow("xz") << uint(ZC_METHOD_XZ)
                        << QByteArray("the data is not an xz stream (LZMA_FORMAT_ERROR)");
    QTest::newRow("zstd") << uint(ZC_METHOD_ZSTD)
                          << QByteArray("zstd data is invalid (Unknown frame descriptor)");
}

void TestEngineCodecs::notTheFormat() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    QFETCH(QByteArray, reason);
    const QByteArray text = PlovitTest::textBytes(3000, 9);
    const Decoded decoded = decode(method, decodeParams(0, 3000), text);
    QCOMPARE(decoded.status, int(ZC_DATA_ERROR));
    QCOMPARE(decoded.reason, reason);
}

// One stream per entry: the decoder stops at its end and leaves the rest.
void TestEngineCodecs::dataAfterStreamIsLeft_data() {
    // There is no zstd row because its decoder goes on to the next frame and reports no end.
    QTest::addColumn<uint>("method");
    QTest::newRow("bzip2") << uint(ZC_METHOD_BZIP2);
    QTest::newRow("lzma") << uint(ZC_METHOD_LZMA);
    QTest::newRow("xz") << uint(ZC_METHOD_XZ);
}

void TestEngineCodecs::dataAfterStreamIsLeft() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    const QByteArray input = mixedInput(30000);
    const QByteArray stream = encode(method, encodeParams(2), input).out;
    // The trailer starts with a complete stream, so a decoder that went on past the first end
    // would show it by extra output and not just by an error at the junk.
    const QByteArray trailer = encode(method, encodeParams(2), "second stream").out + "junk";
    const Decoded decoded =
        decode(method, decodeParams(zc_encoder_flags(method), 30000), stream + trailer, 7000, 5000);
    QCOMPARE(decoded.status, int(ZC_STREAM_END));
    QVERIFY(decoded.out == input);
    // The end falls inside a piece that also has bytes of the trailer, so the count is right only
    // if the codec gives back what it did not use of that piece.
    QCOMPARE(int(decoded.inputLeft), trailer.size());
}

// A kept codec, started again after a failure or halfway through a stream,
// decodes the next stream exactly as a fresh one.
void TestEngineCodecs::keptDecoderActsFresh_data() {
    QTest::addColumn<uint>("method");
    QTest::newRow("bzip2") << uint(ZC_METHOD_BZIP2);
    QTest::newRow("lzma") << uint(ZC_METHOD_LZMA);
    QTest::newRow("xz") << uint(ZC_METHOD_XZ);
    QTest::newRow("zstd") << uint(ZC_METHOD_ZSTD);
}

void TestEngineCodecs::keptDecoderActsFresh() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    const QByteArray first = mixedInput(90000);
    const QByteArray second = PlovitTest::textBytes(60000, 3);
    const QByteArray firstStream = encode(method, encodeParams(1), first).out;
    // The second stream is made at another level, so the restart also has to cope with changed
    // stream settings.
    const QByteArray secondStream = encode(method, encodeParams(9), second).out;
    const zc_decode_params params = decodeParams(zc_encoder_flags(method), 90000);
    const zc_decode_params secondParams = decodeParams(zc_encoder_flags(method), 60000);
    zc_codec *codec = nullptr;
    // Halfway through the first stream, then the second.
    const Decoded part = decodeWith(&codec, method, params, firstStream, 4096, 4096, 20000);
    QCOMPARE(part.status, int(kFilled));
    Decoded next = decodeWith(&codec, method, secondParams, secondStream, 4096, 4096);
    QCOMPARE(next.status, endOf(method));
    QVERIFY(next.out == second);
    // The total counts from the latest start and not over the codec's life, or the 20000 bytes
    // from before would be in it.
    QCOMPARE(zc_total_out(codec), quint64(second.size()));
    // After a failure, the first stream whole.
    QByteArray damaged = firstStream;
    // Four bytes are enough for all the methods: they destroy the signature of bzip2, xz and zstd,
    // and for LZMA the properties' length, which is then not 5.
    damaged.replace(0, 4, "XXXX");
    const Decoded failed = decodeWith(&codec, method, params, damaged, 4096, 4096);
    // The codec's errors are negative, while the loop's own values start at 100, so this asks for
    // a real failure and not for data that ran out.
    QVERIFY(failed.status < 0);
    QVERIFY(!failed.reason.isEmpty());
    next = decodeWith(&codec, method, params, firstStream, 4096, 4096);
    QCOMPARE(next.status, endOf(method));
    QVERIFY(next.out == first);
    // The restart has to clear the old failure's text, or a good stream would be reported with a
    // stale reason.
    QCOMPARE(QByteArray(zc_reason(codec)), QByteArray());
    zc_end(codec);
}

// A kept encoder writes, at any level, the bytes a fresh one writes.
void TestEngineCodecs::keptEncoderActsFresh_data() {
    // Fills the same four rows, so a method added for the kept decoder is tested for the kept
    // encoder too.
    keptDecoderActsFresh_data();
}

void TestEngineCodecs::keptEncoderActsFresh() {
    QFETCH(uint, method);
    SKIP_UNLESS_BUILT(method);
    const QByteArray first = mixedInput(80000);
    const QByteArray second = PlovitTest::textBytes(70000, 4);
    zc_codec *codec = nullptr;
    // Left halfway, then the next entry at another level.
    zc_buffers buffers = {reinterpret_cast<const unsigned char *>(first.constData()), 40000,
                          nullptr, 0};
    QByteArray room(100, '\0');
    const zc_encode_params one = encodeParams(1);
    QCOMPARE(zc_encoder_start(&codec, method, &one), int(ZC_OK));
    buffers.next_out = reinterpret_cast<unsigned char *>(room.data());
    buffers.avail_out = 100;
    // One call without finish, with 40000 bytes offered and room for 100, leaves the encoder with
    // a stream begun and never closed.
    QCOMPARE(zc_encode(codec, &buffers, 0), int(ZC_OK));
    // Up from level 1 to 7, then down to 2: the second start follows a finished stream, the first
    // an abandoned one.
    for (const int level : {7, 2}) {
        const Encoded kept = encodeWith(&codec, method, encodeParams(level), second);
        QCOMPARE(kept.status, int(ZC_STREAM_END));
        // Equal bytes are a stricter test than a round trip, as settings left from the earlier
        // level could still give a stream that decodes.
        QVERIFY(kept.out == encode(method, encodeParams(level), second).out);
        QCOMPARE(zc_total_in(codec), quint64(second.size()));
    }
    zc_end(codec);
}

// Decoders draw what their streams need from a shared budget and give it all
// back at the end; one that the budget cannot serve is refused in words.
void TestEngineCodecs::sharedBudget_data() {
    // Signed here, unlike in the other tables: a minus in front of the number asks sharedBudget
    // for two frames.
    QTest::addColumn<int>("method");
    QTest::addColumn<qulonglong>("least"); // what the stream needs at the very least
    // A regular expression that the test ties to both ends of the message; sizes that depend on
    // the library are left open in it.
    QTest::addColumn<QString>("refusal");
    if (!PlovitTest::kHaveBzip2 && !PlovitTest::kHaveLzma && !PlovitTest::kHaveZstd)
        QSKIP("this build has no method that reserves memory");
    // 3700000 bytes lie just under the 3.6 MiB that the refusal names, which is about 3774873.
    if (PlovitTest::kHaveBzip2)
        QTest::newRow("bzip2") << 12 << qulonglong(3700000)
                               << "the bzip2 decoder needs 3.6 MiB of memory, past the memory "
                                  "limit of 1 GiB";
    // Preset 6 has an 8 MiB dictionary.
    if (PlovitTest::kHaveLzma) {
        QTest::newRow("LZMA") << 14 << qulonglong(8u << 20)
                              << "the LZMA decoder needs [0-9.]+ MiB of memory, past the memory "
                                 "limit of 1 GiB";
        QTest::newRow("xz") << 95 << qulonglong(8u << 20)
                            << "the xz stream needs [0-9.]+ MiB of memory, past the memory "
                               "limit of 1 GiB";
    }
    // Level 3 keeps a window of at least 512 KiB for 300 kB of input.
    if (PlovitTest::kHaveZstd)
        QTest::newRow("zstd")
            << 93 << qulonglong(1u << 19)
            << "the zstd window of [0-9.]+ [KM]iB passes the memory limit of 1 GiB";
    // A small frame, then one with a larger window: the second asks for more.
    if (PlovitTest::kHaveZstd)
        QTest::newRow("zstd, growing frames")
            << -93 << qulonglong(1u << 19)
            << "the zstd window of [0-9.]+ [KM]iB passes the memory limit of 1 GiB";
}

void TestEngineCodecs::sharedBudget() {
    QFETCH(int, method);
    QFETCH(qulonglong, least);
    QFETCH(QString, refusal);
    QByteArray input = mixedInput(300000);
    Encoded encoded;
    // The two-frame row: the small frame pledges its size of 2000, so its window can be small,
    // while the second has no hint and needs a larger one.
    if (method < 0) {
        method = -method;
        const QByteArray small = input.left(2000);
        encoded = encode(uint32_t(method), encodeParams(-1, 0, uint64_t(small.size())), small);
        QCOMPARE(encoded.status, int(ZC_STREAM_END));
        const Encoded second = encode(uint32_t(method), encodeParams(-1), input);
        QCOMPARE(second.status, int(ZC_STREAM_END));
        encoded.out += second.out;
        // Comes after the second frame is encoded, so that the input now matches what both frames
        // decode to, one after the other.
        input.prepend(small);
    } else {
        encoded = encode(uint32_t(method), encodeParams(-1), input);
        QCOMPARE(encoded.status, int(ZC_STREAM_END));
    }

    CountingBudget counts;
    counts.capacity = uint64_t(1) << 30;
    const zc_memory_budget budget = {reserveCounted, releaseCounted, &counts};
    zc_decode_params params = decodeParams(0, uint64_t(input.size()));
    // Params keep a pointer to the budget, so budget and counts have to live until the codec is
    // ended.
    params.limits.budget = &budget;
    zc_codec *codec = nullptr;
    // decodeWith and not decode, because the codec must still be there for zc_reserved to be
    // compared with the budget.
    const Decoded decoded =
        decodeWith(&codec, uint32_t(method), params, encoded.out, 16384, 16384, input.size());
    QCOMPARE(decoded.out, input);
    // Proves that the decoder really asked the budget for its memory; a decoder that took it past
    // the budget would leave the peak too low.
    QVERIFY2(counts.largest >= least, qPrintable(QString::number(counts.largest)));
    QCOMPARE(counts.held, zc_reserved(codec));
    // With growing frames, the decoder has to give back the first window before it asks for the
    // larger one.
    QCOMPARE(counts.heldWhenAsked, uint64_t(0));
    zc_end(codec);
    QCOMPARE(counts.held, uint64_t(0));

    // A budget with nothing left refuses the stream before it is decoded.
    CountingBudget spent;
    const zc_memory_budget empty = {reserveCounted, releaseCounted, &spent};
    params.limits.budget = &empty;
    const Decoded refused = decode(uint32_t(method), params, encoded.out);
    QCOMPARE(refused.status, int(ZC_MEMORY_LIMIT));
    QVERIFY(refused.out.isEmpty());
    // Shows that the refusal came from asking the budget and not from a check made before it.
    QVERIFY(spent.reservations > 0);
    // The wording names the 1 GiB limit of the parameters even though it was the budget that
    // refused.
    QVERIFY2(QRegularExpression(QStringLiteral("^") + refusal + QStringLiteral("$"))
                 .match(QString::fromUtf8(refused.reason))
                 .hasMatch(),
             refused.reason.constData());
    // A refused reservation must not be released afterwards: held would wrap below zero and show
    // here.
    QCOMPARE(spent.held, uint64_t(0));
}

// Runs the tests in a QCoreApplication, so no display is needed. The .moc file is included below
// because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEngineCodecs)
#include "tst_engine_codecs.moc"
