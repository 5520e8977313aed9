#include "deflate_blocks.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#ifdef PLOVIT_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

inline uint64_t loadLittle64(const unsigned char *bytes) {
    uint64_t value;
    memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
}

// ---- the walk's bits -----------------------------------------------------------

// The stream is read through 64 bits, the next one lowest, refilled eight
// bytes at a time. Past the end zeros come in and are counted, so a stream
// cut short shows in its position rather than in a test for every bit.
struct BitReader {
    const unsigned char *data;
    size_t size;
    size_t pos;     // bytes taken into bits
    size_t phantom; // zero bytes taken past the end
    uint64_t bits;
    unsigned count; // how many of bits are the stream's next ones
};

void startReaderAt(BitReader *in, const unsigned char *data, size_t size, size_t pos) {
    in->data = data;
    in->size = size;
    in->pos = pos;
    in->phantom = 0;
    in->bits = 0;
    in->count = 0;
}

// Near the end a byte at a time; the fast refill never runs after this one
// (fewer than 8 bytes stay left), so count may reach 64 here.
void refillSlowly(BitReader *in) {
    while (in->count <= 56) {
        if (in->pos < in->size)
            in->bits |= uint64_t(in->data[in->pos++]) << in->count;
        else
            ++in->phantom;
        in->count += 8;
    }
}

// Leaves at least 56 bits. The bits above count already hold the bytes that
// follow, so or-ing them in again changes nothing.
inline void refill(BitReader *in) {
    if (in->size - in->pos >= 8) {
        in->bits |= loadLittle64(in->data + in->pos) << in->count;
        in->pos += (63 - in->count) >> 3;
        in->count |= 56;
        return;
    }
    refillSlowly(in);
}

inline uint64_t bitPosition(const BitReader *in) {
    return uint64_t(in->pos + in->phantom) * 8 - in->count;
}

inline bool overran(const BitReader *in) {
    return in->phantom != 0 && bitPosition(in) > uint64_t(in->size) * 8;
}

inline void dropBits(BitReader *in, unsigned count) {
    in->bits >>= count;
    in->count -= count;
}

inline unsigned takeBits(BitReader *in, unsigned count) {
    const unsigned value = unsigned(in->bits & ((uint64_t(1) << count) - 1));
    dropBits(in, count);
    return value;
}

// ---- code tables ---------------------------------------------------------------

enum : unsigned {
    kLiteralRootBits = 10,
    kDistanceRootBits = 9,
    kCodeLengthRootBits = 7,
    kMaxCodeBits = 15,
    kFixedLiteralCodes = 288,
    kMaxLiteralCodes = 286,
    kFixedDistanceCodes = 32,
    kMaxDistanceCodes = 30,
    kCodeLengthCodes = 19,
    // Root tables and room for their sub-tables: more than any complete
    // literal code needs, and a distance code's 32 sub-tables of 64 at most.
    // A code that would pass it is refused, never written past.
    kLiteralTableSize = 1024 + 1536,
    kDistanceTableSize = 512 + 2048,
    kCodeLengthTableSize = 1u << kCodeLengthRootBits,
};

// A table entry: bits 0-2 its kind, 3-7 the bits its code and the extra bits
// after it take in all (a link: its sub-table's width), 16-31 a link's
// sub-table offset or a code-length symbol. The walk decodes no values: it
// only needs to know how far each symbol reaches.
enum : unsigned {
    kKindSkip = 0,   // a literal, a distance or a code length
    kKindLength = 1, // a match length: a distance follows
    kKindEnd = 2,
    kKindLink = 3,
    kKindInvalid = 4,
};

inline uint32_t makeEntry(unsigned kind, unsigned bits, unsigned value) {
    return kind | (bits << 3) | (value << 16);
}
inline unsigned kindOf(uint32_t entry) {
    return entry & 7;
}
inline unsigned bitsOf(uint32_t entry) {
    return (entry >> 3) & 31;
}
inline unsigned valueOf(uint32_t entry) {
    return entry >> 16;
}

const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint8_t kDistanceExtra[kMaxDistanceCodes] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                   4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                   9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

enum TableUse { kLiteralTable, kDistanceTable, kCodeLengthTable };

uint32_t entryFor(TableUse use, unsigned symbol, unsigned bits) {
    if (use == kCodeLengthTable)
        return makeEntry(kKindSkip, bits, symbol);
    if (use == kDistanceTable)
        return symbol < kMaxDistanceCodes ? makeEntry(kKindSkip, bits + kDistanceExtra[symbol], 0)
                                          : makeEntry(kKindInvalid, 0, 0);
    if (symbol < 256)
        return makeEntry(kKindSkip, bits, 0);
    if (symbol == 256)
        return makeEntry(kKindEnd, bits, 0);
    if (symbol < kMaxLiteralCodes)
        return makeEntry(kKindLength, bits + kLengthExtra[symbol - 257], 0);
    return makeEntry(kKindInvalid, 0, 0);
}

unsigned reversed(unsigned code, unsigned bits) {
    unsigned result = 0;
    for (unsigned i = 0; i < bits; ++i, code >>= 1)
        result = (result << 1) | (code & 1);
    return result;
}

// Puts entry at every index of a table of size whose low bits are index.
void fillEvery(uint32_t *table, unsigned index, unsigned bits, unsigned size, uint32_t entry) {
    for (unsigned at = index; at < size; at += 1u << bits)
        table[at] = entry;
}

// Whether code lengths whose counts are given make a code that may be used:
// complete, or (not for the code lengths' own code) a lone one-bit code or
// none at all.
bool usableCode(const unsigned *counts, unsigned used, TableUse use) {
    int left = 1;
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
        left = 2 * left - int(counts[bits]);
        if (left < 0)
            return false;
    }
    if (left == 0)
        return true;
    return use != kCodeLengthTable && (used == 0 || (used == 1 && counts[1] == 1));
}

// Builds the lookup table of a canonical code from its lengths: a root table
// of rootBits, and sub-tables behind it for longer codes. False when the
// lengths make no usable code.
bool buildTable(const uint8_t *lengths, unsigned symbols, TableUse use, unsigned rootBits,
                uint32_t *table, unsigned capacity) {
    unsigned counts[kMaxCodeBits + 1] = {};
    for (unsigned s = 0; s < symbols; ++s)
        ++counts[lengths[s]];
    const unsigned used = symbols - counts[0];
    if (!usableCode(counts, used, use))
        return false;

    const unsigned rootSize = 1u << rootBits;
    for (unsigned i = 0; i < rootSize; ++i)
        table[i] = makeEntry(kKindInvalid, 0, 0);

    // Symbols in canonical order (by length, then by symbol), with their codes.
    unsigned offsets[kMaxCodeBits + 2] = {};
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits)
        offsets[bits + 1] = offsets[bits] + counts[bits];
    uint16_t sorted[kFixedLiteralCodes];
    for (unsigned s = 0; s < symbols; ++s)
        if (lengths[s] != 0)
            sorted[offsets[lengths[s]]++] = uint16_t(s);
    unsigned nextCode[kMaxCodeBits + 1] = {};
    unsigned code = 0;
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
        code = (code + (bits > 1 ? counts[bits - 1] : 0)) << 1;
        nextCode[bits] = code;
    }
    uint16_t codes[kFixedLiteralCodes];
    for (unsigned i = 0; i < used; ++i)
        codes[i] = uint16_t(nextCode[lengths[sorted[i]]]++);

    unsigned subAt = rootSize;
    unsigned i = 0;
    while (i < used) {
        const unsigned symbol = sorted[i];
        const unsigned bits = lengths[symbol];
        if (bits <= rootBits) {
            fillEvery(table, reversed(codes[i], bits), bits, rootSize, entryFor(use, symbol, bits));
            ++i;
            continue;
        }
        // Longer codes with the same first rootBits bits lie together in
        // canonical order, the longest last: it sets the sub-table's width.
        const unsigned prefix = unsigned(codes[i]) >> (bits - rootBits);
        unsigned last = i;
        while (last + 1 < used &&
               (unsigned(codes[last + 1]) >> (lengths[sorted[last + 1]] - rootBits)) == prefix)
            ++last;
        const unsigned width = lengths[sorted[last]] - rootBits;
        const unsigned subSize = 1u << width;
        if (subAt + subSize > capacity)
            return false;
        table[reversed(prefix, rootBits)] = makeEntry(kKindLink, width, subAt);
        for (unsigned k = 0; k < subSize; ++k)
            table[subAt + k] = makeEntry(kKindInvalid, 0, 0);
        for (; i <= last; ++i) {
            const unsigned length = lengths[sorted[i]];
            const unsigned own = length - rootBits;
            const unsigned tail = codes[i] & ((1u << own) - 1);
            fillEvery(table + subAt, reversed(tail, own), own, subSize,
                      entryFor(use, sorted[i], length));
        }
        subAt += subSize;
    }
    return true;
}

// A sub-table entry counts the root bits in its own.
inline uint32_t lookUp(const uint32_t *table, unsigned rootBits, uint64_t bits) {
    const uint32_t entry = table[bits & ((1u << rootBits) - 1)];
    if (kindOf(entry) != kKindLink)
        return entry;
    return table[valueOf(entry) + ((bits >> rootBits) & ((1u << bitsOf(entry)) - 1))];
}

struct FixedTables {
    uint32_t literals[kLiteralTableSize];
    uint32_t distances[kDistanceTableSize];
    FixedTables() {
        uint8_t lengths[kFixedLiteralCodes];
        for (unsigned s = 0; s < kFixedLiteralCodes; ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        buildTable(lengths, kFixedLiteralCodes, kLiteralTable, kLiteralRootBits, literals,
                   kLiteralTableSize);
        memset(lengths, 5, kFixedDistanceCodes);
        buildTable(lengths, kFixedDistanceCodes, kDistanceTable, kDistanceRootBits, distances,
                   kDistanceTableSize);
    }
};

const FixedTables &fixedTables() {
    static const FixedTables tables;
    return tables;
}

struct DynamicTables {
    uint32_t literals[kLiteralTableSize];
    uint32_t distances[kDistanceTableSize];
};

// ---- the walk's blocks -----------------------------------------------------------

// Steps over a stored block's length, its check and its bytes.
int skipStoredBlock(BitReader *in) {
    dropBits(in, in->count & 7);
    const uint64_t at = bitPosition(in) / 8;
    if (at + 4 > in->size)
        return ZDB_DATA_ERROR;
    const unsigned char *header = in->data + at;
    const unsigned length = header[0] | unsigned(header[1]) << 8;
    const unsigned check = header[2] | unsigned(header[3]) << 8;
    if (length != (~check & 0xFFFFu) || at + 4 + length > in->size)
        return ZDB_DATA_ERROR;
    startReaderAt(in, in->data, in->size, size_t(at + 4 + length));
    return ZDB_OK;
}

// Reads a dynamic block's code lengths and builds its two tables.
int readDynamicTables(BitReader *in, DynamicTables *tables) {
    refill(in);
    const unsigned literalCount = takeBits(in, 5) + 257;
    const unsigned distanceCount = takeBits(in, 5) + 1;
    const unsigned lengthCodeCount = takeBits(in, 4) + 4;
    if (literalCount > kMaxLiteralCodes || distanceCount > kMaxDistanceCodes)
        return ZDB_DATA_ERROR;
    uint8_t lengthLengths[kCodeLengthCodes] = {};
    for (unsigned i = 0; i < lengthCodeCount; ++i) {
        refill(in);
        lengthLengths[kCodeLengthOrder[i]] = uint8_t(takeBits(in, 3));
    }
    uint32_t lengthTable[kCodeLengthTableSize];
    if (!buildTable(lengthLengths, kCodeLengthCodes, kCodeLengthTable, kCodeLengthRootBits,
                    lengthTable, kCodeLengthTableSize))
        return ZDB_DATA_ERROR;

    uint8_t lengths[kMaxLiteralCodes + kMaxDistanceCodes];
    const unsigned total = literalCount + distanceCount;
    unsigned filled = 0;
    while (filled < total) {
        refill(in);
        if (overran(in))
            return ZDB_DATA_ERROR;
        const uint32_t entry = lengthTable[in->bits & (kCodeLengthTableSize - 1)];
        if (kindOf(entry) != kKindSkip)
            return ZDB_DATA_ERROR;
        dropBits(in, bitsOf(entry));
        const unsigned symbol = valueOf(entry);
        if (symbol < 16) {
            lengths[filled++] = uint8_t(symbol);
            continue;
        }
        unsigned repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (filled == 0)
                return ZDB_DATA_ERROR;
            value = lengths[filled - 1];
            repeat = 3 + takeBits(in, 2);
        } else if (symbol == 17) {
            repeat = 3 + takeBits(in, 3);
        } else {
            repeat = 11 + takeBits(in, 7);
        }
        if (filled + repeat > total)
            return ZDB_DATA_ERROR;
        memset(lengths + filled, value, repeat);
        filled += repeat;
    }
    // A block without an end-of-block code could never end.
    if (lengths[256] == 0)
        return ZDB_DATA_ERROR;
    if (!buildTable(lengths, literalCount, kLiteralTable, kLiteralRootBits, tables->literals,
                    kLiteralTableSize) ||
        !buildTable(lengths + literalCount, distanceCount, kDistanceTable, kDistanceRootBits,
                    tables->distances, kDistanceTableSize))
        return ZDB_DATA_ERROR;
    return ZDB_OK;
}

// Steps over a Huffman block's symbols up to its end code, one literal or
// one length and its distance per refill (20 and 28 bits at most of the 56).
// The distance is looked up whatever the symbol and counted only after a
// length, so literals and matches take one path without a branch between.
int skipCodedBlock(BitReader *in, const uint32_t *literals, const uint32_t *distances) {
    for (;;) {
        refill(in);
        if (overran(in))
            return ZDB_DATA_ERROR;
        const uint32_t entry = lookUp(literals, kLiteralRootBits, in->bits);
        const unsigned kind = kindOf(entry);
        if (kind > kKindLength) {
            if (kind != kKindEnd)
                return ZDB_DATA_ERROR;
            dropBits(in, bitsOf(entry));
            return overran(in) ? ZDB_DATA_ERROR : ZDB_OK;
        }
        const unsigned used = bitsOf(entry);
        const uint32_t distance = lookUp(distances, kDistanceRootBits, in->bits >> used);
        const unsigned isLength = kind; // 1 for a length, 0 for a literal
        if (isLength & unsigned(kindOf(distance) != kKindSkip))
            return ZDB_DATA_ERROR;
        dropBits(in, used + (bitsOf(distance) & (0u - isLength)));
    }
}

// ---- text --------------------------------------------------------------------------

// Among bytes below 32, those that make data binary and those that make it
// text; every byte from 32 up is text, and the rest (7, 8, 11, 12, 26, 27)
// tell nothing.
const uint32_t kBinaryControls = 0xF3FFC07Fu; // 0-6, 14-25, 28-31
const uint32_t kTextControls = 0x00002600u;   // 9, 10, 13

enum ByteClass { kNeutral, kText, kBinary };

inline ByteClass classOf(unsigned char byte) {
    if (byte >= 32)
        return kText;
    if (kBinaryControls & (1u << byte))
        return kBinary;
    return kTextControls & (1u << byte) ? kText : kNeutral;
}

// The high bit of each of eight bytes that is below 32, exactly: adding 96
// to a byte's low seven bits carries into its high bit from 32 up.
inline uint64_t controlBytes(uint64_t word) {
    const uint64_t ones = 0x0101010101010101u;
    return ~(((word & ones * 0x7F) + ones * 0x60) | word) & ones * 0x80;
}

} // namespace

int zdb_find_stream_end(const unsigned char *data, size_t length, zdb_stream_end *end) {
    if (data == nullptr || end == nullptr)
        return ZDB_DATA_ERROR;
    const FixedTables &fixed = fixedTables();
    DynamicTables dynamic;
    BitReader in;
    startReaderAt(&in, data, length, 0);
    for (;;) {
        refill(&in);
        if (overran(&in))
            return ZDB_DATA_ERROR;
        const uint64_t headerBit = bitPosition(&in);
        const unsigned isFinal = takeBits(&in, 1);
        const unsigned type = takeBits(&in, 2);
        int status = ZDB_DATA_ERROR;
        if (type == 0) {
            status = skipStoredBlock(&in);
        } else if (type == 1) {
            status = skipCodedBlock(&in, fixed.literals, fixed.distances);
        } else if (type == 2) {
            status = readDynamicTables(&in, &dynamic);
            if (status == ZDB_OK)
                status = skipCodedBlock(&in, dynamic.literals, dynamic.distances);
        }
        if (status != ZDB_OK)
            return status;
        if (isFinal) {
            end->final_bit = headerBit;
            end->end_bit = bitPosition(&in);
            return end->end_bit <= uint64_t(length) * 8 ? ZDB_OK : ZDB_DATA_ERROR;
        }
    }
}

int zdb_open_stream_end(unsigned char *data, size_t *length, size_t capacity) {
    if (length == nullptr)
        return ZDB_DATA_ERROR;
    zdb_stream_end end;
    const int status = zdb_find_stream_end(data, *length, &end);
    if (status != ZDB_OK)
        return status;
    // The empty stored block's three header bits (not final, stored) are
    // zeros, and so is the rest of their byte; its length 0 and check follow.
    const size_t endByte = size_t(end.end_bit / 8);
    const unsigned endShift = unsigned(end.end_bit % 8);
    const size_t lengthAt = size_t((end.end_bit + 3 + 7) / 8);
    if (lengthAt + 4 > capacity)
        return ZDB_BUF_ERROR;
    data[end.final_bit / 8] &= static_cast<unsigned char>(~(1u << (end.final_bit % 8)));
    if (endShift == 0)
        data[endByte] = 0;
    else
        data[endByte] &= static_cast<unsigned char>((1u << endShift) - 1);
    for (size_t i = endByte + 1; i < lengthAt; ++i)
        data[i] = 0;
    const unsigned char emptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    memcpy(data + lengthAt, emptyStored, sizeof emptyStored);
    *length = lengthAt + 4;
    return ZDB_OK;
}

namespace {

// The verdict on control bytes found at the set bits of a mask (bit i for
// data[i]): -1 when one is binary, 1 when one is text, else 0.
template <typename Mask>
inline int judgeControls(const unsigned char *data, Mask controls, int step) {
    int verdict = 0;
    for (; controls != 0; controls &= controls - 1) {
        const ByteClass kind =
            classOf(data[size_t(__builtin_ctzll(uint64_t(controls))) / size_t(step)]);
        if (kind == kBinary)
            return -1;
        if (kind == kText)
            verdict = 1;
    }
    return verdict;
}

#ifdef __SSE2__
// The bytes below 32 among 16, one bit each: a byte is below 32 when the
// smaller of it and 31 is itself.
inline unsigned controlMask16(const unsigned char *data) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data));
    const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(31)), bytes);
    return unsigned(_mm_movemask_epi8(below));
}
#endif

} // namespace

int zdb_looks_like_text(const unsigned char *data, size_t length) {
    bool text = false;
    size_t at = 0;
#ifdef __SSE2__
    // Most of a small file's cost before it is deflated: 32 bytes a step,
    // where a line of text has about one control byte.
    for (; at + 32 <= length; at += 32) {
        const uint32_t controls =
            controlMask16(data + at) | (uint32_t(controlMask16(data + at + 16)) << 16);
        if (controls != 0xFFFFFFFFu)
            text = true;
        if (controls != 0) {
            const int verdict = judgeControls(data + at, controls, 1);
            if (verdict < 0)
                return 0;
            text = text || verdict > 0;
        }
    }
#endif
    for (; at + 8 <= length; at += 8) {
        const uint64_t controls = controlBytes(loadLittle64(data + at));
        // Any byte of 32 or more is text; only the control bytes need a look,
        // and a line of text has one in about every eighth word.
        if (controls != 0x8080808080808080u)
            text = true;
        const int verdict = judgeControls(data + at, controls, 8);
        if (verdict < 0)
            return 0;
        text = text || verdict > 0;
    }
    for (; at < length; ++at) {
        const ByteClass kind = classOf(data[at]);
        if (kind == kBinary)
            return 0;
        text = text || kind == kText;
    }
    return text ? 1 : 0;
}

// ---- the block compressor ------------------------------------------------------

namespace {

int resolvedLevel(int level) {
    return level < 0 ? 6 : level;
}

} // namespace

#ifdef PLOVIT_HAVE_LIBDEFLATE

struct zdb_compressor {
    libdeflate_compressor *deflater;
};

int zdb_max_level(void) {
    return 12;
}

size_t zdb_dictionary_size(void) {
    return 0;
}

zdb_compressor *zdb_compressor_new(int level) {
    if (level < -1 || level > zdb_max_level())
        return nullptr;
    zdb_compressor *compressor = static_cast<zdb_compressor *>(malloc(sizeof(zdb_compressor)));
    if (compressor == nullptr)
        return nullptr;
    compressor->deflater = libdeflate_alloc_compressor(resolvedLevel(level));
    if (compressor->deflater == nullptr) {
        free(compressor);
        return nullptr;
    }
    return compressor;
}

void zdb_compressor_free(zdb_compressor *compressor) {
    if (compressor == nullptr)
        return;
    libdeflate_free_compressor(compressor->deflater);
    free(compressor);
}

// libdeflate's own bound, and the empty stored block that may follow.
size_t zdb_compress_bound(zdb_compressor *compressor, size_t length) {
    return libdeflate_deflate_compress_bound(compressor->deflater, length) + 5;
}

int zdb_compress_block(zdb_compressor *compressor, const unsigned char *, size_t,
                       const unsigned char *input, size_t length, int last, unsigned char *out,
                       size_t capacity, size_t *written, int *text) {
    // An empty stream is one final fixed block holding only its end code, two
    // bytes as zlib writes it; libdeflate would spend five on a stored block.
    static const unsigned char emptyFinal[2] = {0x03, 0x00};
    if (length == 0 && last) {
        if (capacity < sizeof emptyFinal)
            return ZDB_BUF_ERROR;
        memcpy(out, emptyFinal, sizeof emptyFinal);
        *written = sizeof emptyFinal;
        *text = 0;
        return ZDB_OK;
    }
    static const unsigned char nothing = 0;
    const size_t room = last ? capacity : capacity > 5 ? capacity - 5 : 0;
    size_t size =
        room == 0 ? 0
                  : libdeflate_deflate_compress(compressor->deflater, length > 0 ? input : &nothing,
                                                length, out, room);
    if (size == 0)
        return ZDB_BUF_ERROR;
    // libdeflate's output is ours to trust; a walk that fails on it is a bug
    // of the walk, told as a failure rather than joined wrongly.
    if (!last && zdb_open_stream_end(out, &size, capacity) != ZDB_OK)
        return ZDB_DATA_ERROR;
    *written = size;
    *text = zdb_looks_like_text(input, length);
    return ZDB_OK;
}

#else

// zlib's compressor is set up once and reset for each block: starting one
// allocates a quarter of a megabyte, more than a small file costs to deflate.
struct zdb_compressor {
    z_stream stream;
};

int zdb_max_level(void) {
    return 9;
}

size_t zdb_dictionary_size(void) {
    return 32 * 1024;
}

zdb_compressor *zdb_compressor_new(int level) {
    if (level < -1 || level > zdb_max_level())
        return nullptr;
    zdb_compressor *compressor = static_cast<zdb_compressor *>(calloc(1, sizeof(zdb_compressor)));
    if (compressor == nullptr)
        return nullptr;
    if (deflateInit2(&compressor->stream, resolvedLevel(level), Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        free(compressor);
        return nullptr;
    }
    return compressor;
}

void zdb_compressor_free(zdb_compressor *compressor) {
    if (compressor == nullptr)
        return;
    deflateEnd(&compressor->stream);
    free(compressor);
}

// zlib's bound covers a finished stream; a sync flush adds its empty stored
// block, five bytes, and a few bits of the open block before it.
size_t zdb_compress_bound(zdb_compressor *compressor, size_t length) {
    return size_t(deflateBound(&compressor->stream, uLong(length))) + 16;
}

int zdb_compress_block(zdb_compressor *compressor, const unsigned char *dictionary,
                       size_t dictionary_length, const unsigned char *input, size_t length,
                       int last, unsigned char *out, size_t capacity, size_t *written, int *text) {
    z_stream *stream = &compressor->stream;
    if (deflateReset(stream) != Z_OK)
        return ZDB_MEM_ERROR;
    if (dictionary_length > 0 &&
        deflateSetDictionary(stream, dictionary, uInt(dictionary_length)) != Z_OK)
        return ZDB_MEM_ERROR;
    const size_t room = capacity < size_t(UINT_MAX) ? capacity : size_t(UINT_MAX);
    stream->next_in = const_cast<Bytef *>(input);
    stream->avail_in = uInt(length);
    stream->next_out = out;
    stream->avail_out = uInt(room);
    const int status = deflate(stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool done = last ? status == Z_STREAM_END : status == Z_OK && stream->avail_out > 0;
    if (!done)
        return status == Z_OK || status == Z_BUF_ERROR ? ZDB_BUF_ERROR : ZDB_MEM_ERROR;
    *written = room - stream->avail_out;
    // zlib's own guess, from the literals of its first block, as this build
    // has always recorded.
    *text = stream->data_type == Z_TEXT ? 1 : 0;
    return ZDB_OK;
}

#endif
