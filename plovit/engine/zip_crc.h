#ifndef PLOVIT_ENGINE_ZIP_CRC_H
#define PLOVIT_ENGINE_ZIP_CRC_H

#include <cstddef>
#include <cstdint>

// The CRC-32 of entry data, as zlib's crc32 computes it: start from 0, pass
// the result back in to go on, the inversions before and after are inside.
// Where the build has ISA-L it is ISA-L's (which folds up to 512 bits a step,
// twice as fast again on CPUs that have them); else on x86-64 with carry-less
// multiply it folds 64 or 128 bytes a step; elsewhere it is zlib's own. Any length, any alignment,
// safe from any thread.
uint32_t zcrc_update(uint32_t crc, const unsigned char *bytes, size_t length);

// The ways zcrc_update may take; it takes the highest the CPU has. They are
// named so tests can check each on a machine that would only pick the best.
#define ZCRC_WAY_ZLIB 0
#define ZCRC_WAY_FOLD128 1 // PCLMULQDQ on 16-byte lanes
#define ZCRC_WAY_FOLD256 2 // VPCLMULQDQ on 32-byte registers
#define ZCRC_WAY_ISAL 3    // ISA-L's crc32_gzip_refl, where the build has it
// 1 if this CPU (and build) can take the way, else 0.
int zcrc_way_supported(int way);
// zcrc_update along the given way; one the CPU lacks goes through zlib.
uint32_t zcrc_update_by(int way, uint32_t crc, const unsigned char *bytes, size_t length);

#endif
