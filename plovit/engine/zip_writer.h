#ifndef PLOVIT_ENGINE_ZIP_WRITER_H
#define PLOVIT_ENGINE_ZIP_WRITER_H

#include <cstdint>

#include "filefunc.h"
#include "zip_attributes.h"
#include "zip_records.h"
#include "zip_status.h"

// ZW_APPEND_CREATE_STREAM writes a new archive front to back for a device
// that cannot seek (a pipe, a socket): nothing is written twice, so an entry
// whose CRC and sizes are not known up front gets flag bit 3, zeros in its
// local header and a data descriptor (with its signature) behind its data.
// An entry taken back (refused, abandoned) cannot be on such a device: the
// archive fails from then on, and every later call and the close report it.
enum {
    ZW_APPEND_CREATE = 0,
    ZW_APPEND_CREATE_AFTER = 1,
    ZW_APPEND_ADD = 2,
    ZW_APPEND_CREATE_STREAM = 3
};

// Entry data passes through an output buffer of this size.
enum { ZW_BUFFER_SIZE = 16384 };
// Payload bytes of one block of the in-memory central directory.
enum { ZW_BLOCK_PAYLOAD = 4080 };

struct zw_entry_info {
    zr_date broken_down_date;
    uint32_t dos_datetime;
    uint32_t internal_attributes;
    uint32_t external_attributes;
};

// How an entry is encrypted when it has a password.
enum { ZW_ENCRYPT_TRADITIONAL = 0, ZW_ENCRYPT_AES = 1 };

// How a new entry is written; zw_default_entry_params gives what the classic
// zw_open_entry call uses (deflate at the default level, no encryption).
struct zw_entry_params {
    // 0, 8 or another method this build encodes (zc_can_encode); raw data may
    // be in any method's form, 99 taking the AES field from the extras.
    int method;
    int level; // -1: the method's default; 0 stores (deflate: in stored blocks); else its own scale
    int raw;   // the data arrives in the method's form; CRC and size come at the finish
    int window_bits;
    int mem_level;
    int strategy;
    int threads;        // encoder threads within the entry's one stream, where the method has them
    uint64_t size_hint; // the data's size when known in advance, else 0
    const char *password; // null: not encrypted
    int encryption;       // ZW_ENCRYPT_TRADITIONAL or ZW_ENCRYPT_AES
    // AES only: key strength (AES_STRENGTH_128/192/256, 1 to 3) and vendor
    // version (1: AE-1, CRC kept; 2: AE-2, CRC field 0).
    int aes_strength;
    int aes_version;
    // AES only: a fixed salt of the strength's size, for reproducible output
    // in tests; null draws it from the system's secure random source.
    const unsigned char *aes_salt;
    // The entry may pass 4 GiB: its local header carries ZIP64 sizes from the
    // start, since they are written before the data. Without it an entry that
    // reaches 4 GiB - 1 (0xFFFFFFFF, the sizes' ZIP64 marker) is refused.
    int zip64;
    // Non-zero: the name and comment are UTF-8, as general-purpose bit 11 says.
    int utf8;
    // Non-zero: the CRC and sizes below are the entry's, known before its
    // data, for stored entries (the sizes then one) and raw ones (the
    // compressed size the raw bytes written); others are refused. The local
    // header carries them, so on a stream no descriptor follows (what stream
    // readers want of stored entries); the finish checks what arrived
    // against them and fails the entry (ZA_PARAM_ERROR) where it differs.
    // Sizes from 4 GiB - 1 on make the entry ZIP64, as zip64 does.
    int known_sizes;
    uint32_t known_crc;
    uint64_t known_uncompressed_size;
    uint64_t known_compressed_size; // raw entries only
};

void zw_default_entry_params(zw_entry_params *params);

struct zw_block {
    zw_block *next_block;
    uint32_t free_bytes;
    uint32_t used_bytes;
    unsigned char payload[ZW_BLOCK_PAYLOAD];
};

struct zw_block_list {
    zw_block *head;
    zw_block *tail;
};

struct zw_handle;

// A 32-bit table (null: the 32-bit QIODevice bridge) writes nothing past
// 4 GiB - 1; zw_open64 takes the 64-bit table (null: the 64-bit bridge), with
// which an archive grows past 4 GiB and takes ZIP64 offsets where it does.
zw_handle *zw_open(void *device, int append_mode, const char **comment_out,
                   const zlib_filefunc_def_s *funcs);
zw_handle *zw_open64(void *device, int append_mode, const char **comment_out,
                     const zlib_filefunc64_def_s *funcs);
int zw_close(zw_handle *handle, const char *comment);
// Gives the archive up, for a caller whose work failed midway: the close
// that must follow writes nothing more (no directory, so no reader takes the
// bytes for an archive), tells the device, and returns ZA_PARAM_ERROR, as
// every call in between does.
void zw_give_up(zw_handle *handle);
// Non-zero when the archive is written front to back (ZW_APPEND_CREATE_STREAM).
int zw_is_streamed(const zw_handle *handle);

int zw_open_entry(zw_handle *handle, const char *name, const zw_entry_info *info,
                  const void *local_extra, uint32_t local_extra_length, const void *global_extra,
                  uint32_t global_extra_length, const char *comment, int method, int level, int raw,
                  int window_bits, int mem_level, int strategy, const char *password,
                  uint32_t crc_for_check);
// Opens a new entry as params say. An AES entry (encryption ZW_ENCRYPT_AES
// with a password, or raw without one: the bytes are then an AES entry's
// stored bytes) gets method 99 and the AES field in both headers, replacing
// any AES field in the caller's extras. Statuses as zw_open_entry; a strength,
// version or method the format lacks is ZA_PARAM_ERROR.
int zw_open_entry_with(zw_handle *handle, const char *name, const zw_entry_info *info,
                       const void *local_extra, uint32_t local_extra_length,
                       const void *global_extra, uint32_t global_extra_length, const char *comment,
                       const zw_entry_params *params);
int zw_write_entry(zw_handle *handle, const void *buffer, uint32_t length);
int zw_close_entry_raw(zw_handle *handle, uint32_t uncompressed_size, uint32_t crc);
// As zw_close_entry_raw, for raw data whose uncompressed size needs 64 bits;
// one of 4 GiB - 1 or more needs an entry opened with zip64 (else ZA_PARAM_ERROR).
int zw_close_entry_raw64(zw_handle *handle, uint64_t uncompressed_size, uint32_t crc);
int zw_close_entry(zw_handle *handle);
// Takes the open entry back whole without finishing it, as a refused finish
// does: the next entry or the directory is written where its local header
// began. ZA_PARAM_ERROR without an open entry; else the device's status. On a
// streamed archive the bytes are gone already: the archive fails from then
// on, and this and every later call return ZA_PARAM_ERROR.
int zw_abandon_entry(zw_handle *handle);

// Bytes the open entry's central header can still take in extra fields,
// beside room kept for the ZIP64 field its finish may add; 0 without one.
uint32_t zw_central_extra_room(const zw_handle *handle);
// Appends extra fields to the open entry's central header alone, for what is
// known only once its data is (its local header is written already). ZA_OK;
// ZA_PARAM_ERROR without an open entry, for bytes that are not whole fields
// or pass the room, or when the directory would no longer fit the device;
// ZA_INTERNAL_ERROR when memory is out.
int zw_append_central_extra(zw_handle *handle, const void *bytes, uint32_t length);

int zw_block_append(zw_block_list *list, const void *bytes, uint32_t length);
void zw_block_free_all(zw_block *first);

#endif
