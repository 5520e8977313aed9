#include "zip_reader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "aes_cipher.h"
#include "pk_cipher.h"
#include "zip64_records.h"
#include "zip_bytes.h"
#include "zip_codec.h"
#include "zip_crc.h"
#include "zip_end_record.h"
#include "zip_extra.h"
#include "zip_io.h"

// The entry open for reading.
struct zr_read_state {
    unsigned char *in_buffer; // loaded entry bytes, already decrypted
    // The loaded bytes not yet used, in every mode.
    const unsigned char *next_in;
    uint32_t avail_in;
    // The decoder of the entry's method; kept with the state for the next
    // entry, which reuses it when its method is the same.
    zc_codec *codec;
    uint64_t data_pos; // archive offset of the next entry byte to load
    uint64_t local_extra_offset;
    uint32_t local_extra_size;
    // Bytes delivered since the open; zlib's own count may be 32 bits wide.
    uint64_t delivered;
    uint32_t crc_so_far;
    uint32_t crc_expected;
    uint64_t compressed_left;
    uint64_t uncompressed_left;
    uint32_t method;
    int raw;
    // The method's stream has ended; nothing more will come out of it.
    int stream_ended;
    // The data ended before the declared uncompressed size was delivered.
    int ran_short;
    // AES entries being decrypted: the cipher, where the authentication code
    // lies, and whether the CRC is checked too (AE-1) or the code alone (AE-2).
    aes_cipher *aes;
    uint64_t code_pos;
    int check_crc;
    // A read was made since the open: only the first may inflate whole.
    int read_begun;
    // The whole compressed data, loaded for one inflation, when the input
    // buffer could not hold it; freed when the entry closes.
    unsigned char *whole_in;
    // The decoder takes some streams zlib refuses (ISA-L reads through an
    // incomplete Huffman code); a failure or a wrong CRC is then judged again
    // by zlib from the data's first byte, whose place and keys are kept.
    int lenient;
    uint64_t data_start;
    uint64_t compressed_total;
    cipher_keys keys_at_start;
};

struct zr_handle {
    zio_device io;
    zr_global_info global;
    uint64_t prefix_bytes;
    uint32_t entry_number;
    uint64_t header_offset;
    int current_valid;
    uint64_t end_record_pos;
    // Device position where the directory ends: the ZIP64 end record when
    // there is one, else the end record.
    uint64_t directory_end;
    // The declared count is the ZIP64 record's, exact: 0xFFFF means no more.
    int count_exact;
    uint64_t directory_size;
    uint64_t directory_offset;
    zr_entry_info current_info;
    uint64_t current_local_offset;
    zr_read_state *reading;
    int encrypted;
    cipher_keys keys;
    const z_crc_t *crc_table;
    // Local-header offsets of the entries the directory walk reaches, sorted;
    // gathered at the first entry open to refuse entries that share data.
    uint64_t *local_offsets;
    uint32_t local_offset_count;
    int local_offsets_ready;
    // The entry state of the last entry closed, kept with its buffer and
    // decoder for the next open; released at zr_close.
    zr_read_state *spare_state;
    zc_limits limits;
    // Why the last entry read failed, from its decoder; empty when it gave none.
    char failure_reason[160];
};

// A decoder's refusal at the memory limit passes through as the reader's status.
static_assert(int(ZC_MEMORY_LIMIT) == int(ZA_MEMORY_LIMIT), "one number for the memory limit");

namespace {

// Bytes of the encryption header in front of an encrypted entry's data.
const uint32_t kCipherHeader = CIPHER_HEADER_SIZE;
const uint32_t kLoadSize = ZR_BUFFER_SIZE;
// Every record starts with its signature; the next field's offset is its size.
const uint32_t kSignatureSize = ZIP_CENTRAL_VERSION_MADE_BY;

// Entries up to this many compressed and uncompressed bytes together are
// inflated whole when a read asks for all of them: the copy of the compressed
// bytes stays small, and the output is still in cache when its CRC is taken.
const uint64_t kWholeLimit = uint64_t(8) << 20;

// Directory reads go through the device's window, entry reads through its
// known position; both at device positions, archive offsets plus the prefix.
int read_directory_bytes(zr_handle *handle, uint64_t position, void *out, uint32_t size) {
    return zio_read_windowed(&handle->io, position, out, size);
}

int skip_to(zr_handle *handle, uint64_t position) {
    return zio_skip_to(&handle->io, position);
}

int read_entry_bytes(zr_handle *handle, uint64_t offset, void *buffer, uint32_t size) {
    return zio_read_near(&handle->io, offset + handle->prefix_bytes, buffer, size);
}

// Widens a central header's values from its ZIP64 field, read from the
// directory only when a field holds its marker. ZA_OK, ZA_ERRNO, or
// ZA_BAD_ARCHIVE for a field too short for the values it must hold.
int read_central_zip64(zr_handle *handle, uint64_t extra_at, const unsigned char *fixed,
                       zr_entry_info *info, uint64_t *local_offset) {
    const uint32_t offset32 = zbytes_load_le32(fixed + ZIP_CENTRAL_LOCAL_OFFSET);
    if (!zip64_values_needed(info->uncompressed_size, info->compressed_size, offset32,
                             info->disk_start))
        return ZA_OK;
    const uint32_t size = info->extra_size;
    unsigned char *extra = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (extra == nullptr)
        return ZA_INTERNAL_ERROR;
    int status = read_directory_bytes(handle, extra_at, extra, size);
    if (status == ZA_OK)
        status = zip64_widen_central(fixed, extra, info, local_offset);
    free(extra);
    return status;
}

// Reads a text field (name or comment) into a caller's buffer, at most its
// size; a zero is stored behind the text only when the buffer has room for it.
int read_text_field(zr_handle *handle, uint64_t position, char *buffer, uint32_t buffer_size,
                    uint32_t length, uint32_t *bytes_read) {
    *bytes_read = 0;
    if (buffer_size == 0)
        return ZA_OK;
    // An empty text is terminated too, so no caller reads a stale buffer.
    if (length == 0) {
        buffer[0] = '\0';
        return ZA_OK;
    }
    uint32_t count = buffer_size;
    if (length < buffer_size) {
        buffer[length] = '\0';
        count = length;
    }
    if (read_directory_bytes(handle, position, buffer, count) != ZA_OK)
        return ZA_ERRNO;
    *bytes_read = count;
    return ZA_OK;
}

// Reads the central header at header_offset. The record and the local offset
// are stored only when everything asked for was read.
int read_entry_info(zr_handle *handle, zr_entry_info *info, uint64_t *local_offset, char *name,
                    uint32_t name_size, void *extra, uint32_t extra_size, char *comment,
                    uint32_t comment_size) {
    const uint64_t header = handle->header_offset + handle->prefix_bytes;
    // The signature comes first and alone: a walk normally ends on the end
    // record, which may be shorter than a central header.
    unsigned char fixed[ZIP_CENTRAL_HEADER_SIZE];
    if (read_directory_bytes(handle, header, fixed, kSignatureSize) != ZA_OK)
        return ZA_ERRNO;
    if (zbytes_load_le32(fixed + ZIP_CENTRAL_SIG) != ZIP_CENTRAL_SIGNATURE)
        return ZA_BAD_ARCHIVE;
    if (read_directory_bytes(handle, header + kSignatureSize, fixed + kSignatureSize,
                             ZIP_CENTRAL_HEADER_SIZE - kSignatureSize) != ZA_OK)
        return ZA_ERRNO;

    zr_entry_info read_info;
    uint64_t read_local_offset = 0;
    zrec_decode_central_header(fixed, &read_info, &read_local_offset);
    const int wide =
        read_central_zip64(handle, header + ZIP_CENTRAL_HEADER_SIZE + read_info.name_size, fixed,
                           &read_info, &read_local_offset);
    if (wide != ZA_OK)
        return wide;

    // Each field is read at its own position; a field not read is skipped
    // with one seek, which only fails where the bytes are not there.
    int status = ZA_OK;
    const uint64_t name_at = header + ZIP_CENTRAL_HEADER_SIZE;
    const uint64_t extra_at = name_at + read_info.name_size;
    const uint64_t comment_at = extra_at + read_info.extra_size;
    uint64_t reached = name_at;
    if (name != nullptr) {
        uint32_t got = 0;
        status = read_text_field(handle, name_at, name, name_size, read_info.name_size, &got);
        reached += got;
    }
    if (extra != nullptr && status == ZA_OK) {
        if (reached != extra_at)
            status = skip_to(handle, extra_at);
        const uint32_t count =
            read_info.extra_size < extra_size ? read_info.extra_size : extra_size;
        if (status == ZA_OK)
            status = read_directory_bytes(handle, extra_at, extra, count);
        reached = extra_at + count;
    }
    if (comment != nullptr && status == ZA_OK) {
        if (reached != comment_at)
            status = skip_to(handle, comment_at);
        uint32_t got = 0;
        if (status == ZA_OK)
            status = read_text_field(handle, comment_at, comment, comment_size,
                                     read_info.comment_size, &got);
    }

    if (status != ZA_OK)
        return status;
    if (info != nullptr)
        *info = read_info;
    if (local_offset != nullptr)
        *local_offset = read_local_offset;
    return ZA_OK;
}

// The directory ends where the end record begins, as its size says: a walk
// ends there whatever the record counts, as every other reader's does.
bool ends_the_list(const zr_handle *handle, uint64_t header_offset) {
    return header_offset + handle->prefix_bytes == handle->directory_end;
}

// Whether the record's count agrees with the headers the directory holds; a
// classic count of 0xFFFF also stands for more than the field holds.
bool count_is_borne_out(const zr_handle *handle, uint32_t walked) {
    const uint64_t declared = handle->global.declared_count;
    if (declared == ZIP_MAX_ENTRY_COUNT && !handle->count_exact)
        return walked >= ZIP_MAX_ENTRY_COUNT;
    return declared == walked;
}

// Makes the header at header_offset current.
int read_current_entry(zr_handle *handle) {
    const int status = read_entry_info(handle, &handle->current_info, &handle->current_local_offset,
                                       nullptr, 0, nullptr, 0, nullptr, 0);
    handle->current_valid = status == ZA_OK;
    return status;
}

int fold_ascii_upper(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') ? byte - 0x20 : byte;
}

int compare_names_folded(const char *name1, const char *name2) {
    for (;; ++name1, ++name2) {
        if (*name1 == '\0')
            return *name2 == '\0' ? 0 : -1;
        if (*name2 == '\0')
            return 1;
        // Bytes compare as signed 8-bit values, as the format's tools always did.
        const signed char c1 = static_cast<signed char>(fold_ascii_upper(*name1));
        const signed char c2 = static_cast<signed char>(fold_ascii_upper(*name2));
        if (c1 < c2)
            return -1;
        if (c1 > c2)
            return 1;
    }
}

// Local header checks against the central header, with what the entry decoder
// needs from the local header: where the extra field lies and how long the
// local name and extra field are.
struct local_header_layout {
    uint64_t extra_offset;
    uint32_t extra_size;
    uint32_t name_and_extra_size;
    // What the traditional cipher's check byte is taken from.
    uint32_t flags;
    uint32_t dos_datetime;
};

// The local sizes, widened from the local ZIP64 field when one is at its
// marker (the field then holds both sizes).
int local_sizes(zr_handle *handle, const unsigned char *bytes, uint64_t extra_at,
                zip64_entry_values *values) {
    const uint32_t uncompressed = zbytes_load_le32(bytes + ZIP_LOCAL_UNCOMPRESSED);
    const uint32_t compressed = zbytes_load_le32(bytes + ZIP_LOCAL_COMPRESSED);
    values->uncompressed_size = uncompressed;
    values->compressed_size = compressed;
    if (!zip64_values_needed(uncompressed, compressed, 0, 0))
        return ZA_OK;
    const uint32_t size = zbytes_load_le16(bytes + ZIP_LOCAL_EXTRA_LENGTH);
    unsigned char *extra = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (extra == nullptr)
        return ZA_INTERNAL_ERROR;
    int status = read_entry_bytes(handle, extra_at, extra, size);
    if (status == ZA_OK)
        status = zip64_read_extra(extra, size, uncompressed, compressed, 0, 0, values);
    free(extra);
    return status;
}

int check_local_fields(const unsigned char *bytes, const zr_entry_info *central,
                       const zip64_entry_values *sizes) {
    if (zbytes_load_le32(bytes + ZIP_LOCAL_SIG) != ZIP_LOCAL_SIGNATURE)
        return ZA_BAD_ARCHIVE;
    if (zbytes_load_le16(bytes + ZIP_LOCAL_METHOD) != central->method)
        return ZA_BAD_ARCHIVE;
    // With a data descriptor the local CRC and sizes may hold anything.
    if ((zbytes_load_le16(bytes + ZIP_LOCAL_FLAGS) & ZIP_FLAG_DESCRIPTOR) == 0) {
        if (zbytes_load_le32(bytes + ZIP_LOCAL_CRC) != central->crc ||
            sizes->compressed_size != central->compressed_size64 ||
            sizes->uncompressed_size != central->uncompressed_size64)
            return ZA_BAD_ARCHIVE;
    }
    if (zbytes_load_le16(bytes + ZIP_LOCAL_NAME_LENGTH) != central->name_size)
        return ZA_BAD_ARCHIVE;
    return ZA_OK;
}

// The local name must be the central one byte for byte: an entry that shows
// one name in the directory and extracts under another is damage, whatever
// flags or Unicode fields say of how either is decoded. The local name is
// read right behind its fixed header, the central one through the window.
int check_local_name(zr_handle *handle, uint32_t name_size) {
    if (name_size == 0)
        return ZA_OK;
    unsigned char kept[2 * ZR_MAX_NAME];
    unsigned char *names = kept;
    if (name_size > ZR_MAX_NAME) {
        names = static_cast<unsigned char *>(malloc(2 * static_cast<size_t>(name_size)));
        if (names == nullptr)
            return ZA_INTERNAL_ERROR;
    }
    const uint64_t central_name =
        handle->header_offset + handle->prefix_bytes + ZIP_CENTRAL_HEADER_SIZE;
    int status = read_entry_bytes(handle, handle->current_local_offset + ZIP_LOCAL_HEADER_SIZE,
                                  names, name_size);
    if (status == ZA_OK)
        status = read_directory_bytes(handle, central_name, names + name_size, name_size);
    if (status == ZA_OK && memcmp(names, names + name_size, name_size) != 0)
        status = ZA_BAD_ARCHIVE;
    if (names != kept)
        free(names);
    return status;
}

int check_local_header(zr_handle *handle, local_header_layout *layout) {
    layout->extra_offset = 0;
    layout->extra_size = 0;
    layout->name_and_extra_size = 0;
    unsigned char fixed[ZIP_LOCAL_HEADER_SIZE];
    if (read_entry_bytes(handle, handle->current_local_offset, fixed, sizeof fixed) != ZA_OK)
        return ZA_ERRNO;
    const uint32_t name_size = zbytes_load_le16(fixed + ZIP_LOCAL_NAME_LENGTH);
    const uint32_t extra_size = zbytes_load_le16(fixed + ZIP_LOCAL_EXTRA_LENGTH);
    layout->flags = zbytes_load_le16(fixed + ZIP_LOCAL_FLAGS);
    layout->dos_datetime = zbytes_load_le32(fixed + ZIP_LOCAL_DATETIME);
    // The data must start at an offset the device's positions still reach.
    const uint64_t data_offset =
        handle->current_local_offset + ZIP_LOCAL_HEADER_SIZE + name_size + extra_size;
    if (data_offset > handle->io.largest_position)
        return ZA_BAD_ARCHIVE;
    // The name is compared first, as it follows the fixed header; sizes only
    // where no data descriptor stands for them.
    zip64_entry_values sizes = {};
    int status = ZA_OK;
    if (name_size == handle->current_info.name_size)
        status = check_local_name(handle, name_size);
    if (status == ZA_OK && (layout->flags & ZIP_FLAG_DESCRIPTOR) == 0)
        status =
            local_sizes(handle, fixed,
                        handle->current_local_offset + ZIP_LOCAL_HEADER_SIZE + name_size, &sizes);
    if (status == ZA_OK)
        status = check_local_fields(fixed, &handle->current_info, &sizes);
    layout->extra_offset = handle->current_local_offset + ZIP_LOCAL_HEADER_SIZE + name_size;
    layout->extra_size = extra_size;
    layout->name_and_extra_size = name_size + extra_size;
    return status;
}

// Keeps the local-header offset of every header in the directory, up to the
// end record or the first thing that is not a header. The declared count plays
// no part: a walk reaches headers past it (a count of 0 never ends one, and
// zr_set_offset leaves it behind), so an entry is judged against all of them.
// *reached_end tells whether the headers ended exactly where the directory does.
int collect_local_offsets(zr_handle *handle, int *reached_end) {
    uint64_t *offsets = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint64_t header = handle->directory_offset;
    int status = ZA_OK;
    *reached_end = 0;
    for (;;) {
        const uint64_t position = header + handle->prefix_bytes;
        if (position >= handle->directory_end) {
            *reached_end = position == handle->directory_end;
            break;
        }
        // The count is kept in 32 bits; the device would run out long before.
        if (count == UINT32_MAX)
            break;
        unsigned char fixed[ZIP_CENTRAL_HEADER_SIZE];
        if (read_directory_bytes(handle, position, fixed, kSignatureSize) != ZA_OK) {
            status = ZA_ERRNO;
            break;
        }
        // The walk ends where the headers end, normally at the end record.
        if (zbytes_load_le32(fixed + ZIP_CENTRAL_SIG) != ZIP_CENTRAL_SIGNATURE)
            break;
        if (read_directory_bytes(handle, position + kSignatureSize, fixed + kSignatureSize,
                                 ZIP_CENTRAL_HEADER_SIZE - kSignatureSize) != ZA_OK) {
            status = ZA_ERRNO;
            break;
        }
        if (count == capacity) {
            const uint32_t grown = capacity == 0 ? 64 : capacity * 2;
            uint64_t *bigger = static_cast<uint64_t *>(realloc(offsets, grown * sizeof *offsets));
            if (bigger == nullptr) {
                status = ZA_INTERNAL_ERROR;
                break;
            }
            offsets = bigger;
            capacity = grown;
        }
        uint64_t local_offset = zbytes_load_le32(fixed + ZIP_CENTRAL_LOCAL_OFFSET);
        if (local_offset == ZIP64_MARKER32) {
            zr_entry_info info;
            zrec_decode_central_header(fixed, &info, &local_offset);
            status = read_central_zip64(handle, position + ZIP_CENTRAL_HEADER_SIZE + info.name_size,
                                        fixed, &info, &local_offset);
            if (status != ZA_OK)
                break;
        }
        offsets[count++] = local_offset;
        header += ZIP_CENTRAL_HEADER_SIZE + zbytes_load_le16(fixed + ZIP_CENTRAL_NAME_LENGTH) +
                  zbytes_load_le16(fixed + ZIP_CENTRAL_EXTRA_LENGTH) +
                  zbytes_load_le16(fixed + ZIP_CENTRAL_COMMENT_LENGTH);
    }
    if (status != ZA_OK) {
        // A device that failed halfway is asked again at the next open.
        free(offsets);
        return status;
    }
    // Writers lay the headers in the order of their entries, so the offsets
    // usually come sorted already.
    if (!std::is_sorted(offsets, offsets + count))
        std::sort(offsets, offsets + count);
    handle->local_offsets = offsets;
    handle->local_offset_count = count;
    handle->local_offsets_ready = 1;
    return ZA_OK;
}

// The trick behind small archives that unpack to huge sizes: many directory
// entries reading the same bytes. An entry is refused when another entry
// shares its local header, or when the next local header starts before its
// data ends. Cost per open: one binary search.
int check_own_data(zr_handle *handle, uint64_t data_pos) {
    if (!handle->local_offsets_ready) {
        int reached_end = 0;
        const int status = collect_local_offsets(handle, &reached_end);
        if (status != ZA_OK)
            return status;
    }
    const uint64_t own = handle->current_local_offset;
    const uint64_t *begin = handle->local_offsets;
    const uint64_t *end = begin + handle->local_offset_count;
    const uint64_t *first = std::lower_bound(begin, end, own);
    const uint64_t *behind = std::upper_bound(first, end, own);
    if (behind - first > 1)
        return ZA_BAD_ARCHIVE;
    const uint64_t data_end = data_pos + handle->current_info.compressed_size64;
    if (behind != end && *behind < data_end)
        return ZA_BAD_ARCHIVE;
    return ZA_OK;
}

void release_read_state(zr_read_state *state) {
    aes_cipher_end(state->aes);
    zc_end(state->codec);
    free(state->whole_in);
    free(state->in_buffer);
    free(state);
}

// The state for a new entry: the last entry's, with its buffer and decoder
// kept, or a new one. Null when memory is out.
zr_read_state *take_read_state(zr_handle *handle) {
    zr_read_state *state = handle->spare_state;
    handle->spare_state = nullptr;
    if (state == nullptr) {
        state = static_cast<zr_read_state *>(malloc(sizeof(zr_read_state)));
        if (state == nullptr)
            return nullptr;
        memset(state, 0, sizeof *state);
        state->in_buffer = static_cast<unsigned char *>(malloc(ZR_BUFFER_SIZE));
        if (state->in_buffer == nullptr) {
            free(state);
            return nullptr;
        }
        return state;
    }
    unsigned char *buffer = state->in_buffer;
    zc_codec *codec = state->codec;
    memset(state, 0, sizeof *state);
    state->in_buffer = buffer;
    state->codec = codec;
    return state;
}

void keep_read_state(zr_handle *handle, zr_read_state *state) {
    free(state->whole_in);
    state->whole_in = nullptr;
    // A decoder holding shared memory gives it back now, not at the next entry.
    if (zc_reserved(state->codec) > 0) {
        zc_end(state->codec);
        state->codec = nullptr;
    }
    if (handle->spare_state == nullptr)
        handle->spare_state = state;
    else
        release_read_state(state);
}

// The build's streaming inflater is more lenient than zlib where it has ISA-L.
bool inflates_leniently(uint32_t method) {
    return method == ZIP_METHOD_DEFLATED && zc_inflater_supported(ZC_INFLATER_ISAL);
}

// AES entries inflate through zlib: judging them again would need the
// password, to decrypt from the start.
int start_decoder(zr_handle *handle, zr_read_state *state, const zr_entry_info *info, bool aes) {
    zc_decode_params params;
    params.flags = info->flags;
    params.uncompressed_size = info->uncompressed_size64;
    params.limits = handle->limits;
    state->lenient = inflates_leniently(state->method) && !aes;
    const int status = inflates_leniently(state->method) && aes
                           ? zc_inflater_start(&state->codec, ZC_INFLATER_ZLIB, &params)
                           : zc_decoder_start(&state->codec, state->method, &params);
    if (status != ZC_OK)
        snprintf(handle->failure_reason, sizeof handle->failure_reason, "%s",
                 zc_reason(state->codec));
    return status;
}

unsigned char cipher_check_byte(const local_header_layout *layout, uint32_t crc) {
    return pk_cipher_check_byte(layout->flags, layout->dos_datetime, crc);
}

// Reads and decrypts the 12-byte encryption header, leaving the keys ready for
// the entry's data. Its last byte tells most wrong passwords (255 in 256);
// the rest show as a CRC mismatch at the close.
int consume_cipher_header(zr_handle *handle, const char *password, unsigned char check) {
    zr_read_state *state = handle->reading;
    handle->crc_table = get_crc_table();
    pk_cipher_init(password, &handle->keys, handle->crc_table);
    // An entry without data bytes (a directory) has nothing to decrypt; one
    // with fewer than the header's bytes cannot hold the header.
    if (state->compressed_left == 0)
        return ZA_OK;
    if (state->compressed_left < kCipherHeader)
        return ZA_INTERNAL_ERROR;
    unsigned char header[CIPHER_HEADER_SIZE];
    if (read_entry_bytes(handle, state->data_pos, header, sizeof header) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    unsigned char last = 0;
    for (unsigned char byte : header)
        last = pk_cipher_decode_byte(&handle->keys, handle->crc_table, byte);
    if (last != check)
        return ZA_BAD_PASSWORD;
    state->data_pos += kCipherHeader;
    state->compressed_left -= kCipherHeader;
    handle->encrypted = 1;
    return ZA_OK;
}

// The AES field of the current entry, from its central extra field; an AES
// entry without a sound one cannot be read.
int read_aes_field(zr_handle *handle, zip_aes_field *field) {
    const uint32_t size = handle->current_info.extra_size;
    unsigned char *extra = static_cast<unsigned char *>(malloc(size > 0 ? size : 1));
    if (extra == nullptr)
        return ZA_INTERNAL_ERROR;
    int status = read_entry_info(handle, nullptr, nullptr, nullptr, 0, extra, size, nullptr, 0);
    if (status == ZA_OK)
        status = zip_extra_find_aes(extra, size, field) == ZA_OK ? ZA_OK : ZA_BAD_ARCHIVE;
    free(extra);
    return status;
}

// Gives up the entry being opened: a failed AES open leaves no entry open.
int drop_opened_entry(zr_handle *handle, int status) {
    zr_read_state *state = handle->reading;
    aes_cipher_end(state->aes);
    state->aes = nullptr;
    keep_read_state(handle, state);
    handle->reading = nullptr;
    return status;
}

// Reads salt and password verifier in front of an AES entry's data and
// derives the keys; the data then starts behind them and ends in front of
// the authentication code. A wrong password is told by the verifier.
int begin_aes_decryption(zr_handle *handle, const char *password, const zip_aes_field *field) {
    zr_read_state *state = handle->reading;
    state->check_crc = field->version == ZIP_AES_VERSION_AE1;
    // An entry without data bytes (a directory) has nothing to decrypt.
    if (state->compressed_left == 0)
        return ZA_OK;
    const uint32_t salt_size = aes_salt_size(static_cast<int>(field->strength));
    const uint32_t header_size = salt_size + AES_VERIFIER_SIZE;
    if (state->compressed_left < header_size + AES_CODE_SIZE)
        return drop_opened_entry(handle, ZA_BAD_ARCHIVE);
    unsigned char header[AES_MAX_SALT_SIZE + AES_VERIFIER_SIZE];
    if (read_entry_bytes(handle, state->data_pos, header, header_size) != ZA_OK)
        return drop_opened_entry(handle, ZA_ERRNO);
    unsigned char verifier[AES_VERIFIER_SIZE];
    state->aes = aes_cipher_begin(static_cast<int>(field->strength), password, header, verifier);
    if (state->aes == nullptr)
        return drop_opened_entry(handle, ZA_INTERNAL_ERROR);
    if (memcmp(verifier, header + salt_size, AES_VERIFIER_SIZE) != 0)
        return drop_opened_entry(handle, ZA_BAD_PASSWORD);
    state->data_pos += header_size;
    state->compressed_left -= header_size + AES_CODE_SIZE;
    state->code_pos = state->data_pos + state->compressed_left;
    return ZA_OK;
}

// Decrypts entry bytes just read, in the order they lie in the archive, and
// makes them the loaded input.
int take_loaded(zr_handle *handle, unsigned char *bytes, uint32_t count) {
    zr_read_state *state = handle->reading;
    if (state->aes != nullptr && aes_cipher_decrypt(state->aes, bytes, count) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    if (handle->encrypted) {
        for (uint32_t i = 0; i < count; ++i)
            bytes[i] = pk_cipher_decode_byte(&handle->keys, handle->crc_table, bytes[i]);
    }
    state->data_pos += count;
    state->compressed_left -= count;
    state->next_in = bytes;
    state->avail_in = count;
    return ZA_OK;
}

// Loads the next block of entry bytes into the input buffer, decrypting it.
int load_block(zr_handle *handle) {
    zr_read_state *state = handle->reading;
    const uint32_t count = state->compressed_left < kLoadSize
                               ? static_cast<uint32_t>(state->compressed_left)
                               : kLoadSize;
    if (read_entry_bytes(handle, state->data_pos, state->in_buffer, count) != ZA_OK)
        return ZA_ERRNO;
    return take_loaded(handle, state->in_buffer, count);
}

// Loads every compressed byte of the entry at once, into the input buffer
// when they fit: ZA_ERRNO when the device fails; when memory does, the entry
// is left as it was, for the streaming path to read block by block.
int load_whole(zr_handle *handle) {
    zr_read_state *state = handle->reading;
    const uint32_t count = static_cast<uint32_t>(state->compressed_left);
    unsigned char *bytes = state->in_buffer;
    if (count > kLoadSize) {
        bytes = static_cast<unsigned char *>(malloc(count));
        if (bytes == nullptr)
            return ZA_INTERNAL_ERROR;
    }
    if (read_entry_bytes(handle, state->data_pos, bytes, count) != ZA_OK) {
        if (bytes != state->in_buffer)
            free(bytes);
        return ZA_ERRNO;
    }
    if (bytes != state->in_buffer)
        state->whole_in = bytes;
    return take_loaded(handle, bytes, count);
}

void add_to_crc(zr_read_state *state, const unsigned char *bytes, uint32_t count) {
    state->crc_so_far = zcrc_update(state->crc_so_far, bytes, count);
}

// Raw reads: copies loaded bytes into the window. Returns the count
// delivered, or a negative status. No CRC is kept: a raw entry's close checks
// none, and the segments of an indexed entry are read this way.
int copy_entry_bytes(zr_handle *handle, unsigned char *out, uint32_t room) {
    zr_read_state *state = handle->reading;
    uint32_t delivered = 0;
    while (delivered < room) {
        if (state->avail_in == 0 && state->compressed_left > 0) {
            const int status = load_block(handle);
            if (status != ZA_OK)
                return status;
        }
        if (state->avail_in == 0)
            break;
        const uint32_t wanted = room - delivered;
        const uint32_t count = state->avail_in < wanted ? state->avail_in : wanted;
        memcpy(out + delivered, state->next_in, count);
        state->next_in += count;
        state->avail_in -= count;
        state->delivered += count;
        delivered += count;
    }
    return static_cast<int>(delivered);
}

void note_decoder_failure(zr_handle *handle) {
    snprintf(handle->failure_reason, sizeof handle->failure_reason, "%s",
             zc_reason(handle->reading->codec));
}

// Decodes straight into the window through the entry's codec. Returns the
// count delivered, or a negative status: the codec's failure, or
// ZC_BUF_ERROR when the data ends before the stream does.
int decode_through_codec(zr_handle *handle, unsigned char *out, uint32_t room) {
    zr_read_state *state = handle->reading;
    zc_buffers buffers;
    buffers.next_out = out;
    buffers.avail_out = room;
    while (buffers.avail_out > 0 && !state->stream_ended) {
        if (state->avail_in == 0 && state->compressed_left > 0) {
            const int status = load_block(handle);
            if (status != ZA_OK)
                return status;
        }
        buffers.next_in = state->next_in;
        buffers.avail_in = state->avail_in;
        unsigned char *produced_from = buffers.next_out;
        const uint32_t room_before = buffers.avail_out;
        const uint32_t input_before = buffers.avail_in;
        const int result = zc_decode(state->codec, &buffers);
        state->next_in = buffers.next_in;
        state->avail_in = buffers.avail_in;
        const uint32_t produced = room_before - buffers.avail_out;
        add_to_crc(state, produced_from, produced);
        state->delivered += produced;
        state->uncompressed_left -= produced;
        if (result == ZC_STREAM_END) {
            state->stream_ended = 1;
            if (state->uncompressed_left > 0)
                state->ran_short = 1;
            break;
        }
        if (result < 0) {
            note_decoder_failure(handle);
            return result;
        }
        // No progress with nothing more to load: the data ended early (a
        // stored entry's data simply runs out).
        if (produced == 0 && input_before == buffers.avail_in && state->avail_in == 0 &&
            state->compressed_left == 0) {
            state->ran_short = 1;
            return state->method == ZIP_METHOD_STORED ? static_cast<int>(room - buffers.avail_out)
                                                      : ZC_BUF_ERROR;
        }
    }
    return static_cast<int>(room - buffers.avail_out);
}

int start_zlib_inflater(zr_handle *handle) {
    zr_read_state *state = handle->reading;
    zc_decode_params params;
    params.flags = handle->current_info.flags;
    params.uncompressed_size = handle->current_info.uncompressed_size64;
    params.limits = handle->limits;
    state->lenient = 0;
    const int status = zc_inflater_start(&state->codec, ZC_INFLATER_ZLIB, &params);
    if (status != ZC_OK)
        note_decoder_failure(handle);
    return status;
}

// Whether zlib is to judge what the lenient decoder made of the entry: the
// decoder failed (zlib may fail elsewhere, in other words), or the output is
// complete and wrong (it read through a block zlib refuses).
bool verdict_in_doubt(const zr_read_state *state, int result) {
    if (result < 0)
        return result == ZC_DATA_ERROR || result == ZC_BUF_ERROR;
    if (state->ran_short)
        return true;
    return state->uncompressed_left == 0 && state->crc_so_far != state->crc_expected;
}

// Inflates the entry again through zlib from its first data byte, as far as
// the bytes already delivered, discarding them: ZA_OK when zlib gives them
// too (it then goes on from there), else zlib's failure, which the reader
// would have given with zlib alone.
int rewind_through_zlib(zr_handle *handle) {
    zr_read_state *state = handle->reading;
    const uint64_t delivered = state->delivered;
    state->data_pos = state->data_start;
    state->compressed_left = state->compressed_total;
    state->next_in = state->in_buffer;
    state->avail_in = 0;
    if (handle->encrypted)
        handle->keys = state->keys_at_start;
    state->delivered = 0;
    state->uncompressed_left = handle->current_info.uncompressed_size64;
    state->crc_so_far = 0;
    state->stream_ended = 0;
    state->ran_short = 0;
    handle->failure_reason[0] = '\0';
    const int started = start_zlib_inflater(handle);
    if (started != ZC_OK)
        return started;
    unsigned char *scratch = static_cast<unsigned char *>(malloc(kLoadSize));
    if (scratch == nullptr)
        return ZA_INTERNAL_ERROR;
    int status = ZA_OK;
    while (state->delivered < delivered && !state->stream_ended) {
        const uint64_t left = delivered - state->delivered;
        const int got = decode_through_codec(
            handle, scratch, left < kLoadSize ? static_cast<uint32_t>(left) : kLoadSize);
        if (got <= 0) {
            status = got < 0 ? got : ZA_OK;
            break;
        }
    }
    free(scratch);
    return status;
}

// Decodes into the window; where the decoder is lenient and its result is in
// doubt, zlib's verdict is the read's. The bytes this call already put in the
// window stay as far as zlib gives them too; zlib fills the rest.
int decode_entry_bytes(zr_handle *handle, unsigned char *out, uint32_t room) {
    zr_read_state *state = handle->reading;
    const uint64_t before = state->delivered;
    const int result = decode_through_codec(handle, out, room);
    if (!state->lenient || !verdict_in_doubt(state, result))
        return result;
    const int status = rewind_through_zlib(handle);
    if (status != ZA_OK)
        return status;
    // zlib's stream may end before bytes delivered earlier: nothing more comes.
    const uint32_t given =
        state->delivered > before ? static_cast<uint32_t>(state->delivered - before) : 0;
    if (given == room || state->stream_ended)
        return static_cast<int>(given);
    const int more = decode_through_codec(handle, out + given, room - given);
    return more < 0 ? more : static_cast<int>(given + static_cast<uint32_t>(more));
}

// Whether a read may inflate the entry whole: the first, of a small deflated
// entry, with room for all of it, where the build has a whole-buffer decoder.
bool may_inflate_whole(const zr_read_state *state, uint32_t room) {
    return state->method == ZIP_METHOD_DEFLATED && room == state->uncompressed_left &&
           state->avail_in == 0 && state->compressed_left <= kWholeLimit &&
           state->uncompressed_left <= kWholeLimit - state->compressed_left &&
           zc_can_decode_whole(ZC_METHOD_DEFLATED);
}

// Whether a read may take a stored entry straight from the device into the
// window: the first, unencrypted, with room for all of it and data as long
// as its size (shorter data runs out through the streaming path).
bool may_copy_whole(const zr_handle *handle, const zr_read_state *state, uint32_t room) {
    return state->method == ZIP_METHOD_STORED && !handle->encrypted && state->aes == nullptr &&
           state->avail_in == 0 && room == state->uncompressed_left &&
           state->compressed_left == state->uncompressed_left;
}

// Reads a stored entry whole into the window, with the state left as the
// streaming path leaves it: no copy through the input buffer.
int copy_stored_whole(zr_handle *handle, unsigned char *out, uint32_t room) {
    zr_read_state *state = handle->reading;
    if (read_entry_bytes(handle, state->data_pos, out, room) != ZA_OK)
        return ZA_ERRNO;
    state->data_pos += room;
    state->compressed_left -= room;
    add_to_crc(state, out, room);
    state->delivered += room;
    state->uncompressed_left -= room;
    return static_cast<int>(room);
}

// Streams the entry from its first byte through zlib's inflater: the
// decoders differ on some invalid streams (libdeflate and ISA-L take a few
// that zlib refuses), and zlib's verdict is the one the reader always gave.
int inflate_through_zlib(zr_handle *handle, unsigned char *out, uint32_t room) {
    const int status = start_zlib_inflater(handle);
    if (status != ZC_OK)
        return status;
    return decode_through_codec(handle, out, room);
}

// Inflates the whole entry straight into the window in one call. Only a
// stream that ends at exactly the declared size with the right CRC is taken
// so; any other (bad data, a wrong size) goes through zlib from the same
// input, which then reports it as it always has. A device that fails is
// reported as the streaming read reports it, not tried again.
int inflate_whole(zr_handle *handle, unsigned char *out, uint32_t room) {
    zr_read_state *state = handle->reading;
    const int loaded = load_whole(handle);
    if (loaded == ZA_ERRNO)
        return loaded;
    if (loaded != ZA_OK)
        return inflate_through_zlib(handle, out, room);
    size_t produced = 0;
    const int result = zc_decode_whole(ZC_METHOD_DEFLATED, state->next_in, state->avail_in, out,
                                       room, nullptr, &produced);
    if (result != ZC_STREAM_END || produced != room)
        return inflate_through_zlib(handle, out, room);
    // AE-2 entries carry no CRC; their authentication code is checked at close.
    const uint32_t crc = zcrc_update(state->crc_so_far, out, room);
    const bool crc_applies = state->aes == nullptr || state->check_crc;
    if (crc_applies && crc != state->crc_expected)
        return inflate_through_zlib(handle, out, room);
    state->crc_so_far = crc;
    state->delivered += room;
    state->uncompressed_left -= room;
    state->stream_ended = 1;
    state->next_in += state->avail_in;
    state->avail_in = 0;
    return static_cast<int>(room);
}

} // namespace

namespace {

// Takes the directory as the end record describes it. The directory is taken
// to end where the end record (or the ZIP64 end record) begins; whatever lies
// before the archive's first byte is prefix (a stub, or other data). The
// search bounds these values by the device.
void take_end_record(zr_handle *handle, const zip_end_record &end) {
    // Each entry takes a central header's bytes, so a count the device can
    // hold fits 32 bits; a larger one is hostile and ends at the directory's end.
    handle->global.entry_count =
        end.entry_count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end.entry_count);
    handle->global.declared_count = end.entry_count;
    handle->count_exact = end.zip64 && end.entries_total == ZIP_MAX_ENTRY_COUNT;
    handle->global.comment_size = end.comment_size;
    handle->directory_end = end.directory_end;
    handle->prefix_bytes = end.directory_end - (end.directory_offset64 + end.directory_size64);
    handle->end_record_pos = end.position64;
    handle->directory_size = end.directory_size64;
    handle->directory_offset = end.directory_offset64;
    handle->io.window_limit = end.position64 + ZIP_END_RECORD_SIZE;
}

// The one walk over the directory at open: its headers are the entries, and
// their local offsets are what each entry open is judged against. A count it
// does not bear out is noted, never used to hide headers. A walk the device
// fails keeps the declared count, and is tried again at the first entry open.
void take_walked_count(zr_handle *handle) {
    int reached_end = 0;
    if (collect_local_offsets(handle, &reached_end) != ZA_OK)
        return;
    const uint32_t walked = handle->local_offset_count;
    handle->global.entry_count = walked;
    handle->global.count_differs = reached_end && !count_is_borne_out(handle, walked);
}

// Opens the handle's device (set up with its table) and takes the end
// record; on failure the handle is released and false returned.
bool open_end_record(zr_handle *handle, void *device) {
    if (zio_open(&handle->io, device, ZF_MODE_READ | ZF_MODE_EXISTING) != ZA_OK) {
        free(handle);
        return false;
    }
    zip_end_record end;
    if (zend_read(&handle->io, &end) != ZA_OK) {
        zio_close(&handle->io);
        free(handle);
        return false;
    }
    take_end_record(handle, end);
    return true;
}

// The handle's device is set up with its table; opens the archive on it.
zr_handle *open_on_device(zr_handle *handle, void *device) {
    if (!open_end_record(handle, device))
        return nullptr;
    take_walked_count(handle);
    // An archive whose first header cannot be read still opens.
    zr_go_to_first_entry(handle);
    return handle;
}

zr_handle *new_handle() {
    zr_handle *handle = static_cast<zr_handle *>(malloc(sizeof(zr_handle)));
    if (handle != nullptr)
        memset(handle, 0, sizeof *handle);
    return handle;
}

} // namespace

zr_handle *zr_open(void *device, const zlib_filefunc_def_s *funcs) {
    zr_handle *handle = new_handle();
    if (handle == nullptr)
        return nullptr;
    zio_use_table32(&handle->io, funcs);
    return open_on_device(handle, device);
}

zr_handle *zr_open64(void *device, const zlib_filefunc64_def_s *funcs) {
    zr_handle *handle = new_handle();
    if (handle == nullptr)
        return nullptr;
    zio_use_table64(&handle->io, funcs);
    return open_on_device(handle, device);
}

zr_handle *zr_open(void *device) {
    return zr_open(device, nullptr);
}

int zr_close(zr_handle *handle) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    if (handle->reading != nullptr)
        zr_close_entry(handle);
    zio_close(&handle->io);
    free(handle->local_offsets);
    if (handle->spare_state != nullptr)
        release_read_state(handle->spare_state);
    free(handle);
    return ZA_OK;
}

int zr_get_global_info(zr_handle *handle, zr_global_info *info) {
    if (handle == nullptr || info == nullptr)
        return ZA_PARAM_ERROR;
    *info = handle->global;
    return ZA_OK;
}

int zr_get_global_comment(zr_handle *handle, char *buffer, uint32_t size) {
    if (handle == nullptr || (buffer == nullptr && size > 0))
        return ZA_PARAM_ERROR;
    const uint32_t comment_size = handle->global.comment_size;
    const uint32_t count = size < comment_size ? size : comment_size;
    if (zio_seek(&handle->io, handle->end_record_pos + ZIP_END_RECORD_SIZE) != ZA_OK)
        return ZA_ERRNO;
    if (count > 0) {
        buffer[0] = '\0';
        if (zio_read_exact(&handle->io, buffer, count) != ZA_OK)
            return ZA_ERRNO;
    }
    if (buffer != nullptr && size > comment_size)
        buffer[comment_size] = '\0';
    return static_cast<int>(count);
}

int zr_go_to_first_entry(zr_handle *handle) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    handle->header_offset = handle->directory_offset;
    handle->entry_number = 0;
    if (ends_the_list(handle, handle->directory_offset)) {
        handle->current_valid = 0;
        return ZA_END_OF_LIST;
    }
    return read_current_entry(handle);
}

int zr_go_to_next_entry(zr_handle *handle) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    if (!handle->current_valid)
        return ZA_END_OF_LIST;
    const zr_entry_info *info = &handle->current_info;
    const uint64_t next = handle->header_offset + ZIP_CENTRAL_HEADER_SIZE + info->name_size +
                          info->extra_size + info->comment_size;
    // At the directory's end the last entry stays current.
    if (ends_the_list(handle, next))
        return ZA_END_OF_LIST;
    handle->entry_number += 1;
    // Offsets only grow, so a walk stops at the edge of the device's
    // positions instead of wrapping around.
    if (next + handle->prefix_bytes > handle->io.largest_position) {
        handle->header_offset = handle->io.largest_position;
        handle->current_valid = 0;
        return ZA_ERRNO;
    }
    handle->header_offset = next;
    // A header that ran past the directory's end leaves nothing to read there.
    if (next + handle->prefix_bytes > handle->directory_end) {
        handle->current_valid = 0;
        return ZA_BAD_ARCHIVE;
    }
    return read_current_entry(handle);
}

int zr_get_entry_info(zr_handle *handle, zr_entry_info *info, char *name, uint32_t name_size,
                      void *extra, uint32_t extra_size, char *comment, uint32_t comment_size) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    return read_entry_info(handle, info, nullptr, name, name_size, extra, extra_size, comment,
                           comment_size);
}

int zr_compare_names(const char *name1, const char *name2, int case_rule) {
    if (case_rule == 1)
        return strcmp(name1, name2);
    return compare_names_folded(name1, name2);
}

int zr_locate_entry(zr_handle *handle, const char *name, int case_rule) {
    if (handle == nullptr || name == nullptr)
        return ZA_PARAM_ERROR;
    if (strlen(name) >= ZR_MAX_NAME)
        return ZA_PARAM_ERROR;
    if (!handle->current_valid)
        return ZA_END_OF_LIST;

    const uint32_t saved_number = handle->entry_number;
    const uint64_t saved_offset = handle->header_offset;
    const zr_entry_info saved_info = handle->current_info;
    const uint64_t saved_local_offset = handle->current_local_offset;

    int status = zr_go_to_first_entry(handle);
    while (status == ZA_OK) {
        // One byte more than is read, so a stored name of 256 bytes or more is
        // still a terminated string; it can never match a shorter name.
        char current[ZR_MAX_NAME + 1] = {};
        if (zr_get_entry_info(handle, nullptr, current, ZR_MAX_NAME, nullptr, 0, nullptr, 0) ==
                ZA_OK &&
            zr_compare_names(current, name, case_rule) == 0)
            return ZA_OK;
        status = zr_go_to_next_entry(handle);
    }

    handle->entry_number = saved_number;
    handle->header_offset = saved_offset;
    handle->current_info = saved_info;
    handle->current_local_offset = saved_local_offset;
    return status;
}

int zr_get_entry_pos(zr_handle *handle, zr_entry_pos *pos) {
    if (handle == nullptr || pos == nullptr)
        return ZA_PARAM_ERROR;
    if (!handle->current_valid)
        return ZA_END_OF_LIST;
    pos->header_offset = handle->header_offset;
    pos->entry_number = handle->entry_number;
    return ZA_OK;
}

int zr_go_to_entry_pos(zr_handle *handle, const zr_entry_pos *pos) {
    if (handle == nullptr || pos == nullptr)
        return ZA_PARAM_ERROR;
    handle->header_offset = pos->header_offset;
    handle->entry_number = pos->entry_number;
    return read_current_entry(handle);
}

namespace {

// Directory bytes a scan reads at once; a header whose three fields are all
// at their longest still fits.
const uint32_t kScanBlock = 256 * 1024;

struct scan_buffer {
    unsigned char *bytes;
    uint64_t start; // the device position of bytes[0]
    uint32_t length;
};

// Makes size bytes at a device position lie in the scan's buffer. As with
// the directory window, only what lies before the end record's end is read
// ahead: past it, the device need hold no more than was asked for.
int scan_hold(zr_handle *handle, scan_buffer *buffer, uint64_t position, uint32_t size) {
    if (position >= buffer->start && position + size <= buffer->start + buffer->length)
        return ZA_OK;
    if (position > handle->io.largest_position)
        return ZA_ERRNO;
    const uint64_t limit = handle->io.window_limit;
    uint32_t length = kScanBlock;
    if (position + size > limit)
        length = size;
    else if (limit - position < length)
        length = static_cast<uint32_t>(limit - position);
    buffer->length = 0;
    if (zio_read_at(&handle->io, position, buffer->bytes, length) != ZA_OK)
        return ZA_ERRNO;
    buffer->start = position;
    buffer->length = length;
    return ZA_OK;
}

// Reads the central header at an archive offset with its three fields, and
// widens its values from a ZIP64 field as read_entry_info does; *length is
// the header's whole size.
int scan_header(zr_handle *handle, scan_buffer *buffer, uint64_t header, zr_scan_entry *entry,
                uint32_t *length) {
    const uint64_t at = header + handle->prefix_bytes;
    if (scan_hold(handle, buffer, at, kSignatureSize) != ZA_OK)
        return ZA_ERRNO;
    if (zbytes_load_le32(buffer->bytes + (at - buffer->start)) != ZIP_CENTRAL_SIGNATURE)
        return ZA_BAD_ARCHIVE;
    if (scan_hold(handle, buffer, at, ZIP_CENTRAL_HEADER_SIZE) != ZA_OK)
        return ZA_ERRNO;
    uint64_t local_offset = 0;
    zrec_decode_central_header(buffer->bytes + (at - buffer->start), &entry->info, &local_offset);
    zr_entry_info &info = entry->info;
    const uint32_t whole =
        ZIP_CENTRAL_HEADER_SIZE + info.name_size + info.extra_size + info.comment_size;
    if (scan_hold(handle, buffer, at, whole) != ZA_OK)
        return ZA_ERRNO;
    const unsigned char *fixed = buffer->bytes + (at - buffer->start);
    entry->name = reinterpret_cast<const char *>(fixed + ZIP_CENTRAL_HEADER_SIZE);
    entry->extra = fixed + ZIP_CENTRAL_HEADER_SIZE + info.name_size;
    *length = whole;
    return zip64_widen_central(fixed, entry->extra, &info, &local_offset);
}

} // namespace

int zr_scan_entries(zr_handle *handle, zr_scan_visit visit, void *context) {
    if (handle == nullptr || visit == nullptr)
        return ZA_PARAM_ERROR;
    uint64_t header = handle->directory_offset;
    if (ends_the_list(handle, header))
        return ZA_OK;
    scan_buffer buffer = {static_cast<unsigned char *>(malloc(kScanBlock)), 0, 0};
    if (buffer.bytes == nullptr)
        return ZA_INTERNAL_ERROR;
    zr_scan_entry entry;
    uint32_t number = 0;
    int status = ZA_OK;
    for (;;) {
        uint32_t length = 0;
        status = scan_header(handle, &buffer, header, &entry, &length);
        if (status != ZA_OK)
            break;
        entry.pos.header_offset = header;
        entry.pos.entry_number = number;
        status = visit(context, &entry);
        if (status != 0)
            break;
        // The walk's own ends, in its order.
        const uint64_t next = header + length;
        if (ends_the_list(handle, next))
            break;
        ++number;
        if (next + handle->prefix_bytes > handle->io.largest_position) {
            status = ZA_ERRNO;
            break;
        }
        if (next + handle->prefix_bytes > handle->directory_end) {
            status = ZA_BAD_ARCHIVE;
            break;
        }
        header = next;
    }
    free(buffer.bytes);
    return status;
}

int zr_share_directory(zr_handle *handle, zr_shared_directory *shared) {
    if (handle == nullptr || shared == nullptr)
        return ZA_PARAM_ERROR;
    if (!handle->local_offsets_ready) {
        int reached_end = 0;
        const int status = collect_local_offsets(handle, &reached_end);
        if (status != ZA_OK)
            return status;
    }
    shared->offsets = handle->local_offsets;
    shared->offset_count = handle->local_offset_count;
    shared->entry_count = handle->global.entry_count;
    shared->count_differs = handle->global.count_differs;
    shared->directory_offset = handle->directory_offset;
    shared->directory_size = handle->directory_size;
    shared->directory_end = handle->directory_end;
    shared->prefix_bytes = handle->prefix_bytes;
    return ZA_OK;
}

zr_handle *zr_open64_sharing(void *device, const zlib_filefunc64_def_s *funcs,
                             const zr_shared_directory *shared, int *used) {
    if (used != nullptr)
        *used = 0;
    if (shared == nullptr || used == nullptr)
        return zr_open64(device, funcs);
    zr_handle *handle = new_handle();
    if (handle == nullptr)
        return nullptr;
    zio_use_table64(&handle->io, funcs);
    if (!open_end_record(handle, device))
        return nullptr;
    if (handle->directory_offset == shared->directory_offset &&
        handle->directory_size == shared->directory_size &&
        handle->directory_end == shared->directory_end &&
        handle->prefix_bytes == shared->prefix_bytes) {
        handle->local_offsets = shared->offsets;
        handle->local_offset_count = shared->offset_count;
        handle->local_offsets_ready = 1;
        handle->global.entry_count = shared->entry_count;
        handle->global.count_differs = shared->count_differs;
        *used = 1;
    } else {
        take_walked_count(handle);
    }
    zr_go_to_first_entry(handle);
    return handle;
}

void zr_forget_shared_offsets(zr_handle *handle) {
    if (handle == nullptr)
        return;
    handle->local_offsets = nullptr;
    handle->local_offset_count = 0;
    handle->local_offsets_ready = 0;
}

uint32_t zr_get_offset(zr_handle *handle) {
    if (handle == nullptr)
        return static_cast<uint32_t>(ZA_PARAM_ERROR);
    const uint64_t offset = zr_get_offset64(handle);
    return offset < ZIP64_MARKER32 ? static_cast<uint32_t>(offset) : ZIP64_MARKER32;
}

uint64_t zr_get_offset64(zr_handle *handle) {
    if (handle == nullptr)
        return static_cast<uint64_t>(static_cast<int64_t>(ZA_PARAM_ERROR));
    if (!handle->current_valid)
        return 0;
    const uint32_t count = handle->global.entry_count;
    if (count != 0 && handle->entry_number == count)
        return 0;
    return handle->header_offset;
}

int zr_set_offset(zr_handle *handle, uint32_t offset) {
    return zr_set_offset64(handle, offset);
}

int zr_set_offset64(zr_handle *handle, uint64_t offset) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    handle->header_offset = offset;
    handle->entry_number = handle->global.entry_count;
    return read_current_entry(handle);
}

namespace {

void prepare_read_state(zr_read_state *state, const zr_entry_info *info, uint32_t data_method,
                        int raw, const local_header_layout *layout) {
    state->crc_expected = info->crc;
    state->crc_so_far = 0;
    state->method = data_method;
    state->raw = raw != 0;
    state->local_extra_offset = layout->extra_offset;
    state->local_extra_size = layout->extra_size;
    state->delivered = 0;
    state->compressed_left = info->compressed_size64;
    state->uncompressed_left = info->uncompressed_size64;
}

// Where the entry's data starts once decrypting has begun, for zlib to read
// it again from there.
void keep_data_start(zr_handle *handle) {
    zr_read_state *state = handle->reading;
    state->data_start = state->data_pos;
    state->compressed_total = state->compressed_left;
    state->keys_at_start = handle->keys;
}

} // namespace

int zr_open_entry(zr_handle *handle, int *method, int *level, int raw, const char *password) {
    if (handle == nullptr || !handle->current_valid)
        return ZA_PARAM_ERROR;
    if (handle->reading != nullptr)
        zr_close_entry(handle);
    handle->encrypted = 0;
    // Without the password only the stored bytes can be had, raw; a password
    // for an entry that is not encrypted has nothing to decrypt.
    const bool encrypted = (handle->current_info.flags & ZIP_FLAG_ENCRYPTED) != 0;
    if (encrypted && password == nullptr && !raw)
        return ZA_PARAM_ERROR;
    if (!encrypted)
        password = nullptr;

    local_header_layout layout;
    if (check_local_header(handle, &layout) != ZA_OK)
        return ZA_BAD_ARCHIVE;
    const uint64_t data_pos =
        handle->current_local_offset + ZIP_LOCAL_HEADER_SIZE + layout.name_and_extra_size;
    const int own_data = check_own_data(handle, data_pos);
    if (own_data == ZA_INTERNAL_ERROR)
        return ZA_INTERNAL_ERROR;
    if (own_data != ZA_OK)
        return ZA_BAD_ARCHIVE;
    // AES entries are always flagged encrypted; their field names the
    // compression under the encryption.
    zip_aes_field aes = {};
    const bool is_aes = handle->current_info.method == ZIP_METHOD_AES;
    if (is_aes && !encrypted)
        return ZA_BAD_ARCHIVE;
    if (is_aes) {
        const int field_status = read_aes_field(handle, &aes);
        if (field_status != ZA_OK)
            return field_status;
    }
    const bool decrypt_aes = is_aes && password != nullptr;

    zr_read_state *state = take_read_state(handle);
    if (state == nullptr)
        return ZA_INTERNAL_ERROR;

    const zr_entry_info *info = &handle->current_info;
    // The central method is reported, 99 for AES; the data is in the form
    // its field names once decrypted.
    const uint32_t data_method = decrypt_aes ? aes.method : info->method;
    if (method != nullptr)
        *method = static_cast<int>(info->method);
    if (level != nullptr)
        *level = zrec_level_for_flags(info->flags);

    prepare_read_state(state, info, data_method, raw, &layout);
    handle->failure_reason[0] = '\0';
    if (!state->raw) {
        const int status = start_decoder(handle, state, info, decrypt_aes);
        if (status != ZC_OK) {
            keep_read_state(handle, state);
            return status == ZC_UNSUPPORTED ? ZA_BAD_ARCHIVE : status;
        }
    }

    state->data_pos = data_pos;
    handle->reading = state;

    if (decrypt_aes)
        return begin_aes_decryption(handle, password, &aes);
    if (password != nullptr) {
        const int status =
            consume_cipher_header(handle, password, cipher_check_byte(&layout, info->crc));
        if (status != ZA_OK)
            return status == ZA_BAD_PASSWORD ? drop_opened_entry(handle, status) : status;
    }
    keep_data_start(handle);
    return ZA_OK;
}

int zr_open_entry(zr_handle *handle) {
    return zr_open_entry(handle, nullptr, nullptr, 0, nullptr);
}

int zr_open_entry(zr_handle *handle, const char *password) {
    return zr_open_entry(handle, nullptr, nullptr, 0, password);
}

int zr_open_entry(zr_handle *handle, int *method, int *level, int raw) {
    return zr_open_entry(handle, method, level, raw, nullptr);
}

int zr_read_entry(zr_handle *handle, void *buffer, uint32_t length) {
    if (handle == nullptr || handle->reading == nullptr)
        return ZA_PARAM_ERROR;
    if (length == 0)
        return 0;
    if (buffer == nullptr)
        return ZA_PARAM_ERROR;
    zr_read_state *state = handle->reading;
    // The count is returned as a signed 32-bit value.
    uint32_t room = length > INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : length;
    if (state->raw) {
        const uint64_t available = state->compressed_left + state->avail_in;
        if (room > available)
            room = static_cast<uint32_t>(available);
    } else if (room > state->uncompressed_left) {
        room = static_cast<uint32_t>(state->uncompressed_left);
    }
    if (room == 0)
        return 0;
    unsigned char *out = static_cast<unsigned char *>(buffer);
    if (state->raw)
        return copy_entry_bytes(handle, out, room);
    const bool first = !state->read_begun;
    state->read_begun = 1;
    if (first && may_inflate_whole(state, room))
        return inflate_whole(handle, out, room);
    if (first && may_copy_whole(handle, state, room))
        return copy_stored_whole(handle, out, room);
    return decode_entry_bytes(handle, out, room);
}

int32_t zr_entry_tell(zr_handle *handle) {
    const int64_t delivered = zr_entry_tell64(handle);
    return delivered > INT32_MAX ? ZA_ERRNO : static_cast<int32_t>(delivered);
}

int64_t zr_entry_tell64(zr_handle *handle) {
    if (handle == nullptr || handle->reading == nullptr)
        return ZA_PARAM_ERROR;
    return static_cast<int64_t>(handle->reading->delivered);
}

int zr_entry_eof(zr_handle *handle) {
    if (handle == nullptr || handle->reading == nullptr)
        return ZA_PARAM_ERROR;
    const zr_read_state *state = handle->reading;
    // A raw entry ends when every byte it has in the archive was delivered.
    if (state->raw)
        return (state->compressed_left == 0 && state->avail_in == 0) ? 1 : 0;
    return state->uncompressed_left == 0 ? 1 : 0;
}

int zr_set_limits(zr_handle *handle, const zc_limits *limits) {
    if (handle == nullptr || limits == nullptr)
        return ZA_PARAM_ERROR;
    handle->limits = *limits;
    return ZA_OK;
}

const char *zr_failure_reason(const zr_handle *handle) {
    return handle != nullptr ? handle->failure_reason : "";
}

int zr_get_local_extra(zr_handle *handle, void *buffer, uint32_t length) {
    if (handle == nullptr || handle->reading == nullptr)
        return ZA_PARAM_ERROR;
    const zr_read_state *state = handle->reading;
    if (buffer == nullptr)
        return static_cast<int>(state->local_extra_size);
    const uint32_t count = length < state->local_extra_size ? length : state->local_extra_size;
    if (count == 0)
        return 0;
    if (zio_read_at(&handle->io, state->local_extra_offset + handle->prefix_bytes, buffer, count) !=
        ZA_OK)
        return ZA_ERRNO;
    return static_cast<int>(count);
}

namespace {

bool read_to_end(const zr_read_state *state) {
    if (state->raw)
        return state->compressed_left == 0 && state->avail_in == 0;
    return state->uncompressed_left == 0 || state->stream_ended;
}

// The authentication code covers every encrypted byte, so bytes the contents
// did not need (behind the end of a deflate stream) are taken in first. A
// mismatch is damage, reported as a CRC mismatch is.
int check_aes_code(zr_handle *handle) {
    zr_read_state *state = handle->reading;
    while (state->compressed_left > 0) {
        const int status = load_block(handle);
        if (status != ZA_OK)
            return status;
    }
    unsigned char computed[AES_CODE_SIZE];
    unsigned char stored[AES_CODE_SIZE];
    if (aes_cipher_code(state->aes, computed) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    if (read_entry_bytes(handle, state->code_pos, stored, sizeof stored) != ZA_OK)
        return ZA_ERRNO;
    return aes_codes_match(computed, stored) ? ZA_OK : ZA_CRC_ERROR;
}

} // namespace

int zr_close_entry(zr_handle *handle) {
    if (handle == nullptr || handle->reading == nullptr)
        return ZA_PARAM_ERROR;
    zr_read_state *state = handle->reading;
    int status = ZA_OK;
    // Contents that ended before their declared size are damaged too; an entry
    // the caller stopped reading early is not checked.
    const bool check_crc = state->aes == nullptr || state->check_crc;
    if (!state->raw) {
        if (state->ran_short)
            status = ZA_CRC_ERROR;
        else if (check_crc && state->uncompressed_left == 0 &&
                 state->crc_so_far != state->crc_expected)
            status = ZA_CRC_ERROR;
    }
    if (state->aes != nullptr) {
        if (read_to_end(state)) {
            const int code_status = check_aes_code(handle);
            if (code_status != ZA_OK)
                status = code_status;
        }
        aes_cipher_end(state->aes);
        state->aes = nullptr;
    }
    keep_read_state(handle, state);
    handle->reading = nullptr;
    return status;
}
