#ifndef PLOVIT_ENGINE_ZIP_EXTRA_H
#define PLOVIT_ENGINE_ZIP_EXTRA_H

#include <cstdint>

#include "zip_records.h"

// Extra fields: a walk over the records of an extra-field block, a bounded
// reader for one record's data, and a parser per field id the engine knows.

// One record of an extra-field block: its id and a view of its data.
struct zip_extra_item {
    uint32_t id;
    uint32_t size;
    const unsigned char *data;
};

// Walks the records of an extra-field block in order. A record whose length
// runs past the block ends the walk and marks the cursor failed, so callers
// check `failed` once after the loop instead of at every step.
struct zip_extra_cursor {
    const unsigned char *bytes;
    uint32_t length;
    uint32_t offset;
    int failed;
};

void zip_extra_begin(zip_extra_cursor *cursor, const void *bytes, uint32_t length);
// 1 with the next record in item; 0 at the end of the block (or at a damaged record).
int zip_extra_next(zip_extra_cursor *cursor, zip_extra_item *item);
// 1 with the first record of that id; 0 when the block has none before its end
// or a damaged record.
int zip_extra_find(const void *bytes, uint32_t length, uint32_t id, zip_extra_item *item);

// Reads the little-endian values of one record's data in order; reading past
// the data yields 0 and marks the reader failed, checked once at the end.
struct zip_field_reader {
    const unsigned char *data;
    uint32_t size;
    uint32_t offset;
    int failed;
};

// Starts reading the data of item from its first byte.
void zip_extra_field_begin(zip_field_reader *reader, const zip_extra_item *item);
// The next 1, 2, 4 or 8 bytes as a value; 0 and failed set when fewer are left.
uint32_t zip_extra_field_u8(zip_field_reader *reader);
uint32_t zip_extra_field_u16(zip_field_reader *reader);
uint32_t zip_extra_field_u32(zip_field_reader *reader);
uint64_t zip_extra_field_u64(zip_field_reader *reader);
// Bytes of the data not read yet.
uint32_t zip_extra_field_left(const zip_field_reader *reader);

// Stores a record's id and length in front of its data: ZIP_EXTRA_HEADER_SIZE bytes.
void zip_extra_store_header(unsigned char *dest, uint32_t id, uint32_t size);

// What an AES extra field says about its entry.
struct zip_aes_field {
    uint32_t version;  // ZIP_AES_VERSION_AE1 or _AE2
    uint32_t strength; // 1, 2 or 3: 128-, 192- or 256-bit keys
    uint32_t method;   // the compression under the encryption: 0 or 8
};

// Finds the AES field among extra bytes: ZA_OK with its values, ZA_END_OF_LIST
// when there is none, ZA_BAD_ARCHIVE when it is there but not one the format
// allows (wrong size, vendor, version or strength, or AES under AES). Any
// other method passes: whether it can be decoded is the codecs' to say.
int zip_extra_find_aes(const unsigned char *extra, uint32_t length, zip_aes_field *field);
// Stores the whole field, id and length included: ZIP_AES_FIELD_SIZE bytes.
void zip_extra_store_aes(unsigned char *dest, const zip_aes_field *field);
// Copies extra bytes to dest without any field of the given id; returns the
// length copied. Bytes that do not parse as fields are copied unchanged.
uint32_t zip_extra_copy_without(const unsigned char *extra, uint32_t length, uint32_t id,
                                unsigned char *dest);

// The UTF-8 text of an Info-ZIP Unicode Path or Unicode Comment field.
struct zip_unicode_field {
    const unsigned char *text;
    uint32_t length;
};

// Finds the field of that id (ZIP_EXTRA_UNICODE_PATH_ID or _COMMENT_ID): ZA_OK
// with its text when its version is known and its CRC-32 matches the stored
// bytes it stands for, ZA_END_OF_LIST otherwise. A field whose CRC does not
// match describes a name that was changed since, and is no answer.
int zip_extra_find_unicode(const unsigned char *extra, uint32_t length, uint32_t id,
                           const void *stored, uint32_t stored_length, zip_unicode_field *field);
// Stores the whole field, id and length included, for text that stands for
// the stored bytes: ZIP_EXTRA_HEADER_SIZE + ZIP_UNICODE_HEAD_SIZE + text_length
// bytes. The caller keeps the total within a field's 16-bit length.
uint32_t zip_extra_store_unicode(unsigned char *dest, uint32_t id, const void *stored,
                                 uint32_t stored_length, const void *text, uint32_t text_length);

// The times of an extended timestamp field, in seconds since the Unix epoch.
struct zip_time_field {
    uint32_t flags; // which times the local header holds (ZIP_TIME_*)
    int has_modified, has_accessed, has_created;
    int64_t modified, accessed, created;
};

// Finds the extended timestamp field: ZA_OK with the times it carries,
// ZA_END_OF_LIST when there is none or it holds no time at all. A time
// flagged but cut off (as the central header does for all but the first)
// is simply absent.
int zip_extra_find_time(const unsigned char *extra, uint32_t length, zip_time_field *field);
// Stores the whole field: the local form carries every time flagged, the
// central one the modification time alone; returns the bytes stored (at
// most ZIP_TIME_FIELD_MAX).
enum { ZIP_TIME_FIELD_MAX = ZIP_EXTRA_HEADER_SIZE + 1 + 3 * 4 };
uint32_t zip_extra_store_time(unsigned char *dest, const zip_time_field *field, int central);

// The block index field as stored: segments of 2^segment_shift uncompressed
// bytes (the last one shorter), whose compressed lengths are count 4-byte
// values at lengths.
struct zip_block_index_field {
    uint32_t segment_shift;
    uint32_t count;
    const unsigned char *lengths;
};

// Finds the block index field: ZA_OK when one of a known version is there
// and its size matches its count, ZA_END_OF_LIST otherwise.
int zip_extra_find_block_index(const unsigned char *extra, uint32_t length,
                               zip_block_index_field *field);
// Stores the whole field for count lengths, id and length included; returns
// the bytes stored (ZIP_EXTRA_HEADER_SIZE + ZIP_BLOCK_INDEX_HEAD_SIZE + 4 * count).
uint32_t zip_extra_store_block_index(unsigned char *dest, uint32_t segment_shift,
                                     const uint32_t *lengths, uint32_t count);

#endif
