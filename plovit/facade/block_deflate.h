#ifndef PLOVIT_FACADE_BLOCK_DEFLATE_H
#define PLOVIT_FACADE_BLOCK_DEFLATE_H

// Deflating one block of a file apart from the others, so that blocks can be
// compressed on any thread and joined in order into one raw deflate stream.
// Nothing here is exported from the library.

#include <QtGlobal>

#include <cstddef>
#include <memory>

#include <plovit/engine/deflate_blocks.h>

namespace PlovitFacade {

// Bytes that are written before they are read: unlike a vector, growing it
// does not clear what is about to be overwritten.
struct Bytes {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
    size_t capacity = 0;
    void reserve(size_t wanted);
};

// Bytes of input per block. A file is cut at multiples of this, whatever the
// thread count, so the joined stream depends only on the file's bytes; an
// entry written through PlovitFile is cut the same way.
const qint64 blockSize = ZDB_BLOCK_SIZE;

// The input before a block that primes its compressor: deflate's whole
// window where zlib compresses, none where libdeflate does.
qint64 dictionarySize();

// How many blocks a file of size bytes is cut into; an empty file has one.
qint64 blockCount(qint64 size);

// Deflates input at level (-1 for the default, 6; up to zc_max_level) into
// out (replacing its contents), with dictionary as the data that came before
// (dictionarySize() of it). A last block ends the stream; any other ends on
// a byte boundary with an empty stored block, so that the next block's bytes
// follow directly. *dataType gets Z_TEXT when the block's data looks like
// text (zlib's guess where zlib compresses), else Z_BINARY. False when the
// compressor fails (out of memory). Each thread keeps one compressor for its
// blocks, through the engine's block room (zdb_).
bool deflateBlock(int level, const unsigned char *dictionary, size_t dictionaryLength,
                  const unsigned char *input, size_t length, bool last, Bytes *out, int *dataType);

} // namespace PlovitFacade

#endif
