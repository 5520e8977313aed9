/*
 * Moves little-endian integers between memory, streams and variables one byte at a time, so the
 * result does not depend on the host's byte order or on alignment. The stream functions are built
 * on the memory ones: a read fills a small local buffer completely before it is decoded, and a
 * write encodes into one before it is sent.
 */
#include "zip_bytes.h"

#include "zip_status.h"

void zbytes_store_le(unsigned char *dest, uint32_t value, int n) {
    // The fields are two or four bytes wide, and every header stores a dozen:
    // those two widths are spelled out, the rest take the loop.
    if (n == 2 || n == 4) {
        // A value too large for its field is stored as all ones.
        const uint32_t stored = n == 2 && value > 0xFFFFu ? 0xFFFFu : value;
        dest[0] = static_cast<unsigned char>(stored);
        dest[1] = static_cast<unsigned char>(stored >> 8);
        if (n == 4) {
            dest[2] = static_cast<unsigned char>(stored >> 16);
            dest[3] = static_cast<unsigned char>(stored >> 24);
        }
        return;
    }
    // After n shifts, rest holds whatever did not fit. For n = 1 and value 300, the byte stored is
    // 44 and rest is 1, so the byte is then overwritten with 0xFF.
    uint32_t rest = value;
    for (int i = 0; i < n; ++i) {
        dest[i] = static_cast<unsigned char>(rest & 0xFF);
        rest >>= 8;
    }
    // A value too large for its field is stored as all ones.
    if (rest != 0) {
        for (int i = 0; i < n; ++i)
            dest[i] = 0xFF;
    }
}

void zbytes_store_le64(unsigned char *dest, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        dest[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

uint32_t zbytes_load_le16(const unsigned char *src) {
    return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8);
}

uint32_t zbytes_load_le32(const unsigned char *src) {
    // Each byte is widened to unsigned before its shift; a plain byte would be promoted to int,
    // and 0x80 << 24 would run into the sign bit.
    return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
           (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

uint64_t zbytes_load_le64(const unsigned char *src) {
    return static_cast<uint64_t>(zbytes_load_le32(src)) |
           (static_cast<uint64_t>(zbytes_load_le32(src + 4)) << 32);
}

int zbytes_read_exact(const zlib_filefunc_def_s *funcs, void *stream, void *buffer, uint32_t size) {
    if (size == 0)
        return ZA_OK;
    // A short count is not retried: even a partial read is reported as ZA_ERRNO, and the buffer
    // may then be partly filled.
    return funcs->read_fn(funcs->user_data, stream, buffer, size) == size ? ZA_OK : ZA_ERRNO;
}

int zbytes_read_u8(const zlib_filefunc_def_s *funcs, void *stream, int *value) {
    unsigned char byte = 0;
    const int status = zbytes_read_exact(funcs, stream, &byte, 1);
    *value = status == ZA_OK ? byte : 0;
    return status;
}

int zbytes_read_le16(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value) {
    unsigned char bytes[2];
    const int status = zbytes_read_exact(funcs, stream, bytes, sizeof bytes);
    *value = status == ZA_OK ? zbytes_load_le16(bytes) : 0;
    return status;
}

int zbytes_read_le32(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value) {
    unsigned char bytes[4];
    const int status = zbytes_read_exact(funcs, stream, bytes, sizeof bytes);
    *value = status == ZA_OK ? zbytes_load_le32(bytes) : 0;
    return status;
}

int zbytes_write_le(const zlib_filefunc_def_s *funcs, void *stream, uint32_t value, int n) {
    unsigned char bytes[4];
    // Checked before storing, since bytes holds only four and a negative n would turn into a huge
    // count.
    if (n < 0 || n > 4)
        return ZA_PARAM_ERROR;
    zbytes_store_le(bytes, value, n);
    const uint32_t count = static_cast<uint32_t>(n);
    // With n = 0 the write function is still called, with a count of 0, unlike zbytes_read_exact,
    // which returns early.
    return funcs->write_fn(funcs->user_data, stream, bytes, count) == count ? ZA_OK : ZA_ERRNO;
}
