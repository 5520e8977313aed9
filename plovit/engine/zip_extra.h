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

void zip_field_begin(zip_field_reader *reader, const zip_extra_item *item);
uint32_t zip_field_u8(zip_field_reader *reader);
uint32_t zip_field_u16(zip_field_reader *reader);
uint32_t zip_field_u32(zip_field_reader *reader);
uint64_t zip_field_u64(zip_field_reader *reader);
// Bytes of the data not read yet.
uint32_t zip_field_left(const zip_field_reader *reader);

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
// allows (wrong size, vendor, version, strength or method).
int find_aes_field(const unsigned char *extra, uint32_t length, zip_aes_field *field);
// Stores the whole field, id and length included: ZIP_AES_FIELD_SIZE bytes.
void store_aes_field(unsigned char *dest, const zip_aes_field *field);
// Copies extra bytes to dest without any field of the given id; returns the
// length copied. Bytes that do not parse as fields are copied unchanged.
uint32_t copy_extra_without(const unsigned char *extra, uint32_t length, uint32_t id,
                            unsigned char *dest);

#endif
