#include "zip_crc.h"

#include <array>

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZCRC_HAVE_FOLDING 1
#include <immintrin.h>
#endif

// Polynomials over GF(2) are kept reflected, as the CRC register keeps them:
// in a 32-bit value the coefficient of x^i sits at bit 31 - i, and in 16
// loaded bytes the first byte's lowest bit is the highest power.

namespace {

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

#endif

using UpdateFunction = uint32_t (*)(uint32_t, const unsigned char *, size_t);

UpdateFunction pick_update() {
#ifdef ZCRC_HAVE_FOLDING
    __builtin_cpu_init();
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"))
        return fold_update;
#endif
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
