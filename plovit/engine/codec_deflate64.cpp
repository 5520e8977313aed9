#include <cstdlib>
#include <cstring>

#include "codec_method.h"

// Deflate64 (method 9): deflate's blocks with a 64 KiB window, length code
// 285 taking 16 extra bits over a base of 3, and distance codes 30 and 31.
// zlib does not decode it, so the decoder is ours.
//
// Output is decoded into a window of our own and copied out from there: the
// window keeps the last 64 KiB as history, decoding may run ahead of the
// caller's room, and whatever the room did not take waits for the next call.
// A failure found while running ahead is told only once every byte before
// it is out, as a decoder that stopped at the room's end would tell it.

namespace {

enum : uint32_t {
    kHistory = 65536,
    kWindowSize = kHistory + 448 * 1024,
    // Match copies write in chunks of up to 16 bytes and may pass their end.
    kWindowSlack = 32,
    // Sliding keeps 64 KiB; it waits until less than this is left in front.
    kSlideRoom = 224 * 1024,
    // The fast loop reads 8 bytes at a time, twice per symbol at most.
    kFastInput = 16,
};

enum : unsigned {
    kLiteralRootBits = 10,
    kDistanceRootBits = 8,
    kCodeLengthBits = 7,
    kMaxCodeBits = 15,
    kLiteralCodes = 288,
    kMaxLiteralCodes = 286,
    kDistanceCodes = 32,
    kCodeLengthCodes = 19,
    // Root tables plus the most their sub-tables can take for a complete code.
    kLiteralTableSize = 1024 + 1536,
    kDistanceTableSize = 256 + 512,
};

// A table entry: bits 0-4 the code's bits at this level, 5-7 its kind, 8-12
// the extra bits that follow it (or a link's sub-table width), 16-31 the
// literal, base value or sub-table offset.
enum : unsigned {
    kKindLiteral = 0,
    kKindLength = 1,
    kKindEnd = 2,
    kKindLink = 3,
    kKindInvalid = 4,
    kKindDistance = 5,
};

inline uint32_t makeEntry(unsigned bits, unsigned kind, unsigned extra, unsigned value) {
    return bits | (kind << 5) | (extra << 8) | (value << 16);
}
inline unsigned entryBits(uint32_t entry) {
    return entry & 31;
}
inline unsigned entryKind(uint32_t entry) {
    return (entry >> 5) & 7;
}
inline unsigned entryExtra(uint32_t entry) {
    return (entry >> 8) & 31;
}
inline unsigned entryValue(uint32_t entry) {
    return entry >> 16;
}

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
const uint16_t kDistanceBase[32] = {1,    2,    3,    4,     5,     7,     9,     13,
                                    17,   25,   33,   49,    65,    97,    129,   193,
                                    257,  385,  513,  769,   1025,  1537,  2049,  3073,
                                    4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
const uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                    11, 4,  12, 3, 13, 2, 14, 1, 15};

enum Mode {
    kAtBlockHeader,
    kAtStoredHeader,
    kInStoredBlock,
    kAtTableCounts,
    kAtCodeLengthLengths,
    kAtCodeLengths,
    kAtSymbol,
    kAtLengthExtra,
    kAtDistance,
    kAtDistanceExtra,
    kInMatch,
    kDone,
    kFailed,
};

enum TableUse { kLiteralTable, kDistanceTable, kCodeLengthTable };

// Why decoding stopped for now.
enum Step { kNeedInput, kWindowFull, kStopped };

struct Deflate64State {
    uint64_t bits;  // bits read ahead, the next one lowest
    unsigned count; // how many of them are taken from the input
    Mode mode;
    int final_block;
    const char *failure; // the reason, once failed

    uint32_t stored_left;
    unsigned literal_count;
    unsigned distance_count;
    unsigned code_length_count;
    unsigned lengths_read;
    uint32_t length; // the match being decoded or copied
    uint32_t distance;
    uint32_t pending; // a symbol's base value while its extra bits are awaited
    unsigned pending_extra;
    uint8_t lengths[kMaxLiteralCodes + kDistanceCodes];
    uint8_t code_length_lengths[kCodeLengthCodes];

    const uint32_t *literal_table;
    const uint32_t *distance_table;
    uint32_t code_length_table[1u << kCodeLengthBits];
    uint32_t dynamic_literals[kLiteralTableSize];
    uint32_t dynamic_distances[kDistanceTableSize];
    uint32_t fixed_literals[kLiteralTableSize];
    uint32_t fixed_distances[kDistanceTableSize];

    unsigned char *window;
    uint32_t write_pos; // decoded up to here
    uint32_t read_pos;  // copied out up to here
};

struct Input {
    const unsigned char *next;
    const unsigned char *end;
};

Deflate64State *stateOf(const zc_codec *codec) {
    return static_cast<Deflate64State *>(codec->state);
}

// ---- code tables -----------------------------------------------------------

uint32_t symbolEntry(TableUse use, unsigned symbol, unsigned bits) {
    if (use == kCodeLengthTable)
        return makeEntry(bits, kKindLiteral, 0, symbol);
    if (use == kDistanceTable)
        return makeEntry(bits, kKindDistance, kDistanceExtra[symbol], kDistanceBase[symbol]);
    if (symbol < 256)
        return makeEntry(bits, kKindLiteral, 0, symbol);
    if (symbol == 256)
        return makeEntry(bits, kKindEnd, 0, 0);
    if (symbol <= 285)
        return makeEntry(bits, kKindLength, kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
    return makeEntry(bits, kKindInvalid, 0, 0);
}

unsigned reverseBits(unsigned code, unsigned bits) {
    unsigned reversed = 0;
    for (unsigned i = 0; i < bits; ++i, code >>= 1)
        reversed = (reversed << 1) | (code & 1);
    return reversed;
}

// Puts entry at every index whose low `bits` bits are `index`, in a table of
// `size` entries.
void fillEntry(uint32_t *table, unsigned index, unsigned bits, unsigned size, uint32_t entry) {
    for (unsigned at = index; at < size; at += 1u << bits)
        table[at] = entry;
}

// Builds the lookup table for a canonical code from its lengths: a root table
// of rootBits, with sub-tables behind it for longer codes. Returns false for
// an over-subscribed set, or an incomplete one (except one code of one bit
// where allowed, and no code at all for distances).
bool buildTable(const uint8_t *lengths, unsigned symbols, TableUse use, unsigned rootBits,
                uint32_t *table, unsigned capacity) {
    unsigned counts[kMaxCodeBits + 1] = {};
    for (unsigned s = 0; s < symbols; ++s)
        ++counts[lengths[s]];
    int left = 1;
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
        left = (left << 1) - int(counts[bits]);
        if (left < 0)
            return false;
    }
    const unsigned used = symbols - counts[0];
    const bool lone = used == 1 && counts[1] == 1;
    if (left > 0 && !(use == kDistanceTable && (used == 0 || lone)))
        return false;

    const unsigned rootSize = 1u << rootBits;
    const uint32_t invalid = makeEntry(rootBits, kKindInvalid, 0, 0);
    for (unsigned i = 0; i < rootSize; ++i)
        table[i] = invalid;

    // Symbols in canonical order (by length, then by symbol), with their codes.
    unsigned offsets[kMaxCodeBits + 2] = {};
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits)
        offsets[bits + 1] = offsets[bits] + counts[bits];
    uint16_t sorted[kLiteralCodes];
    for (unsigned s = 0; s < symbols; ++s)
        if (lengths[s] != 0)
            sorted[offsets[lengths[s]]++] = uint16_t(s);
    unsigned nextCode[kMaxCodeBits + 1] = {};
    unsigned code = 0;
    for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
        code = (code + counts[bits - 1] * (bits > 1)) << 1;
        nextCode[bits] = code;
    }
    uint16_t codes[kLiteralCodes];
    for (unsigned i = 0; i < used; ++i)
        codes[i] = uint16_t(nextCode[lengths[sorted[i]]]++);

    unsigned subAt = rootSize;
    unsigned i = 0;
    while (i < used) {
        const unsigned symbol = sorted[i];
        const unsigned bits = lengths[symbol];
        if (bits <= rootBits) {
            fillEntry(table, reverseBits(codes[i], bits), bits, rootSize,
                      symbolEntry(use, symbol, bits));
            ++i;
            continue;
        }
        // The longer codes sharing these first rootBits bits lie together in
        // canonical order, the longest last: it sets the sub-table's width.
        const unsigned prefix = codes[i] >> (bits - rootBits);
        unsigned last = i;
        while (last + 1 < used &&
               (unsigned(codes[last + 1]) >> (lengths[sorted[last + 1]] - rootBits)) == prefix)
            ++last;
        const unsigned width = lengths[sorted[last]] - rootBits;
        const unsigned subSize = 1u << width;
        if (subAt + subSize > capacity)
            return false;
        table[reverseBits(prefix, rootBits)] = makeEntry(rootBits, kKindLink, width, subAt);
        for (unsigned k = 0; k < subSize; ++k)
            table[subAt + k] = makeEntry(width, kKindInvalid, 0, 0);
        for (; i <= last; ++i) {
            const unsigned own = lengths[sorted[i]] - rootBits;
            const unsigned tail = codes[i] & ((1u << own) - 1);
            fillEntry(table + subAt, reverseBits(tail, own), own, subSize,
                      symbolEntry(use, sorted[i], own));
        }
        subAt += subSize;
    }
    return true;
}

void buildFixedTables(Deflate64State *state) {
    uint8_t lengths[kLiteralCodes];
    for (unsigned s = 0; s < kLiteralCodes; ++s)
        lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    buildTable(lengths, kLiteralCodes, kLiteralTable, kLiteralRootBits, state->fixed_literals,
               kLiteralTableSize);
    memset(lengths, 5, kDistanceCodes);
    buildTable(lengths, kDistanceCodes, kDistanceTable, kDistanceRootBits, state->fixed_distances,
               kDistanceTableSize);
}

// The entry the next bits select, and in *total every bit its code takes.
inline uint32_t lookUp(const uint32_t *table, unsigned rootBits, uint64_t bits, unsigned *total) {
    const uint32_t entry = table[bits & ((1u << rootBits) - 1)];
    if (entryKind(entry) != kKindLink) {
        *total = entryBits(entry);
        return entry;
    }
    const uint32_t inner =
        table[entryValue(entry) + ((bits >> rootBits) & ((1u << entryExtra(entry)) - 1))];
    *total = rootBits + entryBits(inner);
    return inner;
}

// ---- the bit reader (careful path) -------------------------------------------

bool needBits(Deflate64State *state, Input *in, unsigned wanted) {
    while (state->count < wanted) {
        if (in->next == in->end)
            return false;
        state->bits |= uint64_t(*in->next++) << state->count;
        state->count += 8;
    }
    return true;
}

uint32_t takeBits(Deflate64State *state, unsigned count) {
    const uint32_t value = uint32_t(state->bits & ((uint64_t(1) << count) - 1));
    state->bits >>= count;
    state->count -= count;
    return value;
}

// Takes the entry the next code selects; false when more input is wanted.
bool takeSymbol(Deflate64State *state, Input *in, const uint32_t *table, unsigned rootBits,
                uint32_t *entry) {
    for (;;) {
        unsigned total = 0;
        const uint32_t found = lookUp(table, rootBits, state->bits, &total);
        if (total <= state->count) {
            takeBits(state, total);
            *entry = found;
            return true;
        }
        if (!needBits(state, in, state->count + 1))
            return false;
    }
}

Step fail(Deflate64State *state, const char *reason) {
    state->mode = kFailed;
    state->failure = reason;
    return kStopped;
}

void endBlock(Deflate64State *state) {
    state->mode = state->final_block ? kDone : kAtBlockHeader;
}

// ---- match copies --------------------------------------------------------------

// Copies a match of length bytes from distance back; may write up to 15
// bytes past its end, into room not yet decoded (or the window's slack).
inline void copyMatch(unsigned char *out, uint32_t distance, uint32_t length) {
    const unsigned char *from = out - distance;
    unsigned char *const end = out + length;
    if (distance >= 16) {
        do {
            memcpy(out, from, 16);
            out += 16;
            from += 16;
        } while (out < end);
        return;
    }
    if (distance == 1) {
        memset(out, *from, length);
        return;
    }
    // Short distances repeat a pattern: once a whole multiple of it of at
    // least 8 bytes lies behind, 8-byte chunks from that far back are safe.
    unsigned step = distance;
    while (step < 8)
        step += distance;
    const uint32_t lead = step - distance < length ? step - distance : length;
    for (uint32_t i = 0; i < lead; ++i)
        out[i] = from[i];
    out += lead;
    from = out - step;
    while (out < end) {
        memcpy(out, from, 8);
        out += 8;
        from += 8;
    }
}

// ---- the fast loop ---------------------------------------------------------------

inline uint64_t load64(const unsigned char *at) {
    uint64_t value;
    memcpy(&value, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap64(value);
#endif
    return value;
}

// Fills the bit buffer from 8 input bytes, taking whole bytes until 56 or
// more bits are counted; the bits above the count are the next ones read.
inline void topUp(uint64_t *bits, unsigned *count, const unsigned char **next) {
    *bits |= load64(*next) << *count;
    *next += (63 - *count) >> 3;
    *count |= 56;
}

// Decodes symbols while at least kFastInput bytes of input remain, topping
// the bit buffer up 8 bytes at a time: after a top-up it holds 56 bits or
// more, enough for a length code with its extra bits, and after a second
// one for a distance with its own. Stops at a block's end, a failure, or
// where the window is full (leaving the cut match pending).
void decodeFast(Deflate64State *state, Input *in) {
    uint64_t bits = state->bits;
    unsigned count = state->count;
    const unsigned char *next = in->next;
    const unsigned char *const last = in->end - kFastInput;
    unsigned char *const window = state->window;
    unsigned char *out = window + state->write_pos;
    unsigned char *const windowEnd = window + kWindowSize;
    const uint32_t *const literals = state->literal_table;
    const uint32_t *const distances = state->distance_table;

    while (next <= last && out < windowEnd) {
        topUp(&bits, &count, &next);
        uint32_t entry = literals[bits & ((1u << kLiteralRootBits) - 1)];
        if (entryKind(entry) == kKindLink) {
            bits >>= kLiteralRootBits;
            count -= kLiteralRootBits;
            entry = literals[entryValue(entry) + (bits & ((1u << entryExtra(entry)) - 1))];
        }
        bits >>= entryBits(entry);
        count -= entryBits(entry);
        const unsigned kind = entryKind(entry);
        if (kind == kKindLiteral) {
            *out++ = static_cast<unsigned char>(entryValue(entry));
            // 41 bits or more are left: a second literal needs no top-up.
            const uint32_t second = literals[bits & ((1u << kLiteralRootBits) - 1)];
            if (entryKind(second) == kKindLiteral && out < windowEnd) {
                bits >>= entryBits(second);
                count -= entryBits(second);
                *out++ = static_cast<unsigned char>(entryValue(second));
            }
            continue;
        }
        if (kind != kKindLength) {
            if (kind == kKindEnd)
                endBlock(state);
            else
                fail(state, "invalid literal/length code");
            break;
        }
        const unsigned lengthExtra = entryExtra(entry);
        uint32_t length = entryValue(entry) + uint32_t(bits & ((uint64_t(1) << lengthExtra) - 1));
        bits >>= lengthExtra;
        count -= lengthExtra;
        topUp(&bits, &count, &next);
        entry = distances[bits & ((1u << kDistanceRootBits) - 1)];
        if (entryKind(entry) == kKindLink) {
            bits >>= kDistanceRootBits;
            count -= kDistanceRootBits;
            entry = distances[entryValue(entry) + (bits & ((1u << entryExtra(entry)) - 1))];
        }
        bits >>= entryBits(entry);
        count -= entryBits(entry);
        if (entryKind(entry) != kKindDistance) {
            fail(state, "invalid distance code");
            break;
        }
        const unsigned distanceExtra = entryExtra(entry);
        const uint32_t distance =
            entryValue(entry) + uint32_t(bits & ((uint64_t(1) << distanceExtra) - 1));
        bits >>= distanceExtra;
        count -= distanceExtra;
        if (distance > uint32_t(out - window)) {
            fail(state, "invalid distance too far back");
            break;
        }
        const uint32_t room = uint32_t(windowEnd - out);
        if (length > room) {
            copyMatch(out, distance, room);
            out += room;
            state->length = length - room;
            state->distance = distance;
            state->mode = kInMatch;
            break;
        }
        copyMatch(out, distance, length);
        out += length;
    }
    // Only the counted bits stay; the rest are read again from the input.
    state->bits = count == 0 ? 0 : bits & (~uint64_t(0) >> (64 - count));
    state->count = count;
    in->next = next;
    state->write_pos = uint32_t(out - window);
}

// ---- the careful path ------------------------------------------------------------

Step readBlockHeader(Deflate64State *state, Input *in) {
    if (!needBits(state, in, 3))
        return kNeedInput;
    state->final_block = int(takeBits(state, 1));
    switch (takeBits(state, 2)) {
    case 0:
        state->mode = kAtStoredHeader;
        break;
    case 1:
        state->literal_table = state->fixed_literals;
        state->distance_table = state->fixed_distances;
        state->mode = kAtSymbol;
        break;
    case 2:
        state->mode = kAtTableCounts;
        break;
    default:
        return fail(state, "invalid block type");
    }
    return kStopped;
}

Step readStoredHeader(Deflate64State *state, Input *in) {
    takeBits(state, state->count & 7);
    if (!needBits(state, in, 32))
        return kNeedInput;
    const uint32_t length = takeBits(state, 16);
    const uint32_t complement = takeBits(state, 16);
    if (length != (~complement & 0xFFFF))
        return fail(state, "invalid stored block lengths");
    state->stored_left = length;
    state->mode = kInStoredBlock;
    return kStopped;
}

Step copyStored(Deflate64State *state, Input *in) {
    while (state->stored_left > 0) {
        const uint32_t room = kWindowSize - state->write_pos;
        if (room == 0)
            return kWindowFull;
        // Whole bytes the bit buffer read ahead come first.
        if (state->count >= 8) {
            state->window[state->write_pos++] = static_cast<unsigned char>(takeBits(state, 8));
            --state->stored_left;
            continue;
        }
        uint32_t count = uint32_t(in->end - in->next);
        if (count == 0)
            return kNeedInput;
        if (count > room)
            count = room;
        if (count > state->stored_left)
            count = state->stored_left;
        memcpy(state->window + state->write_pos, in->next, count);
        in->next += count;
        state->write_pos += count;
        state->stored_left -= count;
    }
    endBlock(state);
    return kStopped;
}

Step readTableCounts(Deflate64State *state, Input *in) {
    if (!needBits(state, in, 14))
        return kNeedInput;
    state->literal_count = takeBits(state, 5) + 257;
    state->distance_count = takeBits(state, 5) + 1;
    state->code_length_count = takeBits(state, 4) + 4;
    if (state->literal_count > kMaxLiteralCodes)
        return fail(state, "too many length or distance symbols");
    memset(state->code_length_lengths, 0, sizeof state->code_length_lengths);
    state->lengths_read = 0;
    state->mode = kAtCodeLengthLengths;
    return kStopped;
}

Step readCodeLengthLengths(Deflate64State *state, Input *in) {
    while (state->lengths_read < state->code_length_count) {
        if (!needBits(state, in, 3))
            return kNeedInput;
        state->code_length_lengths[kCodeLengthOrder[state->lengths_read++]] =
            uint8_t(takeBits(state, 3));
    }
    if (!buildTable(state->code_length_lengths, kCodeLengthCodes, kCodeLengthTable, kCodeLengthBits,
                    state->code_length_table, 1u << kCodeLengthBits))
        return fail(state, "invalid code lengths set");
    state->lengths_read = 0;
    state->mode = kAtCodeLengths;
    return kStopped;
}

Step buildDynamicTables(Deflate64State *state) {
    if (state->lengths[256] == 0)
        return fail(state, "invalid code -- missing end-of-block");
    if (!buildTable(state->lengths, state->literal_count, kLiteralTable, kLiteralRootBits,
                    state->dynamic_literals, kLiteralTableSize))
        return fail(state, "invalid literal/lengths set");
    if (!buildTable(state->lengths + state->literal_count, state->distance_count, kDistanceTable,
                    kDistanceRootBits, state->dynamic_distances, kDistanceTableSize))
        return fail(state, "invalid distances set");
    state->literal_table = state->dynamic_literals;
    state->distance_table = state->dynamic_distances;
    state->mode = kAtSymbol;
    return kStopped;
}

// Code lengths, with their repeats 16 (the last length, 3 to 6 times), 17 (3
// to 10 zeros) and 18 (11 to 138 zeros); a code and its extra bits are taken
// together, so a stop for input never falls between them.
Step readCodeLengths(Deflate64State *state, Input *in) {
    const unsigned total = state->literal_count + state->distance_count;
    while (state->lengths_read < total) {
        unsigned codeBits = 0;
        const uint32_t entry =
            lookUp(state->code_length_table, kCodeLengthBits, state->bits, &codeBits);
        if (codeBits > state->count) {
            if (!needBits(state, in, state->count + 1))
                return kNeedInput;
            continue;
        }
        const unsigned symbol = entryValue(entry);
        if (symbol < 16) {
            takeBits(state, codeBits);
            state->lengths[state->lengths_read++] = uint8_t(symbol);
            continue;
        }
        const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        if (!needBits(state, in, codeBits + extra))
            return kNeedInput;
        takeBits(state, codeBits);
        const unsigned repeat = takeBits(state, extra) + (symbol == 18 ? 11 : 3);
        if (symbol == 16 && state->lengths_read == 0)
            return fail(state, "invalid bit length repeat");
        if (state->lengths_read + repeat > total)
            return fail(state, "invalid bit length repeat");
        const uint8_t value = symbol == 16 ? state->lengths[state->lengths_read - 1] : 0;
        memset(state->lengths + state->lengths_read, value, repeat);
        state->lengths_read += repeat;
    }
    return buildDynamicTables(state);
}

Step decodeSymbol(Deflate64State *state, Input *in) {
    if (uint32_t(in->end - in->next) >= kFastInput) {
        decodeFast(state, in);
        if (state->mode != kAtSymbol)
            return kStopped;
    }
    if (state->write_pos == kWindowSize)
        return kWindowFull;
    uint32_t entry = 0;
    if (!takeSymbol(state, in, state->literal_table, kLiteralRootBits, &entry))
        return kNeedInput;
    switch (entryKind(entry)) {
    case kKindLiteral:
        state->window[state->write_pos++] = static_cast<unsigned char>(entryValue(entry));
        return kStopped;
    case kKindLength:
        state->pending = entryValue(entry);
        state->pending_extra = entryExtra(entry);
        state->mode = kAtLengthExtra;
        return kStopped;
    case kKindEnd:
        endBlock(state);
        return kStopped;
    default:
        return fail(state, "invalid literal/length code");
    }
}

Step readLengthExtra(Deflate64State *state, Input *in) {
    if (!needBits(state, in, state->pending_extra))
        return kNeedInput;
    state->length = state->pending + takeBits(state, state->pending_extra);
    state->mode = kAtDistance;
    return kStopped;
}

Step decodeDistance(Deflate64State *state, Input *in) {
    uint32_t entry = 0;
    if (!takeSymbol(state, in, state->distance_table, kDistanceRootBits, &entry))
        return kNeedInput;
    if (entryKind(entry) != kKindDistance)
        return fail(state, "invalid distance code");
    state->pending = entryValue(entry);
    state->pending_extra = entryExtra(entry);
    state->mode = kAtDistanceExtra;
    return kStopped;
}

// History starts at the window's first byte: the stream's first, or the
// oldest of the 64 KiB a slide kept.
Step readDistanceExtra(Deflate64State *state, Input *in) {
    if (!needBits(state, in, state->pending_extra))
        return kNeedInput;
    state->distance = state->pending + takeBits(state, state->pending_extra);
    if (state->distance > state->write_pos)
        return fail(state, "invalid distance too far back");
    state->mode = kInMatch;
    return kStopped;
}

Step copyPendingMatch(Deflate64State *state) {
    const uint32_t room = kWindowSize - state->write_pos;
    if (room == 0)
        return kWindowFull;
    const uint32_t count = state->length < room ? state->length : room;
    copyMatch(state->window + state->write_pos, state->distance, count);
    state->write_pos += count;
    state->length -= count;
    if (state->length == 0)
        state->mode = kAtSymbol;
    return kStopped;
}

// Decodes into the window until input is wanted, the window is full, or
// the stream ended or failed.
Step decodeIntoWindow(Deflate64State *state, Input *in) {
    for (;;) {
        Step step = kStopped;
        switch (state->mode) {
        case kAtBlockHeader:
            step = readBlockHeader(state, in);
            break;
        case kAtStoredHeader:
            step = readStoredHeader(state, in);
            break;
        case kInStoredBlock:
            step = copyStored(state, in);
            break;
        case kAtTableCounts:
            step = readTableCounts(state, in);
            break;
        case kAtCodeLengthLengths:
            step = readCodeLengthLengths(state, in);
            break;
        case kAtCodeLengths:
            step = readCodeLengths(state, in);
            break;
        case kAtSymbol:
            step = decodeSymbol(state, in);
            break;
        case kAtLengthExtra:
            step = readLengthExtra(state, in);
            break;
        case kAtDistance:
            step = decodeDistance(state, in);
            break;
        case kAtDistanceExtra:
            step = readDistanceExtra(state, in);
            break;
        case kInMatch:
            step = copyPendingMatch(state);
            break;
        case kDone:
        case kFailed:
            return kStopped;
        }
        if (step != kStopped)
            return step;
    }
}

// ---- the window and the caller's buffers ------------------------------------------

void copyOut(Deflate64State *state, zc_buffers *buffers) {
    uint32_t count = state->write_pos - state->read_pos;
    if (count > buffers->avail_out)
        count = buffers->avail_out;
    memcpy(buffers->next_out, state->window + state->read_pos, count);
    state->read_pos += count;
    buffers->next_out += count;
    buffers->avail_out -= count;
}

// Moves the last 64 KiB to the window's start once everything decoded is out
// and little room is left in front.
void slideWindow(Deflate64State *state) {
    if (state->write_pos <= kHistory || kWindowSize - state->write_pos >= kSlideRoom)
        return;
    memmove(state->window, state->window + state->write_pos - kHistory, kHistory);
    state->write_pos = kHistory;
    state->read_pos = kHistory;
}

// At the stream's end, whole bytes the bit buffer read ahead from this
// call's input go back to it, so the count taken is the stream's length.
void returnUnusedBytes(Deflate64State *state, Input *in, const unsigned char *start) {
    uint32_t bytes = state->count >> 3;
    if (bytes > uint32_t(in->next - start))
        bytes = uint32_t(in->next - start);
    in->next -= bytes;
    state->count -= bytes * 8;
    state->bits &= state->count == 0 ? 0 : ~uint64_t(0) >> (64 - state->count);
}

void resetState(Deflate64State *state) {
    state->bits = 0;
    state->count = 0;
    state->mode = kAtBlockHeader;
    state->final_block = 0;
    state->failure = nullptr;
    state->length = 0;
    state->write_pos = 0;
    state->read_pos = 0;
}

int decoderStart(zc_codec *codec, const zc_decode_params *) {
    Deflate64State *state = static_cast<Deflate64State *>(calloc(1, sizeof(Deflate64State)));
    if (state == nullptr)
        return ZC_MEM_ERROR;
    state->window = static_cast<unsigned char *>(malloc(kWindowSize + kWindowSlack));
    if (state->window == nullptr) {
        free(state);
        return ZC_MEM_ERROR;
    }
    buildFixedTables(state);
    resetState(state);
    codec->state = state;
    return ZC_OK;
}

// Nothing of the last stream survives a reset: history is bounded by the
// write position, which starts again at 0.
int decoderReset(zc_codec *codec, const zc_decode_params *) {
    resetState(stateOf(codec));
    return ZC_OK;
}

int decoderRun(zc_codec *codec, zc_buffers *buffers) {
    Deflate64State *state = stateOf(codec);
    Input in = {buffers->next_in, buffers->next_in + buffers->avail_in};
    const unsigned char *const start = in.next;
    const uint32_t roomBefore = buffers->avail_out;
    int result = ZC_OK;
    bool starved = false;
    for (;;) {
        copyOut(state, buffers);
        if (state->read_pos < state->write_pos)
            break;
        if (state->mode == kDone) {
            result = ZC_STREAM_END;
            break;
        }
        // Bytes out in this call count as progress; the failure comes next.
        if (state->mode == kFailed && buffers->avail_out == roomBefore) {
            zc_set_reason(codec, "%s", state->failure);
            result = ZC_DATA_ERROR;
            break;
        }
        if (buffers->avail_out == 0 || starved || state->mode == kFailed)
            break;
        slideWindow(state);
        starved = decodeIntoWindow(state, &in) == kNeedInput;
        if (state->mode == kDone)
            returnUnusedBytes(state, &in, start);
    }
    buffers->next_in = in.next;
    buffers->avail_in = uint32_t(in.end - in.next);
    return result;
}

void decoderEnd(zc_codec *codec) {
    Deflate64State *state = stateOf(codec);
    free(state->window);
    free(state);
}

} // namespace

const zc_method_ops zc_deflate64_ops = {
    ZC_METHOD_DEFLATE64,
    21,
    0,
    0,
    0,
    {decoderStart, decoderReset, decoderRun, decoderEnd},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
