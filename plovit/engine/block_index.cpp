#include "block_index.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "deflate_blocks.h"
#include "zip_bytes.h"
#include "zip_codec.h"
#include "zip_extra.h"
#include "zip_status.h"

namespace {

// Segments of 64 KiB at the least, which no writer of ours makes smaller,
// and at most 64 MiB, which bounds what a reader holds per segment (and
// still covers a terabyte in one field).
const uint32_t kSmallestShift = 16;
const uint32_t kLargestShift = 26;
const uint32_t kBlockShift = 20;
static_assert(ZDB_BLOCK_SIZE == 1u << kBlockShift, "the index counts in blocks");

uint32_t fieldSize(uint64_t count) {
    return uint32_t(ZIP_EXTRA_HEADER_SIZE + ZIP_BLOCK_INDEX_HEAD_SIZE +
                    ZIP_BLOCK_INDEX_LENGTH_SIZE * count);
}

// The compressed length of each segment of 2^join blocks; false when one
// passes 32 bits.
bool joinBlocks(const uint64_t *block_lengths, uint64_t block_count, uint32_t join,
                uint32_t *lengths) {
    const uint64_t per = uint64_t(1) << join;
    for (uint64_t first = 0, segment = 0; first < block_count; first += per, ++segment) {
        uint64_t sum = 0;
        for (uint64_t i = first; i < block_count && i < first + per; ++i)
            sum += block_lengths[i];
        if (sum > 0xFFFFFFFFu)
            return false;
        lengths[segment] = uint32_t(sum);
    }
    return true;
}

// What a whole stream's decoder would take up at a segment's end: one final
// block of fixed codes holding nothing but its end, so that the segment
// inflates as a stream of its own.
const unsigned char kFinalEmptyBlock[ZBI_INPUT_SLACK] = {0x03, 0x00};

int inflateWithZlib(unsigned char *in, size_t length, unsigned char *out, size_t out_length,
                    size_t *consumed, size_t *produced) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return ZA_INTERNAL_ERROR;
    int result = Z_OK;
    size_t in_left = length, out_left = out_length;
    stream.next_in = in;
    stream.next_out = out;
    // zlib counts in 32 bits: a segment is fed in pieces it can take.
    while (result == Z_OK) {
        const uInt in_piece = in_left > 0x40000000u ? 0x40000000u : uInt(in_left);
        const uInt out_piece = out_left > 0x40000000u ? 0x40000000u : uInt(out_left);
        stream.avail_in = in_piece;
        stream.avail_out = out_piece;
        result = inflate(&stream, Z_NO_FLUSH);
        in_left -= in_piece - stream.avail_in;
        out_left -= out_piece - stream.avail_out;
        if (result == Z_BUF_ERROR || (result == Z_OK && in_piece == 0 && out_piece == 0))
            break;
    }
    inflateEnd(&stream);
    if (result == Z_MEM_ERROR)
        return ZA_INTERNAL_ERROR;
    *consumed = length - in_left;
    *produced = out_length - out_left;
    return result == Z_STREAM_END ? ZA_OK : Z_DATA_ERROR;
}

} // namespace

uint32_t zbi_store_index(unsigned char *dest, uint32_t room, const uint64_t *block_lengths,
                         uint64_t block_count) {
    for (uint32_t join = 0; kBlockShift + join <= kLargestShift; ++join) {
        const uint64_t count = (block_count + (uint64_t(1) << join) - 1) >> join;
        if (count < 2)
            return 0;
        if (fieldSize(count) > room)
            continue;
        uint32_t *lengths = static_cast<uint32_t *>(malloc(size_t(count) * sizeof *lengths));
        if (lengths == nullptr)
            return 0;
        uint32_t stored = 0;
        if (joinBlocks(block_lengths, block_count, join, lengths))
            stored =
                zip_extra_store_block_index(dest, kBlockShift + join, lengths, uint32_t(count));
        free(lengths);
        return stored;
    }
    return 0;
}

int zbi_find_segments(const unsigned char *extra, uint32_t length, uint64_t compressed,
                      uint64_t uncompressed, zbi_segments *segments) {
    memset(segments, 0, sizeof *segments);
    zip_block_index_field field;
    if (zip_extra_find_block_index(extra, length, &field) != ZA_OK ||
        field.segment_shift < kSmallestShift || field.segment_shift > kLargestShift)
        return ZA_END_OF_LIST;
    const uint64_t size = uint64_t(1) << field.segment_shift;
    const uint64_t needed = uncompressed / size + (uncompressed % size != 0 ? 1 : 0);
    if (field.count < 2 || field.count != needed)
        return ZA_END_OF_LIST;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < field.count; ++i) {
        const uint32_t one = zbytes_load_le32(field.lengths + ZIP_BLOCK_INDEX_LENGTH_SIZE * i);
        if (one == 0 || one > zbi_largest_segment_input(size))
            return ZA_END_OF_LIST;
        sum += one;
    }
    if (sum != compressed)
        return ZA_END_OF_LIST;
    segments->segment_size = size;
    segments->uncompressed = uncompressed;
    segments->count = field.count;
    segments->lengths = field.lengths;
    return ZA_OK;
}

uint64_t zbi_largest_segment_input(uint64_t segment_size) {
    return segment_size + segment_size / 8 + 65536;
}

uint64_t zbi_compressed_length(const zbi_segments *segments, uint32_t index) {
    return zbytes_load_le32(segments->lengths + ZIP_BLOCK_INDEX_LENGTH_SIZE * index);
}

uint64_t zbi_uncompressed_length(const zbi_segments *segments, uint32_t index) {
    const uint64_t start = segments->segment_size * index;
    const uint64_t left = segments->uncompressed - start;
    return left < segments->segment_size ? left : segments->segment_size;
}

int zbi_inflate_segment(unsigned char *in, size_t length, int last, unsigned char *out,
                        size_t out_length) {
    size_t whole = length;
    if (!last) {
        memcpy(in + length, kFinalEmptyBlock, ZBI_INPUT_SLACK);
        whole += ZBI_INPUT_SLACK;
    }
    size_t consumed = 0, produced = 0;
    int status;
    if (zc_can_decode_whole(ZC_METHOD_DEFLATED)) {
        const int result =
            zc_decode_whole(ZC_METHOD_DEFLATED, in, whole, out, out_length, &consumed, &produced);
        status = result == ZC_STREAM_END  ? ZA_OK
                 : result == ZC_MEM_ERROR ? ZA_INTERNAL_ERROR
                                          : Z_DATA_ERROR;
    } else {
        status = inflateWithZlib(in, whole, out, out_length, &consumed, &produced);
    }
    if (status != ZA_OK)
        return status;
    if (consumed != whole || produced != out_length)
        return Z_DATA_ERROR;
    // The decoders say where the stream ended, not where its final block
    // began: a final block opened within the segment could take the two
    // bytes as its rest. Our walk of the blocks tells that the final one is
    // the empty block appended, so the segment's own blocks end exactly at
    // its end and none of them is final.
    zdb_stream_end end;
    if (!last && (zdb_find_stream_end(in, whole, &end) != ZDB_OK ||
                  end.final_bit != uint64_t(length) * 8))
        return Z_DATA_ERROR;
    return ZA_OK;
}
