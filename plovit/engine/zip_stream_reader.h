#ifndef PLOVIT_ENGINE_ZIP_STREAM_READER_H
#define PLOVIT_ENGINE_ZIP_STREAM_READER_H

#include <cstdint>

#include "filefunc.h"
#include "zip_codec.h"
#include "zip_records.h"
#include "zip_status.h"

// The sequential reader: an archive read front to back from a device that
// cannot seek (a pipe, a socket, a download). It walks the local headers in
// order, delivers each entry's data as it passes, and once the central
// directory is reached checks it against what was read. Nothing is ever
// sought: what was read past the end of an entry waits in the reader's own
// buffer for the next record.

struct zsq_handle;

// An entry as its local header gives it; the CRC and sizes are the data
// descriptor's once the entry's data was passed (descriptor_read).
struct zsq_entry_info {
    uint32_t version_needed;
    uint32_t flags;
    uint32_t method;
    uint32_t dos_datetime;
    zr_date date;
    uint32_t crc;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint32_t name_size;
    uint32_t extra_size;
    uint64_t local_offset; // bytes from the start of the stream to the header
    uint32_t entry_number; // 0 for the first
    // The local header holds the real sizes (no descriptor flag, or a ZIP64
    // field with them); else they are found where the data ends.
    int sizes_known;
    int descriptor_read;
};

struct zsq_global_info {
    int end_reached; // the directory and end records were read and checked
    uint32_t entry_count;
    uint32_t comment_size;
};

// Opens the archive on the device through the 64-bit table (null: the
// device bridge) and reads its first record: null when the device does not
// open. A stream that does not start as an archive fails at the first entry.
zsq_handle *zsq_open(void *device, const zlib_filefunc64_def_s *funcs);
int zsq_close(zsq_handle *handle);
int zsq_set_limits(zsq_handle *handle, const zc_limits *limits);

// Moves to the next entry: the first one on the first call. Whatever the
// current entry has left is read over (decoded where only its stream's end
// tells where it ends). ZA_OK with a new current entry; ZA_END_OF_LIST once
// the central directory and the end records were read and agree with the
// entries; ZA_BAD_ARCHIVE for damage (zsq_failure_reason says what),
// ZA_ERRNO for a failing device.
int zsq_next_entry(zsq_handle *handle);
// Whether an entry is current.
int zsq_has_entry(const zsq_handle *handle);
// Whether no entry was moved to yet (the first is still ahead).
int zsq_at_start(const zsq_handle *handle);
// The current entry's fields, its name (cut to name_size, terminated when
// there is room) and local extra bytes (cut to extra_size).
int zsq_get_entry_info(zsq_handle *handle, zsq_entry_info *info, char *name, uint32_t name_size,
                       void *extra, uint32_t extra_size);
int zsq_get_global_info(zsq_handle *handle, zsq_global_info *info);
// The archive comment once the end was reached: its length cut to size.
int zsq_get_global_comment(zsq_handle *handle, char *buffer, uint32_t size);

// Whether the current entry's data was opened already, or read over.
int zsq_entry_opened(const zsq_handle *handle);
// The current entry's data, once and in order: as zr_open_entry (raw bytes
// are the stored ones, decrypted when a password is given).
int zsq_open_entry(zsq_handle *handle, int *method, int *level, int raw, const char *password);
// The count delivered, 0 at the end, or a negative status.
int zsq_read_entry(zsq_handle *handle, void *buffer, uint32_t length);
int zsq_entry_eof(zsq_handle *handle);
int64_t zsq_entry_tell64(zsq_handle *handle);
// Ends the read: ZA_CRC_ERROR when a complete read does not match its CRC
// or authentication code, or what went wrong at the data's end (a
// descriptor that disagrees).
int zsq_close_entry(zsq_handle *handle);
// Why the last call failed, in words; empty when nothing was said.
const char *zsq_failure_reason(const zsq_handle *handle);

#endif
