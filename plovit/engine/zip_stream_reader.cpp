#include "zip_stream_reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "aes_cipher.h"
#include "pk_cipher.h"
#include "zip64_records.h"
#include "zip_bytes.h"
#include "zip_crc.h"
#include "zip_extra.h"
#include "zip_io.h"

namespace {

// The input buffer holds any whole record: a central header with its three
// fields at their longest (46 + 3 * 65535 bytes) and a local header with
// both of its.
const uint32_t kInputCapacity = 256 * 1024;
// What one device read asks for at most; a pipe or socket gives what it has.
const uint32_t kReadChunk = 64 * 1024;
// Entry bytes are taken from the input and decrypted in pieces of this size.
const uint32_t kPlainCapacity = 16 * 1024;
// The longest data descriptor: signature, CRC and two 8-byte sizes; a
// candidate is judged with the record signature behind it too.
const uint32_t kDescriptorMax = 24;
const uint32_t kSignatureSize = 4;
const uint32_t kLookahead = kDescriptorMax + kSignatureSize;
// Magic numbers that begin a zstd frame, and the range of skippable ones.
const uint32_t kZstdMagic = 0xFD2FB528u;
const uint32_t kZstdSkippableFirst = 0x184D2A50u;
const uint32_t kZstdSkippableLast = 0x184D2A5Fu;

enum data_end {
    END_SIZED,  // the local header gives the compressed size
    END_STREAM, // the method's stream ends the data
    END_SCAN    // stored data: the data descriptor behind it ends it
};

// What the central directory must repeat of each entry read.
struct entry_record {
    uint64_t name_hash;
    uint32_t name_size;
    uint32_t crc;
    uint64_t compressed_size;
    uint64_t uncompressed_size;
    uint64_t local_offset;
    uint32_t method;
    uint32_t flags;
};

} // namespace

// The current entry's data being read.
struct zsq_data {
    int active;
    int user_open; // the caller reads it (else it is read over)
    int unchecked; // read over after the caller left it: nothing is judged
    int raw;
    int mode;
    uint32_t data_method;
    zc_codec *codec;
    // Decrypted entry bytes not yet handed to the decoder (or the caller).
    unsigned char plain[kPlainCapacity];
    uint32_t plain_at;
    uint32_t plain_len;
    // Raw bytes of the entry taken from the input, encryption headers included.
    uint64_t taken;
    // END_SIZED: data bytes still in the input ahead (the authentication
    // code excluded).
    uint64_t data_left;
    uint32_t head; // encryption header in front of the data
    uint32_t tail; // authentication code behind it
    int pk;
    cipher_keys keys;
    cipher_keys keys_before; // where the last piece taken began
    aes_cipher *aes;
    aes_cipher *aes_before;
    int check_crc;
    uint32_t crc;         // of the output delivered
    uint32_t taken_crc;   // END_SCAN: of the plain data taken
    uint64_t produced;    // uncompressed bytes out (decoded reads)
    uint64_t delivered;   // bytes given to the caller
    uint64_t output_left; // the declared uncompressed size still to come, where capped
    // The local header gives the uncompressed size, which the output never passes.
    int capped;
    int stream_ended;
    int ran_short;
    int finished; // the data's end, code and descriptor were passed
    int status;   // what the data's end found wrong
    // END_SCAN: the next candidate end, and the descriptor once found.
    uint64_t scan_pos;
    int found;
    uint64_t found_end;
    uint32_t found_length;
    uint32_t found_crc;
    uint64_t found_uncompressed;
};

struct zsq_handle {
    zio_device io;
    unsigned char *input;
    uint32_t in_at;
    uint32_t in_len;
    uint64_t in_pos; // the stream offset of input[in_at]
    int in_eof;
    // Bytes in front of in_at a compaction must keep: decoder input that
    // may be given back.
    uint32_t in_retain;
    // A failure that ends the walk: every later move reports it.
    int broken;
    int done;
    int started;
    int has_entry;
    int passed; // the current entry's data and descriptor were read over
    int opened; // the current entry's data was opened (once only)
    zsq_entry_info info;
    unsigned char name[ZIP_MAX_FIELD_LENGTH];
    unsigned char extra[ZIP_MAX_FIELD_LENGTH];
    int local_zip64;
    zip_aes_field aes_field;
    int has_aes_field;
    uint64_t data_start;
    zsq_data data;
    unsigned char scratch[kPlainCapacity];
    // Where an entry read over is read into.
    unsigned char passed_over[kPlainCapacity];
    entry_record *records;
    uint32_t record_count;
    uint32_t record_capacity;
    zsq_global_info global;
    char comment[ZIP_MAX_FIELD_LENGTH];
    zc_limits limits;
    const z_crc_t *crc_table;
    char reason[256];
};

namespace {

void say(zsq_handle *handle, const char *format, ...) __attribute__((format(printf, 2, 3)));

void say(zsq_handle *handle, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(handle->reason, sizeof handle->reason, format, args);
    va_end(args);
}

// Damage ends the walk: nothing behind it can be trusted to be a record.
int damage(zsq_handle *handle, int status) {
    if (status != ZA_OK && handle->broken == ZA_OK)
        handle->broken = status;
    return status;
}

uint64_t name_hash(const unsigned char *bytes, uint32_t size) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint32_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    return hash;
}

// ---- input -----------------------------------------------------------------

uint32_t buffered(const zsq_handle *handle) {
    return handle->in_len - handle->in_at;
}

// Makes need bytes lie in the input from in_at on: ZA_OK, ZA_ERRNO for a
// failing device, ZA_BAD_ARCHIVE where the stream ends first (the caller
// says where).
int fill(zsq_handle *handle, uint32_t need) {
    while (buffered(handle) < need) {
        if (handle->in_eof)
            return ZA_BAD_ARCHIVE;
        const uint32_t keep_from =
            handle->in_at > handle->in_retain ? handle->in_at - handle->in_retain : 0;
        if (handle->in_len == kInputCapacity || kInputCapacity - handle->in_len < kReadChunk) {
            memmove(handle->input, handle->input + keep_from, handle->in_len - keep_from);
            handle->in_len -= keep_from;
            handle->in_at -= keep_from;
        }
        uint32_t room = kInputCapacity - handle->in_len;
        if (room > kReadChunk)
            room = kReadChunk;
        if (room == 0)
            return ZA_INTERNAL_ERROR;
        const uint32_t got = zio_read_some(&handle->io, handle->input + handle->in_len, room);
        if (got == 0xFFFFFFFFu)
            return ZA_ERRNO;
        if (got == 0)
            handle->in_eof = 1;
        handle->in_len += got;
    }
    return ZA_OK;
}

const unsigned char *peek(const zsq_handle *handle) {
    return handle->input + handle->in_at;
}

void consume(zsq_handle *handle, uint32_t count) {
    handle->in_at += count;
    handle->in_pos += count;
}

// Reads over count bytes, a piece at a time.
int skip(zsq_handle *handle, uint64_t count) {
    while (count > 0) {
        const int status = fill(handle, 1);
        if (status != ZA_OK)
            return status;
        uint32_t step = buffered(handle);
        if (step > count)
            step = static_cast<uint32_t>(count);
        consume(handle, step);
        count -= step;
    }
    return ZA_OK;
}

int ended_inside(zsq_handle *handle, int status, const char *where) {
    if (status == ZA_BAD_ARCHIVE)
        say(handle, "the archive ends early, %s", where);
    return damage(handle, status);
}

bool is_record_signature(uint32_t signature) {
    return signature == ZIP_LOCAL_SIGNATURE || signature == ZIP_CENTRAL_SIGNATURE ||
           signature == ZIP_END_SIGNATURE || signature == ZIP64_END_SIGNATURE;
}

// ---- local headers -----------------------------------------------------------

int read_local_header(zsq_handle *handle) {
    int status = fill(handle, ZIP_LOCAL_HEADER_SIZE);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside a local header");
    const unsigned char *fixed = peek(handle);
    zsq_entry_info &info = handle->info;
    memset(&info, 0, sizeof info);
    info.entry_number = handle->record_count;
    info.local_offset = handle->in_pos;
    info.version_needed = zbytes_load_le16(fixed + ZIP_LOCAL_VERSION_NEEDED);
    info.flags = zbytes_load_le16(fixed + ZIP_LOCAL_FLAGS);
    info.method = zbytes_load_le16(fixed + ZIP_LOCAL_METHOD);
    info.dos_datetime = zbytes_load_le32(fixed + ZIP_LOCAL_DATETIME);
    zrec_dos_date_unpack(info.dos_datetime, &info.date);
    info.crc = zbytes_load_le32(fixed + ZIP_LOCAL_CRC);
    const uint32_t compressed = zbytes_load_le32(fixed + ZIP_LOCAL_COMPRESSED);
    const uint32_t uncompressed = zbytes_load_le32(fixed + ZIP_LOCAL_UNCOMPRESSED);
    info.name_size = zbytes_load_le16(fixed + ZIP_LOCAL_NAME_LENGTH);
    info.extra_size = zbytes_load_le16(fixed + ZIP_LOCAL_EXTRA_LENGTH);
    const uint32_t whole = ZIP_LOCAL_HEADER_SIZE + info.name_size + info.extra_size;
    status = fill(handle, whole);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside a local header");
    fixed = peek(handle);
    memcpy(handle->name, fixed + ZIP_LOCAL_HEADER_SIZE, info.name_size);
    memcpy(handle->extra, fixed + ZIP_LOCAL_HEADER_SIZE + info.name_size, info.extra_size);
    consume(handle, whole);

    zip_extra_item item;
    handle->local_zip64 = zip_extra_find(handle->extra, info.extra_size, ZIP64_EXTRA_ID, &item);
    zip64_entry_values values = {uncompressed, compressed, 0, 0};
    if (zip64_read_extra(handle->extra, info.extra_size, uncompressed, compressed, 0, 0, &values) !=
        ZA_OK) {
        say(handle, "the ZIP64 field of local header %u is too short", info.entry_number);
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    info.compressed_size = values.compressed_size;
    info.uncompressed_size = values.uncompressed_size;
    // With a descriptor the 32-bit sizes may hold anything (mostly zeros); a
    // ZIP64 field that holds a compressed size holds the real ones. Info-ZIP
    // writing ZIP64 to a pipe gives the uncompressed size alone, a compressed
    // size of 0 and no descriptor: stored data is as long as it is, other
    // data ends where its stream does.
    const bool described = (info.flags & ZIP_FLAG_DESCRIPTOR) != 0;
    const bool no_compressed_size =
        values.compressed_size == 0 && (values.uncompressed_size != 0 || described);
    info.sizes_known = (!described || handle->local_zip64) && !no_compressed_size;
    if (!info.sizes_known && !described && info.method == ZIP_METHOD_STORED &&
        !(info.flags & ZIP_FLAG_ENCRYPTED)) {
        info.compressed_size = info.uncompressed_size;
        info.sizes_known = 1;
    }
    handle->has_aes_field = 0;
    if (info.method == ZIP_METHOD_AES) {
        if (zip_extra_find_aes(handle->extra, info.extra_size, &handle->aes_field) != ZA_OK) {
            say(handle, "local header %u has no sound AES field", info.entry_number);
            return damage(handle, ZA_BAD_ARCHIVE);
        }
        handle->has_aes_field = 1;
    }
    handle->data_start = handle->in_pos;
    handle->has_entry = 1;
    handle->passed = 0;
    handle->opened = 0;
    return ZA_OK;
}

int keep_record(zsq_handle *handle) {
    if (handle->record_count == handle->record_capacity) {
        const uint32_t grown = handle->record_capacity == 0 ? 64 : handle->record_capacity * 2;
        entry_record *bigger =
            static_cast<entry_record *>(realloc(handle->records, grown * sizeof(entry_record)));
        if (bigger == nullptr)
            return ZA_INTERNAL_ERROR;
        handle->records = bigger;
        handle->record_capacity = grown;
    }
    const zsq_entry_info &info = handle->info;
    entry_record &record = handle->records[handle->record_count++];
    record.name_hash = name_hash(handle->name, info.name_size);
    record.name_size = info.name_size;
    record.crc = info.crc;
    record.compressed_size = info.compressed_size;
    record.uncompressed_size = info.uncompressed_size;
    record.local_offset = info.local_offset;
    record.method = info.method;
    record.flags = info.flags;
    return ZA_OK;
}

// ---- data descriptors ----------------------------------------------------------

struct descriptor {
    uint32_t length;
    uint32_t crc;
    uint64_t compressed;
    uint64_t uncompressed;
};

// Reads a descriptor of one form at bytes: with or without its signature,
// sizes of size_bytes (4 or 8). 1 when the form fits: the signature where
// asked, the compressed size expected, and a record signature behind it.
int descriptor_form(const unsigned char *bytes, int signed_form, uint32_t size_bytes,
                    uint64_t compressed, descriptor *out) {
    const uint32_t at = signed_form ? kSignatureSize : 0;
    if (signed_form && zbytes_load_le32(bytes) != ZIP_DESCRIPTOR_SIGNATURE)
        return 0;
    out->crc = zbytes_load_le32(bytes + at);
    if (size_bytes == 8) {
        out->compressed = zbytes_load_le64(bytes + at + 4);
        out->uncompressed = zbytes_load_le64(bytes + at + 12);
    } else {
        out->compressed = zbytes_load_le32(bytes + at + 4);
        out->uncompressed = zbytes_load_le32(bytes + at + 8);
    }
    out->length = at + 4 + 2 * size_bytes;
    return out->compressed == compressed &&
           is_record_signature(zbytes_load_le32(bytes + out->length));
}

// The descriptor behind data whose compressed length is known: of the four
// forms, the first whose size matches with a record behind it, the
// ZIP64 sizes first where the local header has a ZIP64 field.
int read_descriptor(zsq_handle *handle, uint64_t compressed, descriptor *found) {
    const int status = fill(handle, kLookahead);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside a data descriptor");
    const uint32_t first = handle->local_zip64 ? 8 : 4;
    const uint32_t second = 12 - first;
    const unsigned char *bytes = peek(handle);
    if (descriptor_form(bytes, 1, first, compressed, found) ||
        descriptor_form(bytes, 0, first, compressed, found) ||
        descriptor_form(bytes, 1, second, compressed, found) ||
        descriptor_form(bytes, 0, second, compressed, found)) {
        consume(handle, found->length);
        return ZA_OK;
    }
    say(handle,
        "the data descriptor of entry %u does not follow its data (%llu compressed bytes) "
        "as the format lays it",
        handle->info.entry_number, static_cast<unsigned long long>(compressed));
    return damage(handle, ZA_BAD_ARCHIVE);
}

// ---- entry data ------------------------------------------------------------------

void end_ciphers(zsq_data *data) {
    aes_cipher_end(data->aes);
    aes_cipher_end(data->aes_before);
    data->aes = nullptr;
    data->aes_before = nullptr;
}

// Decrypts bytes taken from the input in place, in the order they lie.
int decrypt(zsq_handle *handle, unsigned char *bytes, uint32_t count) {
    zsq_data *data = &handle->data;
    if (data->aes != nullptr && aes_cipher_decrypt(data->aes, bytes, count) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    if (data->pk) {
        for (uint32_t i = 0; i < count; ++i)
            bytes[i] = pk_cipher_decode_byte(&data->keys, handle->crc_table, bytes[i]);
    }
    return ZA_OK;
}

// Takes count input bytes into the empty plain buffer, decrypted; the
// cipher's state in front of them is kept, for giving some of them back.
int take_plain(zsq_handle *handle, uint32_t count) {
    zsq_data *data = &handle->data;
    if (data->mode == END_STREAM && data->aes != nullptr) {
        aes_cipher_end(data->aes_before);
        data->aes_before = aes_cipher_copy(data->aes);
        if (data->aes_before == nullptr)
            return ZA_INTERNAL_ERROR;
    }
    data->keys_before = data->keys;
    memcpy(data->plain, peek(handle), count);
    consume(handle, count);
    data->taken += count;
    data->plain_at = 0;
    data->plain_len = count;
    handle->in_retain = count;
    return decrypt(handle, data->plain, count);
}

// The decoder's stream ended before the plain bytes it was given: those go
// back into the input, and the ciphers back to where they stood in front of
// them, then forward again over the plaintext the decoder took.
int give_back_plain(zsq_handle *handle) {
    zsq_data *data = &handle->data;
    const uint32_t unused = data->plain_len - data->plain_at;
    if (unused == 0)
        return ZA_OK;
    handle->in_at -= unused;
    handle->in_pos -= unused;
    data->taken -= unused;
    if (data->pk) {
        data->keys = data->keys_before;
        for (uint32_t i = 0; i < data->plain_at; ++i)
            pk_cipher_update(&data->keys, handle->crc_table, data->plain[i]);
    }
    if (data->aes != nullptr) {
        aes_cipher_end(data->aes);
        data->aes = data->aes_before;
        data->aes_before = nullptr;
        // Encrypting the plaintext again yields the bytes the code covers.
        memcpy(handle->scratch, data->plain, data->plain_at);
        if (aes_cipher_encrypt(data->aes, handle->scratch, data->plain_at) != ZA_OK)
            return ZA_INTERNAL_ERROR;
    }
    data->plain_at = data->plain_len = 0;
    handle->in_retain = 0;
    return ZA_OK;
}

uint32_t input_for_take(zsq_handle *handle) {
    uint32_t count = buffered(handle);
    return count < kPlainCapacity ? count : kPlainCapacity;
}

// END_SIZED: the next piece of the data, as far as its known end.
int pull_sized(zsq_handle *handle) {
    zsq_data *data = &handle->data;
    if (data->data_left == 0)
        return ZA_OK;
    const int status = fill(handle, 1);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside an entry's data");
    uint32_t count = input_for_take(handle);
    if (count > data->data_left)
        count = static_cast<uint32_t>(data->data_left);
    data->data_left -= count;
    return take_plain(handle, count);
}

// END_STREAM: the next piece of input; the decoder tells where it ends.
int pull_stream(zsq_handle *handle) {
    const int status = fill(handle, 1);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside an entry's data");
    return take_plain(handle, input_for_take(handle));
}

// The cheap test of a candidate end c at bytes (the input at raw offset c):
// a descriptor of the form given whose sizes say c, with a record behind it.
int scan_form(const zsq_data *data, const unsigned char *bytes, uint64_t c, uint32_t size_bytes,
              int signed_form, descriptor *form) {
    const uint64_t uncompressed = c - data->head - data->tail;
    const uint64_t mask = size_bytes == 8 ? ~uint64_t(0) : uint64_t(0xFFFFFFFFu);
    return descriptor_form(bytes, signed_form, size_bytes, c & mask, form) &&
           form->uncompressed == (uncompressed & mask);
}

// The first candidate end from c on whose cheap test passes, among the
// bytes the input holds (raw offsets from data->taken to window_end). A
// descriptor ends where a record's signature begins, so the signatures are
// looked for (memchr on their first byte) and each is tried with the
// descriptor of either form in front of it, in the order of the ends. 1
// with *found; 0 with *resume, the first end not yet wholly tried.
int next_candidate(const zsq_data *data, const unsigned char *window, uint64_t c,
                   uint64_t window_end, uint32_t size_bytes, uint64_t *found, uint64_t *resume,
                   descriptor *form) {
    const uint64_t unsigned_length = 4 + 2 * size_bytes;
    const uint64_t signed_length = unsigned_length + kSignatureSize;
    uint64_t s = c + unsigned_length;
    while (s + kSignatureSize <= window_end) {
        const unsigned char *from = window + (s - data->taken);
        const void *hit =
            memchr(from, 'P', static_cast<size_t>(window_end - kSignatureSize + 1 - s));
        if (hit == nullptr)
            break;
        s += static_cast<uint64_t>(static_cast<const unsigned char *>(hit) - from);
        if (is_record_signature(zbytes_load_le32(window + (s - data->taken)))) {
            for (int signed_form = 1; signed_form >= 0; --signed_form) {
                const uint64_t length = signed_form ? signed_length : unsigned_length;
                const uint64_t end = s - length;
                if (s >= length && end >= c &&
                    scan_form(data, window + (end - data->taken), end, size_bytes, signed_form,
                              form)) {
                    *found = end;
                    return 1;
                }
            }
        }
        ++s;
    }
    // Ends whose signature lies past the window are tried once it holds them.
    const uint64_t tried = window_end + 1 > kSignatureSize + signed_length
                               ? window_end + 1 - kSignatureSize - signed_length
                               : 0;
    *resume = tried > c ? tried : c;
    return 0;
}

// The full test, once every byte in front of the candidate was taken: the
// CRC of the data taken, and for AES the authentication code in front of
// the descriptor over the same bytes, from a copy of the cipher.
int candidate_holds(zsq_handle *handle, const descriptor *form) {
    zsq_data *data = &handle->data;
    if (data->aes != nullptr) {
        aes_cipher *copy = aes_cipher_copy(data->aes);
        if (copy == nullptr)
            return ZA_INTERNAL_ERROR;
        unsigned char code[AES_CODE_SIZE];
        const int status = aes_cipher_code(copy, code);
        aes_cipher_end(copy);
        if (status != ZA_OK)
            return ZA_INTERNAL_ERROR;
        if (!aes_codes_match(code, peek(handle)))
            return 0;
        return !data->check_crc || form->crc == data->taken_crc;
    }
    return form->crc == data->taken_crc;
}

// END_SCAN: stored data whose end only its descriptor tells. Each position c
// is a candidate end once every earlier one failed; a byte in front of the
// first candidate still open is data for sure, so it is taken (decrypted,
// added to the running CRC and code) and may be delivered. Positions are
// tested cheaply first, each once (a record signature must lie behind a
// descriptor there whose sizes say c; the signatures are found with memchr):
// amortised O(1) a byte. Only a position that passes has its CRC or code
// compared, against the running state (the code from a copy of the cipher),
// so no byte is hashed twice. Memory: the input buffer and the plain piece,
// whatever the entry's length.
int pull_scan(zsq_handle *handle) {
    zsq_data *data = &handle->data;
    const uint32_t size_bytes = handle->local_zip64 ? 8 : 4;
    for (;;) {
        if (data->found)
            return ZA_OK;
        // Bytes in front of the first open candidate's data end are data.
        const uint64_t sure = data->scan_pos - data->tail;
        if (data->taken < sure) {
            uint32_t count = input_for_take(handle);
            if (count > sure - data->taken)
                count = static_cast<uint32_t>(sure - data->taken);
            if (count > 0) {
                const int status = take_plain(handle, count);
                if (status != ZA_OK)
                    return status;
                data->taken_crc = zcrc_update(data->taken_crc, data->plain, count);
                return ZA_OK;
            }
        }
        // The input holds raw offsets from data->taken on.
        const int status =
            fill(handle, static_cast<uint32_t>(sure - data->taken) + data->tail + kLookahead);
        if (status != ZA_OK)
            return ended_inside(handle, status, "inside a stored entry whose end was not found");
        const uint64_t window_end = data->taken + buffered(handle);
        uint64_t c = data->scan_pos;
        descriptor form;
        uint64_t resume = c;
        if (!next_candidate(data, peek(handle), data->scan_pos, window_end, size_bytes, &c, &resume,
                            &form)) {
            data->scan_pos = resume;
            continue;
        }
        if (data->taken < c - data->tail) {
            // Take up to the candidate first: its test needs the state there.
            data->scan_pos = c;
            continue;
        }
        const int holds = candidate_holds(handle, &form);
        if (holds < 0)
            return holds;
        if (holds) {
            data->found = 1;
            data->found_end = c;
            data->found_length = form.length;
            data->found_crc = form.crc;
            data->found_uncompressed = form.uncompressed;
            return ZA_OK;
        }
        data->scan_pos = c + 1;
    }
}

int pull(zsq_handle *handle) {
    switch (handle->data.mode) {
    case END_SIZED:
        return pull_sized(handle);
    case END_STREAM:
        return pull_stream(handle);
    default:
        return pull_scan(handle);
    }
}

// Whether no input byte of the data is left to come.
bool input_done(const zsq_data *data) {
    if (data->mode == END_SIZED)
        return data->data_left == 0;
    if (data->mode == END_SCAN)
        return data->found;
    return false;
}

// The 4 plain bytes behind what the decoder took, from the plain piece and
// then the input, decrypted through copies of the ciphers. 0 when the
// stream ends before 4 more bytes.
int peek_plain_word(zsq_handle *handle, uint32_t *word) {
    zsq_data *data = &handle->data;
    unsigned char bytes[4];
    uint32_t have = data->plain_len - data->plain_at;
    if (have > 4)
        have = 4;
    memcpy(bytes, data->plain + data->plain_at, have);
    if (have < 4) {
        if (fill(handle, 4 - have) != ZA_OK)
            return 0;
        memcpy(bytes + have, peek(handle), 4 - have);
        if (data->pk) {
            cipher_keys keys = data->keys;
            for (uint32_t i = have; i < 4; ++i)
                bytes[i] = pk_cipher_decode_byte(&keys, handle->crc_table, bytes[i]);
        }
        if (data->aes != nullptr) {
            aes_cipher *copy = aes_cipher_copy(data->aes);
            if (copy == nullptr || aes_cipher_decrypt(copy, bytes + have, 4 - have) != ZA_OK) {
                aes_cipher_end(copy);
                return 0;
            }
            aes_cipher_end(copy);
        }
    }
    *word = zbytes_load_le32(bytes);
    return 1;
}

// zstd data is frames back to back: at a frame's end the entry goes on
// when another frame begins behind it.
bool another_frame_follows(zsq_handle *handle) {
    uint32_t word = 0;
    if (!peek_plain_word(handle, &word))
        return false;
    return word == kZstdMagic || (word >= kZstdSkippableFirst && word <= kZstdSkippableLast);
}

int finish_data(zsq_handle *handle);

// The stream ended: what the decoder did not take goes back, and the data's
// end is passed.
int end_of_stream(zsq_handle *handle) {
    zsq_data *data = &handle->data;
    data->stream_ended = 1;
    if (data->mode == END_STREAM) {
        const int status = give_back_plain(handle);
        if (status != ZA_OK)
            return status;
    }
    return finish_data(handle);
}

void note_failure(zsq_handle *handle) {
    say(handle, "%s", zc_reason(handle->data.codec));
}

// Decodes into out; with give_input the output is thrown away and the
// input the decoder took is what is returned (raw reads of data that only
// its stream's end delimits). Returns the count, or a negative status.
int decode(zsq_handle *handle, unsigned char *out, uint32_t room, bool give_input) {
    zsq_data *data = &handle->data;
    uint32_t given = 0;
    while (given < room && !data->finished) {
        if (data->mode == END_SIZED && !give_input && data->output_left == 0) {
            // The declared size is out: what the stream still holds is read over.
            const int status = finish_data(handle);
            if (status != ZA_OK)
                data->status = status;
            break;
        }
        if (data->plain_at == data->plain_len && !input_done(data)) {
            const int status = pull(handle);
            if (status != ZA_OK)
                return status;
        }
        zc_buffers buffers;
        buffers.next_in = data->plain + data->plain_at;
        buffers.avail_in = data->plain_len - data->plain_at;
        uint32_t want = room - given;
        if (give_input && want > buffers.avail_in)
            want = buffers.avail_in;
        if (data->mode == END_SIZED && !give_input && want > data->output_left)
            want = static_cast<uint32_t>(data->output_left);
        unsigned char *to = give_input ? handle->scratch : out + given;
        buffers.next_out = to;
        buffers.avail_out = give_input ? kPlainCapacity : want;
        const uint32_t in_before = buffers.avail_in;
        if (give_input)
            buffers.avail_in = want;
        const int result = zc_decode(data->codec, &buffers);
        const uint32_t consumed = (give_input ? want : in_before) - buffers.avail_in;
        const uint32_t produced = static_cast<uint32_t>(buffers.next_out - to);
        if (data->capped && produced > data->output_left) {
            say(handle,
                "the data of entry %u holds more than the %llu bytes its local header gives",
                handle->info.entry_number,
                static_cast<unsigned long long>(handle->info.uncompressed_size));
            return damage(handle, ZA_BAD_ARCHIVE);
        }
        data->crc = zcrc_update(data->crc, to, produced);
        if (give_input)
            memcpy(out + given, data->plain + data->plain_at, consumed);
        data->plain_at += consumed;
        given += give_input ? consumed : produced;
        data->produced += produced;
        if (data->capped)
            data->output_left -= produced;
        if (result < 0) {
            note_failure(handle);
            return result;
        }
        if (result == ZC_STREAM_END ||
            (data->mode == END_STREAM && zc_decoder_frame_ended(data->codec) &&
             !another_frame_follows(handle))) {
            const int status = end_of_stream(handle);
            if (status != ZA_OK)
                data->status = status;
            break;
        }
        if (produced == 0 && consumed == 0 && data->plain_at == data->plain_len &&
            input_done(data)) {
            // Stored data simply ends; a compressed stream that does is cut short.
            data->stream_ended = 1;
            if (data->data_method != ZIP_METHOD_STORED) {
                data->ran_short = 1;
                return Z_BUF_ERROR;
            }
            if (data->mode == END_SIZED && data->output_left > 0)
                data->ran_short = 1;
            const int status = finish_data(handle);
            if (status != ZA_OK)
                data->status = status;
            break;
        }
    }
    return static_cast<int>(given);
}

// Raw reads of data with a known end (or a found one): the bytes as taken.
int copy_out(zsq_handle *handle, unsigned char *out, uint32_t room) {
    zsq_data *data = &handle->data;
    uint32_t given = 0;
    while (given < room) {
        if (data->plain_at == data->plain_len) {
            if (input_done(data)) {
                if (!data->finished) {
                    const int status = finish_data(handle);
                    if (status != ZA_OK)
                        data->status = status;
                }
                break;
            }
            const int status = pull(handle);
            if (status != ZA_OK)
                return status;
            continue;
        }
        uint32_t count = data->plain_len - data->plain_at;
        if (count > room - given)
            count = room - given;
        memcpy(out + given, data->plain + data->plain_at, count);
        data->plain_at += count;
        given += count;
    }
    return static_cast<int>(given);
}

// Whatever of a sized entry's data its stream did not need is read over,
// through the cipher (the code covers it).
int take_rest_of_data(zsq_handle *handle) {
    zsq_data *data = &handle->data;
    while (data->data_left > 0) {
        const int status = pull_sized(handle);
        if (status != ZA_OK)
            return status;
    }
    data->plain_at = data->plain_len = 0;
    return ZA_OK;
}

int check_code(zsq_handle *handle) {
    zsq_data *data = &handle->data;
    const int status = fill(handle, AES_CODE_SIZE);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside an authentication code");
    unsigned char computed[AES_CODE_SIZE];
    if (aes_cipher_code(data->aes, computed) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    const bool match = aes_codes_match(computed, peek(handle));
    consume(handle, AES_CODE_SIZE);
    data->taken += AES_CODE_SIZE;
    return match ? ZA_OK : ZA_CRC_ERROR;
}

// The data's end: the rest of sized data, the authentication code, the
// descriptor (whose CRC and sizes then describe the entry), checked against
// what the data was. ZA_OK, ZA_CRC_ERROR for data that fails its CRC or
// code, or damage.
int finish_data(zsq_handle *handle) {
    zsq_data *data = &handle->data;
    if (data->finished)
        return ZA_OK;
    data->finished = 1;
    handle->in_retain = 0;
    zsq_entry_info &info = handle->info;
    int verdict = ZA_OK;
    int status = ZA_OK;
    if (data->mode == END_SIZED)
        status = take_rest_of_data(handle);
    if (status == ZA_OK && data->aes != nullptr) {
        if (data->mode == END_SCAN) {
            // The code was matched when the descriptor was found.
            consume(handle, AES_CODE_SIZE);
            data->taken += AES_CODE_SIZE;
        } else {
            verdict = check_code(handle);
            if (verdict != ZA_CRC_ERROR && verdict != ZA_OK)
                status = verdict;
        }
    }
    if (status != ZA_OK)
        return status;
    // The data's CRC is known where it was decoded, or taken plain (a scan).
    const bool crc_known =
        !data->unchecked && (data->mode == END_SCAN || !data->raw || data->mode == END_STREAM);
    const uint32_t data_crc = data->mode == END_SCAN ? data->taken_crc : data->crc;
    const bool decoded = !data->unchecked && (!data->raw || data->mode == END_STREAM);
    uint32_t expected_crc = info.crc;
    if (info.flags & ZIP_FLAG_DESCRIPTOR) {
        descriptor found;
        if (data->mode == END_SCAN) {
            found.length = data->found_length;
            found.crc = data->found_crc;
            found.compressed = data->found_end;
            found.uncompressed = data->found_uncompressed;
            consume(handle, found.length);
        } else {
            status = read_descriptor(handle, data->taken, &found);
            if (status != ZA_OK)
                return status;
        }
        if (decoded && found.uncompressed != data->produced) {
            say(handle,
                "the data descriptor of entry %u gives %llu bytes where its data holds %llu",
                info.entry_number, static_cast<unsigned long long>(found.uncompressed),
                static_cast<unsigned long long>(data->produced));
            return damage(handle, ZA_BAD_ARCHIVE);
        }
        expected_crc = found.crc;
        info.crc = found.crc;
        info.compressed_size = found.compressed;
        info.uncompressed_size = found.uncompressed;
        info.descriptor_read = 1;
    } else {
        // Found where the stream ended: the directory must say the same.
        if (data->mode != END_SIZED)
            info.compressed_size = data->taken;
        if (decoded && data->produced != info.uncompressed_size)
            data->ran_short = 1;
    }
    // AE-2 entries carry no CRC: their code alone stands for the data.
    if (crc_known && data->check_crc && !data->ran_short && data_crc != expected_crc)
        verdict = ZA_CRC_ERROR;
    if (data->ran_short && !data->unchecked)
        verdict = ZA_CRC_ERROR;
    status = keep_record(handle);
    if (status != ZA_OK)
        return status;
    handle->passed = 1;
    return verdict;
}

// Sets up the current entry's data for reading: its end, its ciphers and
// encryption headers, its decoder (also for raw reads of data only its
// stream's end delimits).
int start_data(zsq_handle *handle, int raw, const char *password) {
    zsq_data *data = &handle->data;
    end_ciphers(data);
    zc_codec *codec = data->codec;
    memset(data, 0, sizeof *data);
    data->codec = codec;
    const zsq_entry_info &info = handle->info;
    const bool encrypted = (info.flags & ZIP_FLAG_ENCRYPTED) != 0;
    if (!encrypted)
        password = nullptr;
    if (encrypted && password == nullptr && !raw)
        return ZA_PARAM_ERROR;
    if (info.method == ZIP_METHOD_AES && !encrypted) {
        say(handle, "entry %u is flagged AES but not encrypted", info.entry_number);
        return ZA_BAD_ARCHIVE;
    }
    const bool decrypting = password != nullptr;
    data->raw = raw != 0;
    data->data_method =
        info.method == ZIP_METHOD_AES && decrypting ? handle->aes_field.method : info.method;
    data->check_crc = 1;
    if (info.sizes_known)
        data->mode = END_SIZED;
    else if (data->data_method == ZIP_METHOD_STORED)
        data->mode = END_SCAN;
    else
        data->mode = END_STREAM;
    if (data->mode != END_SIZED && encrypted && !decrypting) {
        say(handle,
            "the end of encrypted entry %u, whose size its local header does not give, "
            "cannot be found without its password",
            info.entry_number);
        return ZA_PARAM_ERROR;
    }
    if (data->mode == END_STREAM && data->data_method == ZC_METHOD_LZMA && !(info.flags & 0x0002)) {
        say(handle,
            "LZMA entry %u has a data descriptor but no end marker: where its data ends "
            "cannot be told on a sequential device",
            info.entry_number);
        return ZA_BAD_ARCHIVE;
    }
    const bool decode_data = !data->raw || data->mode == END_STREAM;
    if (decode_data && !zc_can_decode(data->data_method)) {
        say(handle, "this build cannot decode method %u of entry %u", data->data_method,
            info.entry_number);
        return ZA_BAD_ARCHIVE;
    }
    if (decrypting && info.method == ZIP_METHOD_AES) {
        data->check_crc = handle->aes_field.version == ZIP_AES_VERSION_AE1;
        data->head =
            aes_salt_size(static_cast<int>(handle->aes_field.strength)) + AES_VERIFIER_SIZE;
        data->tail = AES_CODE_SIZE;
    } else if (decrypting) {
        data->pk = 1;
        data->head = CIPHER_HEADER_SIZE;
    }
    if (data->mode == END_SIZED) {
        if (info.compressed_size < data->head + data->tail) {
            if (info.compressed_size != 0 || data->head == 0) {
                say(handle, "entry %u is too short for its encryption header", info.entry_number);
                return ZA_BAD_ARCHIVE;
            }
            // An encrypted entry without data bytes (a directory) has nothing to decrypt.
            data->head = data->tail = 0;
            data->pk = 0;
            password = nullptr;
        }
        data->data_left = info.compressed_size - data->head - data->tail;
    }
    // Without a descriptor the local header's uncompressed size holds, also
    // where the compressed one is missing.
    if (!(info.flags & ZIP_FLAG_DESCRIPTOR) || data->mode == END_SIZED) {
        data->capped = 1;
        data->output_left = info.uncompressed_size;
    }
    data->scan_pos = data->head + data->tail;
    if (decode_data) {
        zc_decode_params params;
        params.flags = info.flags;
        params.uncompressed_size = info.sizes_known ? info.uncompressed_size : 0;
        params.limits = handle->limits;
        // zlib's inflater takes exactly its stream, and its verdict needs no
        // second reading, which a sequential device could not give.
        const int status = data->data_method == ZIP_METHOD_DEFLATED
                               ? zc_inflater_start(&data->codec, ZC_INFLATER_ZLIB, &params)
                               : zc_decoder_start(&data->codec, data->data_method, &params);
        if (status != ZC_OK) {
            note_failure(handle);
            return status == ZC_UNSUPPORTED ? ZA_BAD_ARCHIVE : status;
        }
    }
    data->active = 1;
    if (password == nullptr)
        return ZA_OK;
    handle->crc_table = get_crc_table();
    unsigned char header[AES_MAX_SALT_SIZE + AES_VERIFIER_SIZE];
    int status = fill(handle, data->head);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside an encryption header");
    memcpy(header, peek(handle), data->head);
    consume(handle, data->head);
    data->taken = data->head;
    if (data->pk) {
        pk_cipher_init(password, &data->keys, handle->crc_table);
        unsigned char last = 0;
        for (uint32_t i = 0; i < CIPHER_HEADER_SIZE; ++i)
            last = pk_cipher_decode_byte(&data->keys, handle->crc_table, header[i]);
        if (last != pk_cipher_check_byte(info.flags, info.dos_datetime, info.crc))
            return ZA_BAD_PASSWORD;
        return ZA_OK;
    }
    const uint32_t salt_size = data->head - AES_VERIFIER_SIZE;
    unsigned char verifier[AES_VERIFIER_SIZE];
    data->aes =
        aes_cipher_begin(static_cast<int>(handle->aes_field.strength), password, header, verifier);
    if (data->aes == nullptr)
        return ZA_INTERNAL_ERROR;
    if (memcmp(verifier, header + salt_size, AES_VERIFIER_SIZE) != 0)
        return ZA_BAD_PASSWORD;
    return ZA_OK;
}

int read_data(zsq_handle *handle, unsigned char *out, uint32_t room) {
    zsq_data *data = &handle->data;
    if (data->finished || room == 0)
        return 0;
    if (!data->raw)
        return decode(handle, out, room, false);
    if (data->mode == END_STREAM)
        return decode(handle, out, room, true);
    return copy_out(handle, out, room);
}

void stop_data(zsq_handle *handle) {
    end_ciphers(&handle->data);
    handle->data.active = 0;
}

// Reads over whatever of the current entry is left, so that the next
// record is ahead. Data with a known size and nothing to check is read
// over without decoding; other data is decoded to find its end.
int pass_entry(zsq_handle *handle) {
    if (handle->passed)
        return ZA_OK;
    zsq_data *data = &handle->data;
    if (!handle->data.active) {
        const zsq_entry_info &info = handle->info;
        if (info.sizes_known) {
            int status = skip(handle, info.compressed_size);
            if (status != ZA_OK)
                return ended_inside(handle, status, "inside an entry's data");
            if (info.flags & ZIP_FLAG_DESCRIPTOR) {
                descriptor found;
                status = read_descriptor(handle, info.compressed_size, &found);
                if (status != ZA_OK)
                    return status;
                handle->info.crc = found.crc;
                handle->info.uncompressed_size = found.uncompressed;
                handle->info.descriptor_read = 1;
            }
            status = keep_record(handle);
            if (status == ZA_OK)
                handle->passed = 1;
            return status;
        }
        // Raw, so that only finding the end needs decoding; an encrypted
        // entry is refused here with the reason.
        const int status = start_data(handle, 1, nullptr);
        if (status != ZA_OK) {
            stop_data(handle);
            return damage(handle, status);
        }
    }
    int status = ZA_OK;
    if (!data->finished && data->mode == END_SIZED) {
        // Its end is known: the rest is read over as it lies, code and all.
        end_ciphers(data);
        data->pk = 0;
        data->data_left += data->tail;
        data->tail = 0;
        data->plain_at = data->plain_len = 0;
        data->unchecked = 1;
        status = finish_data(handle);
    }
    while (status == ZA_OK && !data->finished) {
        const int got = read_data(handle, handle->passed_over, kPlainCapacity);
        if (got < 0) {
            status = got;
            break;
        }
        if (got == 0 && !data->finished) {
            status = finish_data(handle);
            break;
        }
    }
    stop_data(handle);
    if (status == ZA_OK && !handle->passed)
        status = data->status != ZA_OK ? data->status : int(ZA_BAD_ARCHIVE);
    // A CRC that fails in an entry read over is that entry's business; the
    // walk goes on behind it.
    if (status == ZA_CRC_ERROR && handle->passed)
        status = ZA_OK;
    return status != ZA_OK ? damage(handle, status) : ZA_OK;
}

// ---- the central directory and end records --------------------------------------

int disagree(zsq_handle *handle, uint32_t number, const char *what) {
    say(handle, "the central directory disagrees with local header %u on its %s", number, what);
    return damage(handle, ZA_BAD_ARCHIVE);
}

int check_central(zsq_handle *handle, const unsigned char *fixed, uint32_t number) {
    zr_entry_info info;
    uint64_t local_offset = 0;
    zrec_decode_central_header(fixed, &info, &local_offset);
    if (zip64_widen_central(fixed, fixed + ZIP_CENTRAL_HEADER_SIZE + info.name_size, &info,
                            &local_offset) != ZA_OK) {
        say(handle, "the ZIP64 field of central header %u is too short", number);
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    if (number >= handle->record_count) {
        say(handle,
            "the central directory lists entry %u, which has no local header in the archive",
            number);
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    const entry_record &record = handle->records[number];
    if (record.local_offset != local_offset)
        return disagree(handle, number, "offset");
    if (record.name_size != info.name_size ||
        record.name_hash != name_hash(fixed + ZIP_CENTRAL_HEADER_SIZE, info.name_size))
        return disagree(handle, number, "name");
    if (record.method != info.method)
        return disagree(handle, number, "method");
    if (record.flags != info.flags)
        return disagree(handle, number, "flags");
    if (record.crc != info.crc)
        return disagree(handle, number, "CRC");
    if (record.compressed_size != info.compressed_size64 ||
        record.uncompressed_size != info.uncompressed_size64)
        return disagree(handle, number, "sizes");
    return ZA_OK;
}

struct zip64_end {
    int present;
    uint64_t entries;
    uint64_t directory_size;
    uint64_t directory_offset;
};

int read_zip64_end(zsq_handle *handle, zip64_end *end) {
    int status = fill(handle, ZIP64_END_LENGTH_COUNTED_FROM);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside the ZIP64 end record");
    const uint64_t length = zbytes_load_le64(peek(handle) + ZIP64_END_RECORD_LENGTH);
    if (length < ZIP64_END_RECORD_SIZE - ZIP64_END_LENGTH_COUNTED_FROM ||
        length > kInputCapacity - ZIP64_END_LENGTH_COUNTED_FROM) {
        say(handle, "the ZIP64 end record declares a length of %llu bytes",
            static_cast<unsigned long long>(length));
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    const uint32_t whole = ZIP64_END_LENGTH_COUNTED_FROM + static_cast<uint32_t>(length);
    status = fill(handle, whole);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside the ZIP64 end record");
    const unsigned char *bytes = peek(handle);
    if (zbytes_load_le32(bytes + ZIP64_END_DISK_NUMBER) != 0 ||
        zbytes_load_le32(bytes + ZIP64_END_DIRECTORY_DISK) != 0) {
        say(handle, "the ZIP64 end record describes an archive on several disks");
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    end->present = 1;
    end->entries = zbytes_load_le64(bytes + ZIP64_END_ENTRIES_TOTAL);
    end->directory_size = zbytes_load_le64(bytes + ZIP64_END_DIRECTORY_SIZE);
    end->directory_offset = zbytes_load_le64(bytes + ZIP64_END_DIRECTORY_OFFSET);
    consume(handle, whole);
    status = fill(handle, ZIP64_LOCATOR_SIZE);
    if (status != ZA_OK)
        return ended_inside(handle, status, "behind the ZIP64 end record");
    if (zbytes_load_le32(peek(handle)) != ZIP64_LOCATOR_SIGNATURE) {
        say(handle, "the ZIP64 end record is not followed by its locator");
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    consume(handle, ZIP64_LOCATOR_SIZE);
    return ZA_OK;
}

// A classic field, or the ZIP64 record's value where it holds its marker.
// Info-ZIP writing ZIP64 to a pipe leaves markers without a ZIP64 end
// record: a value not given, for which what was read stands.
uint64_t widened(uint64_t classic, uint64_t marker, const zip64_end &end, uint64_t wide,
                 uint64_t read) {
    if (classic != marker)
        return classic;
    return end.present ? wide : read;
}

int read_end_record(zsq_handle *handle, uint64_t directory_offset, uint64_t directory_size,
                    uint32_t count, const zip64_end &z64) {
    int status = fill(handle, ZIP_END_RECORD_SIZE);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside the end record");
    const unsigned char *bytes = peek(handle);
    if (zbytes_load_le32(bytes) != ZIP_END_SIGNATURE) {
        say(handle, "the central directory is not followed by the end record");
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    if (zbytes_load_le16(bytes + ZIP_END_DISK_NUMBER) != 0 ||
        zbytes_load_le16(bytes + ZIP_END_DIRECTORY_DISK) != 0) {
        say(handle, "the end record describes an archive on several disks");
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    const uint64_t entries = widened(zbytes_load_le16(bytes + ZIP_END_ENTRIES_TOTAL),
                                     ZIP64_MARKER16, z64, z64.entries, count);
    const uint64_t size = widened(zbytes_load_le32(bytes + ZIP_END_DIRECTORY_SIZE), ZIP64_MARKER32,
                                  z64, z64.directory_size, directory_size);
    const uint64_t offset = widened(zbytes_load_le32(bytes + ZIP_END_DIRECTORY_OFFSET),
                                    ZIP64_MARKER32, z64, z64.directory_offset, directory_offset);
    if (entries != count) {
        say(handle, "the end record counts %llu entries where the central directory holds %u",
            static_cast<unsigned long long>(entries), count);
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    if (size != directory_size || offset != directory_offset) {
        say(handle, "the end record places the central directory elsewhere than it lies");
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    const uint32_t comment = zbytes_load_le16(bytes + ZIP_END_COMMENT_LENGTH);
    status = fill(handle, ZIP_END_RECORD_SIZE + comment);
    if (status != ZA_OK)
        return ended_inside(handle, status, "inside the archive comment");
    memcpy(handle->comment, peek(handle) + ZIP_END_RECORD_SIZE, comment);
    consume(handle, ZIP_END_RECORD_SIZE + comment);
    handle->global.comment_size = comment;
    return ZA_OK;
}

// The directory and end records, with the signature of the first ahead.
// Nothing behind the archive comment is read: a socket need not close.
int read_directory(zsq_handle *handle) {
    const uint64_t directory_offset = handle->in_pos;
    uint32_t number = 0;
    for (;;) {
        int status = fill(handle, kSignatureSize);
        if (status != ZA_OK)
            return ended_inside(handle, status, "inside the central directory");
        if (zbytes_load_le32(peek(handle)) != ZIP_CENTRAL_SIGNATURE)
            break;
        status = fill(handle, ZIP_CENTRAL_HEADER_SIZE);
        if (status != ZA_OK)
            return ended_inside(handle, status, "inside the central directory");
        const unsigned char *fixed = peek(handle);
        const uint32_t whole = ZIP_CENTRAL_HEADER_SIZE +
                               zbytes_load_le16(fixed + ZIP_CENTRAL_NAME_LENGTH) +
                               zbytes_load_le16(fixed + ZIP_CENTRAL_EXTRA_LENGTH) +
                               zbytes_load_le16(fixed + ZIP_CENTRAL_COMMENT_LENGTH);
        status = fill(handle, whole);
        if (status != ZA_OK)
            return ended_inside(handle, status, "inside the central directory");
        status = check_central(handle, peek(handle), number);
        if (status != ZA_OK)
            return status;
        consume(handle, whole);
        ++number;
    }
    if (number != handle->record_count) {
        say(handle, "the central directory lists %u entries where the archive holds %u", number,
            handle->record_count);
        return damage(handle, ZA_BAD_ARCHIVE);
    }
    const uint64_t directory_size = handle->in_pos - directory_offset;
    zip64_end z64 = {0, 0, 0, 0};
    if (zbytes_load_le32(peek(handle)) == ZIP64_END_SIGNATURE) {
        const int status = read_zip64_end(handle, &z64);
        if (status != ZA_OK)
            return status;
    }
    const int status = read_end_record(handle, directory_offset, directory_size, number, z64);
    if (status != ZA_OK)
        return status;
    handle->done = 1;
    handle->global.end_reached = 1;
    handle->global.entry_count = number;
    return ZA_END_OF_LIST;
}

} // namespace

zsq_handle *zsq_open(void *device, const zlib_filefunc64_def_s *funcs) {
    zsq_handle *handle = static_cast<zsq_handle *>(calloc(1, sizeof(zsq_handle)));
    if (handle == nullptr)
        return nullptr;
    handle->input = static_cast<unsigned char *>(malloc(kInputCapacity));
    zio_use_table64(&handle->io, funcs);
    if (handle->input == nullptr ||
        zio_open(&handle->io, device, ZF_MODE_READ | ZF_MODE_EXISTING) != ZA_OK) {
        free(handle->input);
        free(handle);
        return nullptr;
    }
    return handle;
}

int zsq_close(zsq_handle *handle) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    stop_data(handle);
    zc_end(handle->data.codec);
    const int closed = zio_close(&handle->io);
    zio_release(&handle->io);
    free(handle->records);
    free(handle->input);
    free(handle);
    return closed == 0 ? ZA_OK : ZA_ERRNO;
}

int zsq_set_limits(zsq_handle *handle, const zc_limits *limits) {
    if (handle == nullptr || limits == nullptr)
        return ZA_PARAM_ERROR;
    handle->limits = *limits;
    return ZA_OK;
}

int zsq_next_entry(zsq_handle *handle) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    if (handle->broken != ZA_OK)
        return handle->broken;
    if (handle->done)
        return ZA_END_OF_LIST;
    handle->reason[0] = '\0';
    if (handle->has_entry) {
        const int status = pass_entry(handle);
        if (status != ZA_OK)
            return status;
        stop_data(handle);
        handle->data.user_open = 0;
    }
    const bool first = !handle->started;
    handle->started = 1;
    handle->has_entry = 0;
    const int status = fill(handle, kSignatureSize);
    if (status != ZA_OK) {
        if (status == ZA_BAD_ARCHIVE && first && buffered(handle) == 0)
            say(handle, "the stream is empty");
        else if (status == ZA_BAD_ARCHIVE)
            say(handle, "the archive ends early, before its central directory");
        return damage(handle, status);
    }
    const uint32_t signature = zbytes_load_le32(peek(handle));
    if (signature == ZIP_LOCAL_SIGNATURE)
        return read_local_header(handle);
    if (signature == ZIP_CENTRAL_SIGNATURE || signature == ZIP_END_SIGNATURE ||
        signature == ZIP64_END_SIGNATURE)
        return read_directory(handle);
    if (first)
        say(handle, "the stream does not begin with a ZIP record");
    else
        say(handle, "no header follows entry %u where the next record should begin",
            handle->record_count - 1);
    return damage(handle, ZA_BAD_ARCHIVE);
}

int zsq_has_entry(const zsq_handle *handle) {
    return handle != nullptr && handle->has_entry;
}

int zsq_at_start(const zsq_handle *handle) {
    return handle != nullptr && !handle->started;
}

int zsq_get_entry_info(zsq_handle *handle, zsq_entry_info *info, char *name, uint32_t name_size,
                       void *extra, uint32_t extra_size) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    if (!handle->has_entry)
        return ZA_END_OF_LIST;
    if (info != nullptr)
        *info = handle->info;
    if (name != nullptr && name_size > 0) {
        const uint32_t count =
            handle->info.name_size < name_size ? handle->info.name_size : name_size;
        memcpy(name, handle->name, count);
        if (count < name_size)
            name[count] = '\0';
    }
    if (extra != nullptr) {
        const uint32_t count =
            handle->info.extra_size < extra_size ? handle->info.extra_size : extra_size;
        memcpy(extra, handle->extra, count);
    }
    return ZA_OK;
}

int zsq_get_global_info(zsq_handle *handle, zsq_global_info *info) {
    if (handle == nullptr || info == nullptr)
        return ZA_PARAM_ERROR;
    *info = handle->global;
    return ZA_OK;
}

int zsq_get_global_comment(zsq_handle *handle, char *buffer, uint32_t size) {
    if (handle == nullptr || (buffer == nullptr && size > 0))
        return ZA_PARAM_ERROR;
    const uint32_t length = handle->global.comment_size;
    const uint32_t count = size < length ? size : length;
    if (count > 0)
        memcpy(buffer, handle->comment, count);
    if (buffer != nullptr && size > length)
        buffer[length] = '\0';
    return static_cast<int>(count);
}

int zsq_entry_opened(const zsq_handle *handle) {
    return handle != nullptr && handle->has_entry && (handle->opened || handle->passed);
}

int zsq_open_entry(zsq_handle *handle, int *method, int *level, int raw, const char *password) {
    if (handle == nullptr || !handle->has_entry)
        return ZA_PARAM_ERROR;
    if (handle->broken != ZA_OK)
        return handle->broken;
    handle->reason[0] = '\0';
    if (handle->opened || handle->passed) {
        say(handle, "entry %u was read already: a sequential device gives its data once",
            handle->info.entry_number);
        return ZA_PARAM_ERROR;
    }
    if (method != nullptr)
        *method = static_cast<int>(handle->info.method);
    if (level != nullptr)
        *level = zrec_level_for_flags(handle->info.flags);
    const uint64_t before = handle->in_pos;
    const int status = start_data(handle, raw, password);
    if (status == ZA_OK) {
        handle->opened = 1;
        handle->data.user_open = 1;
        return ZA_OK;
    }
    const bool sized = handle->info.sizes_known;
    stop_data(handle);
    if (handle->in_pos != before) {
        // The encryption header is gone: the entry can only be read over,
        // which its known size allows; else the walk cannot go on.
        handle->opened = 1;
        if (sized) {
            handle->data.mode = END_SIZED;
            handle->data.active = 1;
            handle->data.head = handle->data.tail = 0;
            handle->data.taken = handle->in_pos - handle->data_start;
            handle->data.data_left = handle->info.compressed_size - handle->data.taken;
        } else if (handle->broken == ZA_OK) {
            say(handle, "after a wrong password the end of entry %u cannot be found",
                handle->info.entry_number);
            handle->broken = ZA_BAD_ARCHIVE;
        }
    }
    return status;
}

int zsq_read_entry(zsq_handle *handle, void *buffer, uint32_t length) {
    if (handle == nullptr || !handle->data.active || !handle->data.user_open)
        return ZA_PARAM_ERROR;
    if (length == 0)
        return 0;
    if (buffer == nullptr)
        return ZA_PARAM_ERROR;
    if (length > INT32_MAX)
        length = INT32_MAX;
    const int got = read_data(handle, static_cast<unsigned char *>(buffer), length);
    if (got > 0)
        handle->data.delivered += static_cast<uint32_t>(got);
    return got;
}

int zsq_entry_eof(zsq_handle *handle) {
    if (handle == nullptr || !handle->data.active || !handle->data.user_open)
        return ZA_PARAM_ERROR;
    return handle->data.finished ? 1 : 0;
}

int64_t zsq_entry_tell64(zsq_handle *handle) {
    if (handle == nullptr || !handle->data.active || !handle->data.user_open)
        return ZA_PARAM_ERROR;
    return static_cast<int64_t>(handle->data.delivered);
}

int zsq_close_entry(zsq_handle *handle) {
    if (handle == nullptr || !handle->data.active || !handle->data.user_open)
        return ZA_PARAM_ERROR;
    zsq_data *data = &handle->data;
    data->user_open = 0;
    // An entry read to its end answers for its CRC, code and descriptor;
    // one the caller left early is read over at the next move, unjudged.
    if (!data->finished)
        return ZA_OK;
    const int status = data->status;
    stop_data(handle);
    return status;
}

const char *zsq_failure_reason(const zsq_handle *handle) {
    return handle != nullptr ? handle->reason : "";
}
