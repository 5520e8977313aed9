/*
 * Encrypts and decrypts ZIP entry data one byte at a time with three 32-bit keys that the caller
 * holds. The password sets the keys first; after that each byte is masked with a value drawn from
 * them, and its plaintext then advances them, so both directions pass through the same key states.
 * Bytes must therefore be handled in order, beginning with the encryption header. Apart from an
 * atomic count of headers, the code keeps no state of its own.
 */
#include "pk_cipher.h"

#include "zip_records.h"

#include <atomic>

#include <QRandomGenerator>

namespace {

const uint32_t kInitialKey0 = 0x12345678;
const uint32_t kInitialKey1 = 0x23456789;
const uint32_t kInitialKey2 = 0x34567890;
const uint32_t kKeyMultiplier = 134775813;
// Together with the two check bytes, written at indexes 10 and 11, this fills CIPHER_HEADER_SIZE
// exactly.
const int kRandomHeaderBytes = 10;

std::atomic<uint32_t> headersMade{0};

uint32_t crcStep(const z_crc_t *crc_table, uint32_t value, unsigned char byte) {
    return static_cast<uint32_t>(crc_table[(value ^ byte) & 0xFF]) ^ (value >> 8);
}

// The header's random bytes come from the operating system's secure source:
// predictable bytes would hand an attacker the known plaintext the classic
// attack on this cipher needs.
void drawRandomBytes(unsigned char *out, int count) {
    QRandomGenerator *source = QRandomGenerator::system();
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(source->bounded(256));
}

} // namespace

void pk_cipher_init(const char *password, cipher_keys *keys, const z_crc_t *crc_table) {
    keys->key0 = kInitialKey0;
    keys->key1 = kInitialKey1;
    keys->key2 = kInitialKey2;
    for (const char *p = password; p != nullptr && *p != '\0'; ++p)
        pk_cipher_update(keys, crc_table, static_cast<unsigned char>(*p));
}

unsigned char pk_cipher_update(cipher_keys *keys, const z_crc_t *crc_table, unsigned char plain) {
    keys->key0 = crcStep(crc_table, keys->key0, plain);
    // The order of the three steps matters: key1 takes the low byte of the new key0, and key2 the
    // top byte of the new key1. Sum and product wrap modulo 2^32.
    keys->key1 = (keys->key1 + (keys->key0 & 0xFF)) * kKeyMultiplier + 1;
    keys->key2 = crcStep(crc_table, keys->key2, static_cast<unsigned char>(keys->key1 >> 24));
    return plain;
}

unsigned char pk_cipher_stream_byte(const cipher_keys *keys) {
    // The product is at most 65535 * 65534, so it fits 32 bits. With key2 at 0x34567890, t is
    // 0x7892 and the product 0x38C9ABD6, which gives the byte 0xAB.
    const uint32_t t = (keys->key2 & 0xFFFF) | 2;
    return static_cast<unsigned char>(((t * (t ^ 1)) >> 8) & 0xFF);
}

unsigned char pk_cipher_encode_byte(cipher_keys *keys, const z_crc_t *crc_table,
                                    unsigned char plain) {
    const unsigned char cipher = plain ^ pk_cipher_stream_byte(keys);
    pk_cipher_update(keys, crc_table, plain);
    return cipher;
}

unsigned char pk_cipher_decode_byte(cipher_keys *keys, const z_crc_t *crc_table,
                                    unsigned char cipher) {
    const unsigned char plain = cipher ^ pk_cipher_stream_byte(keys);
    pk_cipher_update(keys, crc_table, plain);
    return plain;
}

int pk_cipher_make_header(const char *password, unsigned char *out, int size, cipher_keys *keys,
                          const z_crc_t *crc_table, uint32_t check) {
    if (size < CIPHER_HEADER_SIZE)
        return 0;
    headersMade.fetch_add(1, std::memory_order_relaxed);

    unsigned char random[kRandomHeaderBytes];
    drawRandomBytes(random, kRandomHeaderBytes);
    pk_cipher_init(password, keys, crc_table);
    for (int n = 0; n < kRandomHeaderBytes; ++n)
        out[n] = pk_cipher_encode_byte(keys, crc_table, random[n]);
    // A check of 0x6A2B0000 stores 0x2B, then 0x6A. For a DOS time of 0x6A2B pk_cipher_check_byte
    // expects 0x6A, so with a data descriptor the time belongs in the upper half of check.
    out[kRandomHeaderBytes] =
        pk_cipher_encode_byte(keys, crc_table, static_cast<unsigned char>((check >> 16) & 0xFF));
    out[kRandomHeaderBytes + 1] =
        pk_cipher_encode_byte(keys, crc_table, static_cast<unsigned char>((check >> 24) & 0xFF));
    return CIPHER_HEADER_SIZE;
}

uint32_t pk_cipher_headers_made() {
    return headersMade.load(std::memory_order_relaxed);
}

unsigned char pk_cipher_check_byte(uint32_t flags, uint32_t dos_datetime, uint32_t crc) {
    if (flags & ZIP_FLAG_DESCRIPTOR)
        return static_cast<unsigned char>((dos_datetime >> 8) & 0xFF);
    return static_cast<unsigned char>((crc >> 24) & 0xFF);
}
