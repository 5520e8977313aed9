#ifndef PLOVIT_ENGINE_ZIP_CRC_H
#define PLOVIT_ENGINE_ZIP_CRC_H

#include <cstddef>
#include <cstdint>

// The CRC-32 of entry data, as zlib's crc32 computes it: start from 0, pass
// the result back in to go on, the inversions before and after are inside.
// On x86-64 with carry-less multiply it folds 64 bytes a step; elsewhere it
// is zlib's own. Any length, any alignment, safe from any thread.
uint32_t zcrc_update(uint32_t crc, const unsigned char *bytes, size_t length);

#endif
