#ifndef PLOVIT_ENGINE_ZIP_RECORDS_H
#define PLOVIT_ENGINE_ZIP_RECORDS_H

#include <cstdint>

#include "filefunc.h"

struct zio_device;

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

// The fields of an end record, with the device position it was found at.
struct zip_end_record {
    uint32_t position; // 0xFFFFFFFF where position64 does not fit 32 bits
    uint64_t position64;
    uint32_t disk_number;
    uint32_t directory_disk;
    uint32_t entries_on_disk;
    uint32_t entries_total;
    uint32_t directory_size;
    uint32_t directory_offset;
    uint32_t comment_size;
    // The directory as it really is: for each classic field at its marker the
    // value of the ZIP64 end record (zip64 set), else the classic values.
    // directory_end is the device position where the directory ends: the
    // ZIP64 end record, or this record.
    int zip64;
    uint64_t directory_end;
    uint64_t entry_count;
    uint64_t directory_size64;
    uint64_t directory_offset64;
};

// Field readers through the table. Status ZA_OK or ZA_ERRNO; data that ends
// inside a field is ZA_ERRNO too, so a truncated record never reads as zeros.
int read_u8(const zlib_filefunc_def_s *funcs, void *stream, int *value);
int read_le16(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value);
int read_le32(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value);

// Reads exactly size bytes: ZA_OK, or ZA_ERRNO for anything shorter.
int read_exact(const zlib_filefunc_def_s *funcs, void *stream, void *buffer, uint32_t size);

// Value writers: n little-endian bytes (n at most 4); a value that does not fit
// is written as n bytes of 0xFF.
int write_le(const zlib_filefunc_def_s *funcs, void *stream, uint32_t value, int n);
void store_le(unsigned char *dest, uint32_t value, int n);

// Little-endian loads from memory, for records read in one piece.
uint32_t load_le16(const unsigned char *src);
uint32_t load_le32(const unsigned char *src);

void dos_date_unpack(uint32_t dos_datetime, zr_date *date);
uint32_t dos_date_pack(const zr_date *date);

// The device's size through the table: a seek to the end, then tell. A tell
// of -1 is told apart from a device of 0xFFFFFFFF bytes. ZA_OK or ZA_ERRNO.
int device_size(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *size);

// Searches the window at the device's end backwards for the end record's
// signature with a whole record behind it. ZA_OK with the position of the
// last one (0 is a valid hit), or ZA_ERRNO.
int find_end_record(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *position);
// The same search on the engine's device, for devices of any size.
int find_end_record(zio_device *io, uint64_t *position);

// Finds and reads the end record: the last signature in the window with a
// whole record behind it that describes a single-disk archive whose directory
// ends no later than the record and begins with a central header (or is
// empty), and whose comment ends the device. A candidate that fails is passed
// over for the next one further back, since comments and the record's own
// fields may spell the signature. Failing all that, the last candidate with
// a directory to show (data may follow the archive) or else the last
// consistent one is taken.
// ZA_OK, ZA_ERRNO (none found, or a failed seek or read) or ZA_BAD_ARCHIVE
// (only inconsistent records).
// The 32-bit form reaches the device through the adapter onto zio_device,
// which the engine itself reads through.
int read_end_record(const zlib_filefunc_def_s *funcs, void *stream, zip_end_record *record);
int read_end_record(zio_device *io, zip_end_record *record);

#endif
