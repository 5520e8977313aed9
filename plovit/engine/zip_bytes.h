#ifndef PLOVIT_ENGINE_ZIP_BYTES_H
#define PLOVIT_ENGINE_ZIP_BYTES_H

#include <cstdint>

#include "filefunc.h"

// The format's little-endian integers: stored into and loaded from memory, and
// read or written whole through a file-function table. Every record, extra
// field and message check goes through these, so none keeps its own.

// Stores the n low bytes of value (n at most 4); a value that does not fit in
// n bytes is stored as n bytes of 0xFF, the format's marker.
void zbytes_store_le(unsigned char *dest, uint32_t value, int n);
// Stores all 8 bytes of value.
void zbytes_store_le64(unsigned char *dest, uint64_t value);
// The value of 2, 4 or 8 little-endian bytes at src.
uint32_t zbytes_load_le16(const unsigned char *src);
uint32_t zbytes_load_le32(const unsigned char *src);
uint64_t zbytes_load_le64(const unsigned char *src);

// Reads exactly size bytes through the table: ZA_OK, or ZA_ERRNO for anything
// shorter. Zero bytes always succeed without a call.
int zbytes_read_exact(const zlib_filefunc_def_s *funcs, void *stream, void *buffer, uint32_t size);
// Reads one value of 1, 2 or 4 bytes: ZA_OK with it, or ZA_ERRNO with 0, so a
// record cut off inside a field never reads as zeros that look valid.
int zbytes_read_u8(const zlib_filefunc_def_s *funcs, void *stream, int *value);
int zbytes_read_le16(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value);
int zbytes_read_le32(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value);
// Writes value as n bytes, as zbytes_store_le stores it: ZA_OK, ZA_ERRNO for a
// short write, ZA_PARAM_ERROR for n outside 0 to 4.
int zbytes_write_le(const zlib_filefunc_def_s *funcs, void *stream, uint32_t value, int n);

#endif
