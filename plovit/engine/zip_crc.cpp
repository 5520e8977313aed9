#include "zip_crc.h"

#include <array>

#include <zlib.h>

#ifdef PLOVIT_HAVE_ISAL
#include <isa-l/crc.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZCRC_HAVE_FOLDING 1
#include <immintrin.h>
#endif

// Polynomials over GF(2) are kept reflected, as the CRC register keeps them:
// in a 32-bit value the coefficient of x^i sits at bit 31 - i, and in 16
// loaded bytes the first byte's lowest bit is the highest power.

namespace {

// zlib counts lengths in 32 bits, so larger inputs go in pieces.
uint32_t zlib_update(uint32_t crc, const unsigned char *bytes, size_t length) {
    const size_t kPiece = size_t(1) << 30;
    uLong value = crc;
    while (length > 0) {
        const size_t count = length < kPiece ? length : kPiece;
        value = crc32(value, bytes, static_cast<uInt>(count));
        bytes += count;
        length -= count;
    }
    return static_cast<uint32_t>(value);
}

#ifdef ZCRC_HAVE_FOLDING

constexpr uint32_t kReflectedPoly = 0xEDB88320u;

// value * x mod P: the register's one-bit step, with no data bit.
constexpr uint32_t times_x_mod_p(uint32_t value) {
    return (value >> 1) ^ ((value & 1u) != 0 ? kReflectedPoly : 0u);
}

// x^k mod P, worked out at compile time so no constant is copied by hand.
constexpr uint32_t x_power_mod_p(unsigned k) {
    uint32_t value = 0x80000000u; // x^0
    for (unsigned i = 0; i < k; ++i)
        value = times_x_mod_p(value);
    return value;
}

constexpr std::array<uint32_t, 256> make_byte_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t value = byte;
        for (int bit = 0; bit < 8; ++bit)
            value = times_x_mod_p(value);
        table[byte] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kByteTable = make_byte_table();

// The register (already inverted) carried over bytes one at a time: for
// short inputs and what is left after the last whole 16 bytes.
uint32_t table_update(uint32_t reg, const unsigned char *bytes, size_t length) {
    for (size_t i = 0; i < length; ++i)
        reg = kByteTable[(reg ^ bytes[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

// Folding keeps 128 bits A congruent to the data so far; moving it D bits
// further (A * x^D) splits A into its high-power half H and low half L:
// H * x^(D+64) + L * x^D, each a 64 by 32 bit carry-less product. Such a
// product of reflected values puts x^k at bit 94 - k, where A keeps it at
// 127 - k, so it comes out times x^33: the constants are x^(D+31) and
// x^(D-33) mod P, the high half's in the low lane, where the load puts H.
struct FoldConstants {
    uint32_t for_high_half;
    uint32_t for_low_half;
};

constexpr FoldConstants fold_constants(unsigned distance) {
    return {x_power_mod_p(distance + 31), x_power_mod_p(distance - 33)};
}

constexpr FoldConstants kBy512 = fold_constants(512);
constexpr FoldConstants kBy128 = fold_constants(128);

__attribute__((target("pclmul,sse4.1"))) inline __m128i constants_lanes(FoldConstants constants) {
    return _mm_set_epi64x(static_cast<long long>(constants.for_low_half),
                          static_cast<long long>(constants.for_high_half));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_into(__m128i acc, __m128i constants,
                                                                  __m128i next) {
    const __m128i high = _mm_clmulepi64_si128(acc, constants, 0x00);
    const __m128i low = _mm_clmulepi64_si128(acc, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const unsigned char *bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
}

// The 128 bits left are data like any other: run through the table from a
// zero register they give A * x^32 mod P, the register itself.
__attribute__((target("pclmul,sse4.1"))) uint32_t reduce_to_register(__m128i acc) {
    alignas(16) unsigned char bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(bytes), acc);
    return table_update(0, bytes, sizeof bytes);
}

// Four independent lanes of 16 bytes, so the multiplier's latency overlaps;
// each is moved 512 bits on per step, then they are folded into one.
__attribute__((target("pclmul,sse4.1"))) uint32_t
fold_update(uint32_t crc, const unsigned char *bytes, size_t length) {
    uint32_t reg = ~crc;
    if (length < 64)
        return ~table_update(reg, bytes, length);
    const __m128i by512 = constants_lanes(kBy512);
    const __m128i by128 = constants_lanes(kBy128);
    // The incoming register stands for the first 32 bits of data.
    __m128i lane0 = _mm_xor_si128(load16(bytes), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i lane1 = load16(bytes + 16);
    __m128i lane2 = load16(bytes + 32);
    __m128i lane3 = load16(bytes + 48);
    bytes += 64;
    length -= 64;
    for (; length >= 64; bytes += 64, length -= 64) {
        lane0 = fold_into(lane0, by512, load16(bytes));
        lane1 = fold_into(lane1, by512, load16(bytes + 16));
        lane2 = fold_into(lane2, by512, load16(bytes + 32));
        lane3 = fold_into(lane3, by512, load16(bytes + 48));
    }
    __m128i acc = fold_into(lane0, by128, lane1);
    acc = fold_into(acc, by128, lane2);
    acc = fold_into(acc, by128, lane3);
    for (; length >= 16; bytes += 16, length -= 16)
        acc = fold_into(acc, by128, load16(bytes));
    return ~table_update(reduce_to_register(acc), bytes, length);
}

// With 256-bit carry-less multiplies each register holds two lanes, so four
// registers fold 128 bytes a step; they end as one lane for the 16-byte loop.
constexpr FoldConstants kBy1024 = fold_constants(1024);
constexpr FoldConstants kBy256 = fold_constants(256);

#define ZCRC_WIDE_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))

ZCRC_WIDE_TARGET inline __m256i wide_constants_lanes(FoldConstants constants) {
    const long long high = static_cast<long long>(constants.for_high_half);
    const long long low = static_cast<long long>(constants.for_low_half);
    return _mm256_set_epi64x(low, high, low, high);
}

ZCRC_WIDE_TARGET inline __m256i wide_fold_into(__m256i acc, __m256i constants, __m256i next) {
    const __m256i high = _mm256_clmulepi64_epi128(acc, constants, 0x00);
    const __m256i low = _mm256_clmulepi64_epi128(acc, constants, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(high, low), next);
}

ZCRC_WIDE_TARGET inline __m256i load32(const unsigned char *bytes) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes));
}

ZCRC_WIDE_TARGET uint32_t wide_fold_update(uint32_t crc, const unsigned char *bytes,
                                           size_t length) {
    // Below two steps the narrow loop is as quick and its setup shorter.
    if (length < 256)
        return fold_update(crc, bytes, length);
    const uint32_t reg = ~crc;
    const __m256i by1024 = wide_constants_lanes(kBy1024);
    const __m256i by256 = wide_constants_lanes(kBy256);
    const __m256i start = _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(reg));
    __m256i wide0 = _mm256_xor_si256(load32(bytes), start);
    __m256i wide1 = load32(bytes + 32);
    __m256i wide2 = load32(bytes + 64);
    __m256i wide3 = load32(bytes + 96);
    bytes += 128;
    length -= 128;
    for (; length >= 128; bytes += 128, length -= 128) {
        wide0 = wide_fold_into(wide0, by1024, load32(bytes));
        wide1 = wide_fold_into(wide1, by1024, load32(bytes + 32));
        wide2 = wide_fold_into(wide2, by1024, load32(bytes + 64));
        wide3 = wide_fold_into(wide3, by1024, load32(bytes + 96));
    }
    __m256i wide = wide_fold_into(wide0, by256, wide1);
    wide = wide_fold_into(wide, by256, wide2);
    wide = wide_fold_into(wide, by256, wide3);
    const __m128i by128 = constants_lanes(kBy128);
    __m128i acc = fold_into(_mm256_castsi256_si128(wide), by128, _mm256_extracti128_si256(wide, 1));
    for (; length >= 16; bytes += 16, length -= 16)
        acc = fold_into(acc, by128, load16(bytes));
    return ~table_update(reduce_to_register(acc), bytes, length);
}

#undef ZCRC_WIDE_TARGET

bool cpu_has_narrow_folding() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool cpu_has_wide_folding() {
    return cpu_has_narrow_folding() && __builtin_cpu_supports("vpclmulqdq") &&
           __builtin_cpu_supports("avx2");
}

#endif

#ifdef PLOVIT_HAVE_ISAL
// ISA-L picks its own routine for the CPU; it takes and gives zlib's values.
uint32_t isal_update(uint32_t crc, const unsigned char *bytes, size_t length) {
    return crc32_gzip_refl(crc, bytes, length);
}
#endif

using UpdateFunction = uint32_t (*)(uint32_t, const unsigned char *, size_t);

bool way_supported(int way) {
    switch (way) {
    case ZCRC_WAY_ZLIB:
        return true;
#ifdef ZCRC_HAVE_FOLDING
    case ZCRC_WAY_FOLD128:
        return cpu_has_narrow_folding();
    case ZCRC_WAY_FOLD256:
        return cpu_has_wide_folding();
#endif
#ifdef PLOVIT_HAVE_ISAL
    case ZCRC_WAY_ISAL:
        return true;
#endif
    default:
        return false;
    }
}

UpdateFunction way_function(int way) {
    switch (way) {
#ifdef ZCRC_HAVE_FOLDING
    case ZCRC_WAY_FOLD128:
        return fold_update;
    case ZCRC_WAY_FOLD256:
        return wide_fold_update;
#endif
#ifdef PLOVIT_HAVE_ISAL
    case ZCRC_WAY_ISAL:
        return isal_update;
#endif
    default:
        return zlib_update;
    }
}

UpdateFunction pick_update() {
    // Measured on 4 KiB to 1 MiB: ISA-L's about twice the 256-bit folding.
    for (int way : {ZCRC_WAY_ISAL, ZCRC_WAY_FOLD256, ZCRC_WAY_FOLD128}) {
        if (way_supported(way))
            return way_function(way);
    }
    return zlib_update;
}

} // namespace

uint32_t zcrc_update(uint32_t crc, const unsigned char *bytes, size_t length) {
    // As zlib: no bytes gives the starting value.
    if (bytes == nullptr)
        return 0;
    // Chosen once, on first use: a local static is safe from every thread and
    // ready even for callers running before main.
    static const UpdateFunction update = pick_update();
    return update(crc, bytes, length);
}

int zcrc_way_supported(int way) {
    return way_supported(way) ? 1 : 0;
}

uint32_t zcrc_update_by(int way, uint32_t crc, const unsigned char *bytes, size_t length) {
    if (bytes == nullptr)
        return 0;
    return way_supported(way) ? way_function(way)(crc, bytes, length)
                              : zlib_update(crc, bytes, length);
}
