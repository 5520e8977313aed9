#ifndef PLOVIT_ENGINE_BLOCK_INDEX_H
#define PLOVIT_ENGINE_BLOCK_INDEX_H

#include <cstddef>
#include <cstdint>

// The index of an entry's independent deflate segments, which lets a reader
// inflate one large entry on many threads. An entry deflated in blocks that
// stand alone (each compressed without the data before it, ending on a byte
// boundary) carries it in its central header; the field's bytes are laid out
// in zip_records.h. Entries of every other writer lack it and inflate as one
// stream, and every other reader skips a field it does not know.
//
// The field holds at most what one extra field can, beside the entry's other
// fields: a longer entry's index joins 2, 4, 8... blocks per segment, so its
// segments are fewer and larger, while the entry's bytes stay the same.

// Stores in dest the index of an entry written as block_count blocks of
// ZDB_BLOCK_SIZE input whose compressed lengths are block_lengths, taking at
// most room bytes; returns the bytes stored, or 0 when the entry gets none:
// fewer than two segments, a segment longer than 4 bytes can say, no room.
uint32_t zbi_store_index(unsigned char *dest, uint32_t room, const uint64_t *block_lengths,
                         uint64_t block_count);

// An index read from a central header and checked against its entry's sizes.
struct zbi_segments {
    uint64_t segment_size; // uncompressed bytes of each segment but the last
    uint64_t uncompressed;
    uint32_t count;
    const unsigned char *lengths; // within the extra bytes it was read from
};

// ZA_OK when the central extra bytes hold an index that covers exactly an
// entry of these sizes (the segments' lengths add up to compressed, their
// number to what uncompressed needs, at least two, none longer than
// zbi_largest_segment_input); ZA_END_OF_LIST else.
int zbi_find_segments(const unsigned char *extra, uint32_t length, uint64_t compressed,
                      uint64_t uncompressed, zbi_segments *segments);
// The longest a segment's compressed bytes may be for an index to be used:
// more than deflate's stored blocks ever need, so a reader's buffer for one
// segment stays bounded by its output.
uint64_t zbi_largest_segment_input(uint64_t segment_size);
uint64_t zbi_compressed_length(const zbi_segments *segments, uint32_t index);
uint64_t zbi_uncompressed_length(const zbi_segments *segments, uint32_t index);

// Room a segment's input needs past its bytes for zbi_inflate_segment.
enum { ZBI_INPUT_SLACK = 2 };

// Inflates one segment's length bytes at in, which has ZBI_INPUT_SLACK bytes
// of room after them (overwritten), into exactly out_length bytes at out.
// ZA_OK only when the segment decodes on its own to exactly that, takes
// exactly its bytes and, unless last, ends at a block's end on a byte
// boundary without a final block (which our walk of its blocks checks): a
// decoder of the whole stream then finds the same bytes there, whatever the
// index says. Anything else is
// Z_DATA_ERROR, and the caller inflates the entry as one stream, which tells
// what is wrong with it (ZA_INTERNAL_ERROR: memory is out).
int zbi_inflate_segment(unsigned char *in, size_t length, int last, unsigned char *out,
                        size_t out_length);

#endif
