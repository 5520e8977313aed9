#ifndef PLOVIT_ENGINE_DEFLATE_BLOCKS_H
#define PLOVIT_ENGINE_DEFLATE_BLOCKS_H

#include <cstddef>
#include <cstdint>

// Deflate in blocks of input compressed apart from one another and joined,
// in order, into one raw stream: every block but the last ends on a byte
// boundary with an empty stored block and no final bit, so the next block's
// bytes simply follow. The facade's threads and PlovitFile's encoder cut the
// same 1 MiB blocks through the same compressor, so both write the same bytes.
//
// Where libdeflate is built, each block is one libdeflate call with no
// dictionary, and a walk over the block structure (ours, from the format)
// finds the final block to reopen it. A zlib-only build primes each block
// with the 32 KiB before it and ends it with a sync flush, as it always has.

// Bytes of input per block (the last one of a stream may be shorter).
enum { ZDB_BLOCK_SIZE = 1 << 20 };

enum {
    ZDB_OK = 0,
    ZDB_DATA_ERROR = -3, // the stream given to the walk is not valid deflate
    ZDB_MEM_ERROR = -4,
    ZDB_BUF_ERROR = -5 // the output room is too small: give more and call again
};

// Where a raw deflate stream's final block header lies (the bit that marks it
// final) and where the stream ends, in bits from the first byte's lowest bit.
struct zdb_stream_end {
    uint64_t final_bit;
    uint64_t end_bit;
};

// Walks the blocks of the raw deflate stream in data up to the end of its
// final block, decoding symbols without producing output: ZDB_OK, or
// ZDB_DATA_ERROR for a stream that is invalid or ends before its final block.
int zdb_find_stream_end(const unsigned char *data, size_t length, zdb_stream_end *end);

// Makes the complete stream in data (length bytes) one that another stream
// may follow: its final bit cleared and an empty stored block appended, so
// the stream grows by 4 or 5 bytes; capacity must leave room for 5.
int zdb_open_stream_end(unsigned char *data, size_t *length, size_t capacity);

// zlib's documented guess of text: binary if any byte is 0-6, 14-25 or
// 28-31, else text if any is 9, 10, 13 or 32-255, else binary. 1 or 0.
int zdb_looks_like_text(const unsigned char *data, size_t length);

// The top level of this build's block compressor: 12 with libdeflate (10-12
// the smallest and slowest), 9 with zlib. Level 0 makes stored blocks.
int zdb_max_level(void);
// Input before a block that primes its compressor: 32 KiB with zlib, none
// with libdeflate, whose blocks stand alone.
size_t zdb_dictionary_size(void);

// One thread's compressor for blocks at one level (-1: 6, the default). Null
// when memory is out or the level is off the scale.
struct zdb_compressor;
zdb_compressor *zdb_compressor_new(int level);
void zdb_compressor_free(zdb_compressor *compressor);
// Room that compressing length bytes as a block never exceeds.
size_t zdb_compress_bound(zdb_compressor *compressor, size_t length);

// Compresses one block of input into out (capacity bytes) as the last of
// its stream (last) or one that the next follows; the dictionary, when this
// build takes one, is the input just before. *written gets the bytes out and
// *text the guess for the block's input. ZDB_OK, ZDB_BUF_ERROR (nothing
// written: call again with more room) or ZDB_MEM_ERROR.
int zdb_compress_block(zdb_compressor *compressor, const unsigned char *dictionary,
                       size_t dictionary_length, const unsigned char *input, size_t length,
                       int last, unsigned char *out, size_t capacity, size_t *written, int *text);

#endif
