#ifndef PLOVIT_ENGINE_ZIP_RECORDS_H
#define PLOVIT_ENGINE_ZIP_RECORDS_H

#include <cstdint>

#include "filefunc.h"
// Whoever reads records needs the byte helpers and the end record beside the layouts.
#include "zip_bytes.h"
#include "zip_end_record.h"

// Record signatures of the single-disk ZIP format.
enum : uint32_t {
    ZIP_LOCAL_SIGNATURE = 0x04034b50,
    ZIP_CENTRAL_SIGNATURE = 0x02014b50,
    ZIP_END_SIGNATURE = 0x06054b50,
    ZIP_DESCRIPTOR_SIGNATURE = 0x08074b50
};

// Local file header: field offsets, then the fixed size.
enum {
    ZIP_LOCAL_SIG = 0,
    ZIP_LOCAL_VERSION_NEEDED = 4,
    ZIP_LOCAL_FLAGS = 6,
    ZIP_LOCAL_METHOD = 8,
    ZIP_LOCAL_DATETIME = 10,
    ZIP_LOCAL_CRC = 14,
    ZIP_LOCAL_COMPRESSED = 18,
    ZIP_LOCAL_UNCOMPRESSED = 22,
    ZIP_LOCAL_NAME_LENGTH = 26,
    ZIP_LOCAL_EXTRA_LENGTH = 28,
    ZIP_LOCAL_HEADER_SIZE = 30
};

// Central directory header: field offsets, then the fixed size.
enum {
    ZIP_CENTRAL_SIG = 0,
    ZIP_CENTRAL_VERSION_MADE_BY = 4,
    ZIP_CENTRAL_VERSION_NEEDED = 6,
    ZIP_CENTRAL_FLAGS = 8,
    ZIP_CENTRAL_METHOD = 10,
    ZIP_CENTRAL_DATETIME = 12,
    ZIP_CENTRAL_CRC = 16,
    ZIP_CENTRAL_COMPRESSED = 20,
    ZIP_CENTRAL_UNCOMPRESSED = 24,
    ZIP_CENTRAL_NAME_LENGTH = 28,
    ZIP_CENTRAL_EXTRA_LENGTH = 30,
    ZIP_CENTRAL_COMMENT_LENGTH = 32,
    ZIP_CENTRAL_DISK_START = 34,
    ZIP_CENTRAL_INTERNAL_ATTR = 36,
    ZIP_CENTRAL_EXTERNAL_ATTR = 38,
    ZIP_CENTRAL_LOCAL_OFFSET = 42,
    ZIP_CENTRAL_HEADER_SIZE = 46
};

// End-of-central-directory record: field offsets, then the fixed size.
enum {
    ZIP_END_SIG = 0,
    ZIP_END_DISK_NUMBER = 4,
    ZIP_END_DIRECTORY_DISK = 6,
    ZIP_END_ENTRIES_ON_DISK = 8,
    ZIP_END_ENTRIES_TOTAL = 10,
    ZIP_END_DIRECTORY_SIZE = 12,
    ZIP_END_DIRECTORY_OFFSET = 16,
    ZIP_END_COMMENT_LENGTH = 20,
    ZIP_END_RECORD_SIZE = 22
};

// Data descriptor as the writer lays it behind each entry's data.
enum {
    ZIP_DESCRIPTOR_SIG = 0,
    ZIP_DESCRIPTOR_CRC = 4,
    ZIP_DESCRIPTOR_COMPRESSED = 8,
    ZIP_DESCRIPTOR_UNCOMPRESSED = 12,
    ZIP_DESCRIPTOR_SIZE = 16
};

// General-purpose flag bits the engine interprets.
enum { ZIP_FLAG_ENCRYPTED = 0x0001, ZIP_FLAG_LEVEL_MASK = 0x0006, ZIP_FLAG_DESCRIPTOR = 0x0008 };
// The entry's name and comment are UTF-8.
enum { ZIP_FLAG_UTF8 = 0x0800 };

enum { ZIP_METHOD_STORED = 0, ZIP_METHOD_DEFLATED = 8, ZIP_METHOD_AES = 99 };

// Info-ZIP's Unicode Path and Unicode Comment fields (a version byte, the
// CRC-32 of the stored bytes, the UTF-8 text) and extended timestamp field (a
// flags byte, then a signed 32-bit Unix time for each time flagged; the
// central header carries the modification time alone).
enum {
    ZIP_EXTRA_UNICODE_PATH_ID = 0x7075,
    ZIP_EXTRA_UNICODE_COMMENT_ID = 0x6375,
    ZIP_UNICODE_VERSION = 1,
    ZIP_UNICODE_HEAD_SIZE = 5, // version and CRC-32
    ZIP_EXTRA_TIME_ID = 0x5455,
    ZIP_TIME_MODIFIED = 0x01,
    ZIP_TIME_ACCESSED = 0x02,
    ZIP_TIME_CREATED = 0x04
};

// WinZip AES extra field (id 0x9901): its data's field offsets and size, the
// two vendor versions, and the version needed to extract such an entry.
enum {
    ZIP_EXTRA_AES_ID = 0x9901,
    ZIP_EXTRA_HEADER_SIZE = 4, // id and data length
    ZIP_AES_VENDOR_VERSION = 0,
    ZIP_AES_VENDOR_ID = 2,
    ZIP_AES_STRENGTH = 4,
    ZIP_AES_METHOD = 5,
    ZIP_AES_DATA_SIZE = 7,
    ZIP_AES_FIELD_SIZE = ZIP_EXTRA_HEADER_SIZE + ZIP_AES_DATA_SIZE,
    ZIP_AES_VERSION_AE1 = 1,
    ZIP_AES_VERSION_AE2 = 2,
    ZIP_AES_VENDOR = 0x4541, // the bytes 'A' 'E'
    ZIP_AES_VERSION_NEEDED = 51
};

// Our index of an entry's independent deflate segments, in the central
// header only (id "PL", which the format's table of ids does not list): a
// version byte, the log2 of each segment's uncompressed size, then each
// segment's compressed length in 4 bytes. Offsets and the last segment's
// shorter length follow from those and the entry's sizes.
enum {
    ZIP_EXTRA_BLOCK_INDEX_ID = 0x4C50,
    ZIP_BLOCK_INDEX_VERSION = 1,
    ZIP_BLOCK_INDEX_HEAD_SIZE = 2, // version and segment size
    ZIP_BLOCK_INDEX_LENGTH_SIZE = 4
};

// Limits of the format: 16-bit lengths and counts, and the window in which the
// end record is searched: the record with the longest comment the length field
// can declare, so its signature starts within the last 65535 + 22 bytes.
enum : uint32_t {
    ZIP_MAX_FIELD_LENGTH = 0xFFFF,
    ZIP_MAX_ENTRY_COUNT = 0xFFFF,
    ZIP_MAX_ARCHIVE_COMMENT = ZIP_MAX_FIELD_LENGTH,
    ZIP_END_SEARCH_WINDOW = ZIP_MAX_ARCHIVE_COMMENT + ZIP_END_RECORD_SIZE
};

// Broken-down date shared by reader, writer and the classes. month counts from 0.
struct zr_date {
    uint32_t second;
    uint32_t minute;
    uint32_t hour;
    uint32_t day;
    uint32_t month;
    uint32_t year;
};

// The fixed fields of a central directory header, widened to 32 bits.
struct zr_entry_info {
    uint32_t version_made_by;
    uint32_t version_needed;
    uint32_t flags;
    uint32_t method;
    uint32_t dos_datetime;
    uint32_t crc;
    uint32_t compressed_size;
    uint32_t uncompressed_size;
    uint32_t name_size;
    uint32_t extra_size;
    uint32_t comment_size;
    uint32_t disk_start;
    uint32_t internal_attributes;
    uint32_t external_attributes;
    zr_date date;
    // The sizes as they really are: from the ZIP64 field where the 32-bit
    // fields above hold their marker 0xFFFFFFFF, else the same values.
    uint64_t compressed_size64;
    uint64_t uncompressed_size64;
};

// The fixed fields of the central header at bytes, with its 32-bit local
// offset; the wide sizes are the 32-bit ones until a ZIP64 field widens them.
void zrec_decode_central_header(const unsigned char *bytes, zr_entry_info *info,
                                uint64_t *local_offset);
// The deflate level class that general-purpose flag bits 1 and 2 name.
int zrec_level_for_flags(uint32_t flags);

// A header's MS-DOS date and time broken down, and packed again. The packer
// takes a year from 81 to 1979 as counted from 1900.
void zrec_dos_date_unpack(uint32_t dos_datetime, zr_date *date);
uint32_t zrec_dos_date_pack(const zr_date *date);

#endif
