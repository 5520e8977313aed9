#ifndef PLOVIT_ENGINE_ZIP64_RECORDS_H
#define PLOVIT_ENGINE_ZIP64_RECORDS_H

#include <cstdint>

#include "filefunc.h"
#include "zip_records.h"

// ZIP64: the end record and its locator in front of the classic end record,
// and the extra field that widens an entry's sizes and offset.

enum : uint32_t { ZIP64_END_SIGNATURE = 0x06064b50, ZIP64_LOCATOR_SIGNATURE = 0x07064b50 };

// ZIP64 end record: field offsets, then the size of the plain record (without
// extensible data). The size field counts the bytes behind itself.
enum {
    ZIP64_END_SIG = 0,
    ZIP64_END_RECORD_LENGTH = 4,
    ZIP64_END_VERSION_MADE_BY = 12,
    ZIP64_END_VERSION_NEEDED = 14,
    ZIP64_END_DISK_NUMBER = 16,
    ZIP64_END_DIRECTORY_DISK = 20,
    ZIP64_END_ENTRIES_ON_DISK = 24,
    ZIP64_END_ENTRIES_TOTAL = 32,
    ZIP64_END_DIRECTORY_SIZE = 40,
    ZIP64_END_DIRECTORY_OFFSET = 48,
    ZIP64_END_RECORD_SIZE = 56,
    ZIP64_END_LENGTH_COUNTED_FROM = 12
};

// ZIP64 end-record locator, directly in front of the classic end record.
enum {
    ZIP64_LOCATOR_SIG = 0,
    ZIP64_LOCATOR_END_DISK = 4,
    ZIP64_LOCATOR_END_OFFSET = 8,
    ZIP64_LOCATOR_DISK_COUNT = 16,
    ZIP64_LOCATOR_SIZE = 20
};

// Data descriptor of an entry whose local header carries the ZIP64 field.
enum {
    ZIP64_DESCRIPTOR_CRC = 4,
    ZIP64_DESCRIPTOR_COMPRESSED = 8,
    ZIP64_DESCRIPTOR_UNCOMPRESSED = 16,
    ZIP64_DESCRIPTOR_SIZE = 24
};

enum {
    ZIP64_EXTRA_ID = 0x0001,
    // Both sizes, as a local header carries them.
    ZIP64_LOCAL_EXTRA_SIZE = ZIP_EXTRA_HEADER_SIZE + 16,
    ZIP64_VERSION_NEEDED = 45
};

// The all-ones markers of the 32-bit and 16-bit fields whose value lives in
// a ZIP64 record.
const uint32_t ZIP64_MARKER32 = 0xFFFFFFFFu;
const uint32_t ZIP64_MARKER16 = 0xFFFFu;

// An entry's widened values. Fields the 32-bit header holds are copied in;
// those at their marker are replaced from the ZIP64 field.
struct zip64_entry_values {
    uint64_t uncompressed_size;
    uint64_t compressed_size;
    uint64_t local_offset;
    uint32_t disk_start;
};

// 1 when a header with these 32-bit values needs the ZIP64 field to be read
// (a value at its marker); local headers have no offset or disk (pass 0).
int zip64_values_needed(uint32_t uncompressed, uint32_t compressed, uint32_t local_offset,
                        uint32_t disk_start);
// Replaces each value whose 32-bit field (given) holds its marker from the
// ZIP64 field among the extra bytes, in the format's order. ZA_OK (also when
// there is no such field: the values stay as they are) or ZA_BAD_ARCHIVE when
// the field is too short for the values it must hold.
int zip64_read_extra(const unsigned char *extra, uint32_t length, uint32_t uncompressed,
                     uint32_t compressed, uint32_t local_offset, uint32_t disk_start,
                     zip64_entry_values *values);
// Widens the values of a central header (its fixed bytes, decoded into info
// and local_offset by zrec_decode_central_header) from the ZIP64 field among
// its extra bytes (info->extra_size of them), where a field holds its marker.
// ZA_OK or ZA_BAD_ARCHIVE, as zip64_read_extra.
int zip64_widen_central(const unsigned char *fixed, const unsigned char *extra, zr_entry_info *info,
                        uint64_t *local_offset);
// Stores a ZIP64 field with the values flagged present, in the format's
// order; returns its whole length.
uint32_t zip64_store_extra(unsigned char *dest, const zip64_entry_values *values, int uncompressed,
                           int compressed, int local_offset);

// Stores the ZIP64 end record and its locator for a directory of the given
// count, size and offset; the locator points at zip64_offset.
void zip64_store_end_record(unsigned char *dest, uint64_t entries, uint64_t directory_size,
                            uint64_t directory_offset);
void zip64_store_locator(unsigned char *dest, uint64_t zip64_offset);

#endif
