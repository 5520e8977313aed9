#include "zip_writer.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "aes_cipher.h"
#include "block_index.h"
#include "pk_cipher.h"
#include "zip64_records.h"
#include "zip_bytes.h"
#include "zip_codec.h"
#include "zip_crc.h"
#include "zip_end_record.h"
#include "zip_extra.h"
#include "zip_io.h"

namespace {

// An entry's CRC and sizes as its headers and descriptor give them.
struct FinalValues {
    uint32_t crc;
    uint64_t compressed;
    uint64_t uncompressed;
};

} // namespace

// State of the entry being written; one per handle, reset by each entry open.
struct zw_entry_state {
    // The encoder of the entry's method. It outlives its entry: the next one
    // with the same method and settings resets it instead of setting up a new
    // one. Ended when the handle closes.
    zc_codec *codec;
    bool codec_ready;
    // The caller's bytes not yet taken, and the room left in out_buffer.
    const unsigned char *next_in;
    uint32_t avail_in;
    unsigned char *next_out;
    uint32_t avail_out;
    // Bytes taken in and put out for the entry, in every mode.
    uint64_t total_in;
    uint64_t total_out;
    uint32_t buffered;
    uint64_t local_header_pos;
    uint32_t local_header_size; // fixed part, name and local extra field
    unsigned char *central_record;
    uint32_t central_record_size;
    uint16_t gp_flags;
    int entry_method;
    bool raw_mode;
    unsigned char out_buffer[ZW_BUFFER_SIZE];
    uint32_t dos_datetime;
    uint32_t data_crc;
    bool encrypting;
    cipher_keys entry_keys;
    const z_crc_t *crc_table;
    uint32_t encryption_header_size;
    // AES entries: method 99 in the headers and the field that says what lies
    // under the encryption; the cipher while the writer encrypts, and the
    // authentication code's bytes behind the data.
    bool aes_entry;
    zip_aes_field aes_field;
    aes_cipher *aes;
    uint32_t encryption_trailer_size;
    // A write or the finish was refused at the size limits: the entry can
    // only be taken back whole.
    bool refused;
    // ZIP64 sizes in the local header (a field right behind the name) and in
    // the descriptor; the central header gets the field at the finish, and
    // only where a value needs it.
    bool zip64;
    // The caller gave CRC and sizes before the data: the local header holds
    // expected, the CRC of the data must come out as known_crc, and no more
    // than known_input bytes (the raw ones, or the stored data) are taken.
    bool known;
    FinalValues expected;
    uint32_t known_crc;
    uint64_t known_input;
};

struct zw_handle {
    zio_device io;
    zw_block_list dir_blocks;
    bool entry_open;
    zw_entry_state current_entry;
    uint64_t prefix_bytes;
    uint32_t entry_count;
    char *kept_comment;
    // Adding: where the old archive's tail (end record and comment) ended on
    // the device; 0 otherwise.
    uint64_t old_tail_end;
    // Bytes held in dir_blocks, kept so the size limits cost nothing to check.
    uint64_t directory_size;
    // ZA_ERRNO once a write, seek or tell failed: bytes may be missing from
    // the device, so nothing written later can make a sound archive. On a
    // streamed archive also ZA_PARAM_ERROR once an entry whose bytes went out
    // was taken back: they cannot be, and no sound archive follows them.
    int device_status;
    // Written front to back, never seeking (ZW_APPEND_CREATE_STREAM): where
    // the archive began on the device and the bytes written since.
    bool streamed;
    uint64_t stream_start;
    uint64_t written;
};

namespace {

// A Unix host, so readers take the mode from the attributes; application note 3.0.
const uint16_t kVersionMadeBy = (ZATTR_HOST_UNIX << 8) | 30;
const uint16_t kVersionNeeded = 20;
const uint16_t kVersionNeededAes = ZIP_AES_VERSION_NEEDED;
const int kOpenNew = ZF_MODE_READ | ZF_MODE_WRITE | ZF_MODE_CREATE;
const int kOpenExisting = ZF_MODE_READ | ZF_MODE_WRITE | ZF_MODE_EXISTING;

// Without the ZIP64 notice an entry's sizes are 32-bit. Nothing is ever
// written past the device's largest position (4 GiB - 1 through a 32-bit
// table), which the device knows.
// The all-ones size is itself the marker that sends a reader to the ZIP64
// field, which such an entry's local header lacks, so it is one too many.
const uint64_t kLargestEntrySize = 0xFFFFFFFEu;
const uint64_t kLargestZip64EntrySize = UINT64_MAX / 2;
// Room the central header may grow by at the finish: a ZIP64 field with both
// sizes and the local-header offset.
const uint32_t kCentralZip64Room = ZIP_EXTRA_HEADER_SIZE + 24;

const uint32_t kBlockPayload = ZW_BLOCK_PAYLOAD;

const uint16_t kFlagLevelMaximum = 0x0002; // levels 8 and up (libdeflate's reach 12)
const uint16_t kFlagLevelFast = 0x0004;    // level 2
const uint16_t kFlagLevelSuperFast = 0x0006;

// ---- device access -------------------------------------------------------

int deviceFailed(zw_handle *handle) {
    handle->device_status = ZA_ERRNO;
    return ZA_ERRNO;
}

int tellPosition(zw_handle *handle, uint64_t *position) {
    return zio_tell(&handle->io, position) == ZA_OK ? ZA_OK : deviceFailed(handle);
}

int seekTo(zw_handle *handle, uint64_t position) {
    return zio_seek(&handle->io, position) == ZA_OK ? ZA_OK : deviceFailed(handle);
}

int writeBytes(zw_handle *handle, const void *bytes, uint32_t length) {
    if (zio_write(&handle->io, bytes, length) != ZA_OK)
        return deviceFailed(handle);
    handle->written += length;
    return ZA_OK;
}

// Where the next byte lands: told by the device, or on a stream counted by
// the writer, which then needs neither seek nor tell.
int currentPosition(zw_handle *handle, uint64_t *position) {
    if (!handle->streamed)
        return tellPosition(handle, position);
    *position = handle->stream_start + handle->written;
    return ZA_OK;
}

uint64_t largestDeviceEnd(const zw_handle *handle) {
    return handle->io.largest_position;
}

// ---- the in-memory central directory ---------------------------------------

zw_block *newBlock() {
    zw_block *block = static_cast<zw_block *>(malloc(sizeof(zw_block)));
    if (block == nullptr)
        return nullptr;
    block->next_block = nullptr;
    block->free_bytes = kBlockPayload;
    block->used_bytes = 0;
    return block;
}

void releaseDirectory(zw_block_list *list) {
    zw_block_free_all(list->head);
    list->head = nullptr;
    list->tail = nullptr;
}

// Where the directory ended before an append, so a failed append can be undone.
struct DirectoryMark {
    zw_block *tail;
    uint32_t used_bytes;
};

DirectoryMark markDirectoryEnd(const zw_block_list *list) {
    DirectoryMark mark;
    mark.tail = list->tail;
    mark.used_bytes = list->tail != nullptr ? list->tail->used_bytes : 0;
    return mark;
}

void truncateDirectoryTo(zw_block_list *list, const DirectoryMark &mark) {
    if (mark.tail == nullptr) {
        releaseDirectory(list);
        return;
    }
    zw_block_free_all(mark.tail->next_block);
    mark.tail->next_block = nullptr;
    mark.tail->used_bytes = mark.used_bytes;
    mark.tail->free_bytes = kBlockPayload - mark.used_bytes;
    list->tail = mark.tail;
}

// A central header goes in whole or not at all: a partial one would leave the
// directory disagreeing with the entry count.
int appendWholeRecord(zw_block_list *list, const unsigned char *record, uint32_t size) {
    const DirectoryMark mark = markDirectoryEnd(list);
    const int status = zw_block_append(list, record, size);
    if (status != ZA_OK)
        truncateDirectoryTo(list, mark);
    return status;
}

int writeDirectory(zw_handle *handle) {
    int status = ZA_OK;
    for (zw_block *block = handle->dir_blocks.head; block != nullptr && status == ZA_OK;
         block = block->next_block)
        status = writeBytes(handle, block->payload, block->used_bytes);
    return status;
}

// ---- handle lifetime -------------------------------------------------------

void releaseHandle(zw_handle *handle) {
    zc_end(handle->current_entry.codec);
    releaseDirectory(&handle->dir_blocks);
    free(handle->kept_comment);
    free(handle);
}

// ---- loading an existing archive -------------------------------------------

// Null when the archive has no comment or it cannot be read: a comment that
// cannot be read is not kept, and the archive is still opened.
char *readArchiveComment(zw_handle *handle, const zip_end_record &end, uint32_t *countRead) {
    *countRead = 0;
    if (end.comment_size == 0)
        return nullptr;
    if (seekTo(handle, end.position64 + ZIP_END_RECORD_SIZE) != ZA_OK)
        return nullptr;
    char *comment = static_cast<char *>(malloc(end.comment_size + 1));
    if (comment == nullptr)
        return nullptr;
    const uint32_t count = zio_read_some(&handle->io, comment, end.comment_size);
    if (count > end.comment_size) {
        free(comment);
        return nullptr;
    }
    comment[count] = '\0';
    *countRead = count;
    return comment;
}

int loadDirectory(zw_handle *handle, uint64_t start, uint64_t size) {
    int status = seekTo(handle, start);
    if (status != ZA_OK)
        return status;
    unsigned char *transfer = static_cast<unsigned char *>(malloc(kBlockPayload));
    if (transfer == nullptr)
        return ZA_INTERNAL_ERROR;
    uint64_t remaining = size;
    while (status == ZA_OK && remaining > 0) {
        const uint32_t chunk =
            remaining < kBlockPayload ? static_cast<uint32_t>(remaining) : kBlockPayload;
        status = zio_read_exact(&handle->io, transfer, chunk);
        if (status == ZA_OK)
            status = zw_block_append(&handle->dir_blocks, transfer, chunk);
        if (status == ZA_OK)
            handle->directory_size += chunk;
        remaining -= chunk;
    }
    free(transfer);
    return status;
}

int loadExistingArchive(zw_handle *handle) {
    zip_end_record end;
    int status = zend_read(&handle->io, &end);
    if (status != ZA_OK)
        return status;
    uint32_t commentRead = 0;
    handle->kept_comment = readArchiveComment(handle, end, &commentRead);
    handle->old_tail_end = end.position64 + ZIP_END_RECORD_SIZE + commentRead;
    // The end record says where the directory lies from the archive's own
    // start; whatever precedes that start on the device is not counted.
    // The search bounds the ZIP64 values by the device.
    handle->prefix_bytes = end.directory_end - (end.directory_offset64 + end.directory_size64);
    const uint64_t directoryStart = end.directory_offset64 + handle->prefix_bytes;
    status = loadDirectory(handle, directoryStart, end.directory_size64);
    if (status != ZA_OK)
        return status;
    handle->entry_count =
        end.entry_count > UINT32_MAX - 1 ? UINT32_MAX - 1 : static_cast<uint32_t>(end.entry_count);
    // New entries overwrite the old directory, which lives on in memory.
    return seekTo(handle, directoryStart);
}

// ---- the end record ----------------------------------------------------------

// A size or offset as its 32-bit field holds it: the marker when the value
// lives in a ZIP64 record or field.
uint32_t field32(uint64_t value) {
    return value >= ZIP64_MARKER32 ? ZIP64_MARKER32 : static_cast<uint32_t>(value);
}

int writeEndRecord(zw_handle *handle, uint64_t directoryOffset, uint64_t directorySize,
                   const char *comment, uint32_t commentLength) {
    unsigned char record[ZIP_END_RECORD_SIZE];
    zbytes_store_le(record + ZIP_END_SIG, ZIP_END_SIGNATURE, 4);
    zbytes_store_le(record + ZIP_END_DISK_NUMBER, 0, 2);
    zbytes_store_le(record + ZIP_END_DIRECTORY_DISK, 0, 2);
    // zbytes_store_le writes the marker for a count the field cannot hold.
    zbytes_store_le(record + ZIP_END_ENTRIES_ON_DISK, handle->entry_count, 2);
    zbytes_store_le(record + ZIP_END_ENTRIES_TOTAL, handle->entry_count, 2);
    zbytes_store_le(record + ZIP_END_DIRECTORY_SIZE, field32(directorySize), 4);
    zbytes_store_le(record + ZIP_END_DIRECTORY_OFFSET, field32(directoryOffset), 4);
    zbytes_store_le(record + ZIP_END_COMMENT_LENGTH, commentLength, 2);
    int status = writeBytes(handle, record, sizeof record);
    if (status == ZA_OK)
        status = writeBytes(handle, comment, commentLength);
    return status;
}

// The ZIP64 end record right behind the directory, then its locator.
int writeZip64End(zw_handle *handle, uint64_t directoryStart) {
    unsigned char records[ZIP64_END_RECORD_SIZE + ZIP64_LOCATOR_SIZE];
    const uint64_t directoryOffset = directoryStart - handle->prefix_bytes;
    zip64_store_end_record(records, handle->entry_count, handle->directory_size, directoryOffset);
    zip64_store_locator(records + ZIP64_END_RECORD_SIZE, directoryOffset + handle->directory_size);
    return writeBytes(handle, records, sizeof records);
}

// ---- entry encoding helpers ----------------------------------------------------

bool fitsField(size_t length) {
    return length <= ZIP_MAX_FIELD_LENGTH;
}

bool extraIsValid(const void *bytes, uint32_t length) {
    return fitsField(length) && (bytes != nullptr || length == 0);
}

// Stored bytes are known to fit before they enter the buffer; compressed
// output is judged as it leaves it.
bool isCompressing(const zw_entry_state *entry) {
    return entry->entry_method != ZIP_METHOD_STORED && !entry->raw_mode;
}

// Every local header is patched with the final values, so only two kinds of
// entry carry a data descriptor: deflated ones, for readers that stream them,
// and encrypted ones, whose header check byte is the DOS time only with bit 3
// (the CRC it would take otherwise is not known when the header is written).
// Stored entries without one are what streaming readers such as Java's demand.
// A ZIP64 entry's local field holds the final sizes, so a deflated one needs
// no descriptor either; readers disagree on the width of its sizes there.
// The other methods have no descriptor: streaming readers that take them at
// all expect their sizes in front. Flag bits 1 and 2 are deflate's level
// class, other methods' own where they have a meaning (LZMA's end marker);
// raw data takes them back from the level its reader reported.
uint16_t flagsFor(int method, int level, bool raw, bool encrypted, bool traditional, bool zip64) {
    uint16_t flags = 0;
    if ((method == ZIP_METHOD_DEFLATED && !zip64) || (encrypted && traditional))
        flags |= ZIP_FLAG_DESCRIPTOR;
    if (encrypted)
        flags |= ZIP_FLAG_ENCRYPTED;
    if (!raw && method != ZIP_METHOD_STORED && method != ZIP_METHOD_DEFLATED)
        flags |= zc_encoder_flags(static_cast<uint32_t>(method));
    else if (level >= 8 && level <= 12)
        flags |= kFlagLevelMaximum;
    else if (level == 2)
        flags |= kFlagLevelFast;
    else if (level == 1)
        flags |= kFlagLevelSuperFast;
    return flags;
}

uint32_t entryDateTime(const zw_entry_info *info) {
    if (info == nullptr)
        return 0;
    if (info->dos_datetime != 0)
        return info->dos_datetime;
    return zrec_dos_date_pack(&info->broken_down_date);
}

// Device position just behind the entry's bytes produced so far, counted from
// the entry's own bookkeeping so that output refused once stays refused.
uint64_t entryDataEnd(const zw_entry_state *entry) {
    return static_cast<uint64_t>(entry->local_header_pos) + entry->local_header_size +
           entry->encryption_header_size + entry->total_out;
}

uint32_t headerMethod(const zw_entry_state *entry) {
    return entry->aes_entry ? static_cast<uint32_t>(ZIP_METHOD_AES)
                            : static_cast<uint32_t>(entry->entry_method);
}

// The highest of what the method, AES and ZIP64 each ask a reader for.
uint16_t versionNeeded(const zw_entry_state *entry) {
    uint16_t version = kVersionNeeded;
    const uint16_t method = zc_version_needed(static_cast<uint32_t>(entry->entry_method));
    if (method > version)
        version = method;
    if (entry->aes_entry && kVersionNeededAes > version)
        version = kVersionNeededAes;
    if (entry->zip64 && ZIP64_VERSION_NEEDED > version)
        version = ZIP64_VERSION_NEEDED;
    return version;
}

uint32_t descriptorSize(const zw_entry_state *entry) {
    if ((entry->gp_flags & ZIP_FLAG_DESCRIPTOR) == 0)
        return 0;
    return entry->zip64 ? static_cast<uint32_t>(ZIP64_DESCRIPTOR_SIZE)
                        : static_cast<uint32_t>(ZIP_DESCRIPTOR_SIZE);
}

// An archive of more entries than the classic count holds, or whose directory
// starts or ends where 32-bit fields no longer reach, ends with the ZIP64 end
// record and its locator in front of the end record. 65535 entries still fit,
// as they always did: readers walk such a directory to its end.
bool needsZip64End(uint64_t entries, uint64_t directoryOffset, uint64_t directorySize) {
    return entries > ZIP_MAX_ENTRY_COUNT || directoryOffset >= ZIP64_MARKER32 ||
           directorySize >= ZIP64_MARKER32;
}

// What the tail may take, for the size limits: where the device reaches past
// 32-bit offsets, the directory may come to start there.
uint32_t tailRecordsSize(const zw_handle *handle, uint64_t entries) {
    const bool wide = needsZip64End(entries, 0, 0) || largestDeviceEnd(handle) > ZIP64_MARKER32;
    return ZIP_END_RECORD_SIZE + (wide ? ZIP64_END_RECORD_SIZE + ZIP64_LOCATOR_SIZE : 0);
}

// An entry whose local header lies where 32-bit offsets no longer reach gets
// its offset in the central header's ZIP64 field.
bool offsetNeedsZip64(const zw_handle *handle, const zw_entry_state *entry) {
    return entry->local_header_pos - handle->prefix_bytes >= ZIP64_MARKER32;
}

// Whether the entry, grown by moreBytes, still leaves room for what must
// follow it: its descriptor, the directory with its own header, and the end
// record. An entry accepted this way can always be finished and the archive
// closed with it.
bool entryFits(const zw_handle *handle, uint64_t moreBytes) {
    const zw_entry_state *entry = &handle->current_entry;
    const uint64_t closing =
        entry->encryption_trailer_size + descriptorSize(entry) + handle->directory_size +
        entry->central_record_size +
        (entry->zip64 || offsetNeedsZip64(handle, entry) ? kCentralZip64Room : 0) +
        tailRecordsSize(handle, handle->entry_count + 1);
    return entryDataEnd(entry) + moreBytes + closing <= largestDeviceEnd(handle);
}

// The uncompressed size must fit its field, and stored bytes must fit the
// device; both are checked before the bytes enter the buffer.
bool inputFitsLimits(const zw_handle *handle, uint32_t length) {
    const zw_entry_state *entry = &handle->current_entry;
    const uint64_t largest = entry->zip64 ? kLargestZip64EntrySize : kLargestEntrySize;
    if (entry->total_in + length > largest)
        return false;
    // Bytes past the sizes the header already holds can never match them.
    if (entry->known && entry->total_in + length > entry->known_input)
        return false;
    return isCompressing(entry) || entryFits(handle, length);
}

unsigned char *buildCentralRecord(const zw_handle *handle, const zw_entry_state *entry,
                                  const char *name, uint32_t nameLength, const zw_entry_info *info,
                                  const void *extra, uint32_t extraLength, const char *comment,
                                  uint32_t commentLength) {
    unsigned char *record = static_cast<unsigned char *>(malloc(entry->central_record_size));
    if (record == nullptr)
        return nullptr;
    zbytes_store_le(record + ZIP_CENTRAL_SIG, ZIP_CENTRAL_SIGNATURE, 4);
    zbytes_store_le(record + ZIP_CENTRAL_VERSION_MADE_BY, kVersionMadeBy, 2);
    zbytes_store_le(record + ZIP_CENTRAL_VERSION_NEEDED, versionNeeded(entry), 2);
    zbytes_store_le(record + ZIP_CENTRAL_FLAGS, entry->gp_flags, 2);
    zbytes_store_le(record + ZIP_CENTRAL_METHOD, headerMethod(entry), 2);
    zbytes_store_le(record + ZIP_CENTRAL_DATETIME, entry->dos_datetime, 4);
    zbytes_store_le(record + ZIP_CENTRAL_CRC, 0, 4);
    zbytes_store_le(record + ZIP_CENTRAL_COMPRESSED, 0, 4);
    zbytes_store_le(record + ZIP_CENTRAL_UNCOMPRESSED, 0, 4);
    zbytes_store_le(record + ZIP_CENTRAL_NAME_LENGTH, nameLength, 2);
    zbytes_store_le(record + ZIP_CENTRAL_EXTRA_LENGTH, extraLength, 2);
    zbytes_store_le(record + ZIP_CENTRAL_COMMENT_LENGTH, commentLength, 2);
    zbytes_store_le(record + ZIP_CENTRAL_DISK_START, 0, 2);
    zbytes_store_le(record + ZIP_CENTRAL_INTERNAL_ATTR, info ? info->internal_attributes : 0, 2);
    zbytes_store_le(record + ZIP_CENTRAL_EXTERNAL_ATTR,
                    zattr_with_default_mode(name, nameLength, info ? info->external_attributes : 0),
                    4);
    zbytes_store_le(record + ZIP_CENTRAL_LOCAL_OFFSET,
                    field32(entry->local_header_pos - handle->prefix_bytes), 4);
    unsigned char *tail = record + ZIP_CENTRAL_HEADER_SIZE;
    memcpy(tail, name, nameLength);
    if (extraLength > 0)
        memcpy(tail + nameLength, extra, extraLength);
    if (commentLength > 0)
        memcpy(tail + nameLength + extraLength, comment, commentLength);
    return record;
}

// CRC and the two sizes lie in the same order and spacing in the local
// header and in the data descriptor; dest points at the CRC.
void storeSizes(unsigned char *dest, const FinalValues &values) {
    zbytes_store_le(dest, values.crc, 4);
    zbytes_store_le(dest + (ZIP_LOCAL_COMPRESSED - ZIP_LOCAL_CRC), field32(values.compressed), 4);
    zbytes_store_le(dest + (ZIP_LOCAL_UNCOMPRESSED - ZIP_LOCAL_CRC), field32(values.uncompressed),
                    4);
}

// CRC and sizes stay zero here unless known up front; the finish patches
// them in where the device can seek.
int writeLocalHeader(zw_handle *handle, const zw_entry_state *entry, const char *name,
                     uint32_t nameLength, const void *extra, uint32_t extraLength) {
    const FinalValues zeros = {0, 0, 0};
    const FinalValues &values = entry->known ? entry->expected : zeros;
    unsigned char header[ZIP_LOCAL_HEADER_SIZE];
    zbytes_store_le(header + ZIP_LOCAL_SIG, ZIP_LOCAL_SIGNATURE, 4);
    zbytes_store_le(header + ZIP_LOCAL_VERSION_NEEDED, versionNeeded(entry), 2);
    zbytes_store_le(header + ZIP_LOCAL_FLAGS, entry->gp_flags, 2);
    zbytes_store_le(header + ZIP_LOCAL_METHOD, headerMethod(entry), 2);
    zbytes_store_le(header + ZIP_LOCAL_DATETIME, entry->dos_datetime, 4);
    storeSizes(header + ZIP_LOCAL_CRC, values);
    zbytes_store_le(header + ZIP_LOCAL_NAME_LENGTH, nameLength, 2);
    // The ZIP64 field goes first, where the finish finds it to patch.
    unsigned char wide[ZIP64_LOCAL_EXTRA_SIZE];
    uint32_t wideLength = 0;
    if (entry->zip64) {
        const zip64_entry_values sizes = {values.uncompressed, values.compressed, 0, 0};
        wideLength = zip64_store_extra(wide, &sizes, 1, 1, 0);
        zbytes_store_le(header + ZIP_LOCAL_COMPRESSED, ZIP64_MARKER32, 4);
        zbytes_store_le(header + ZIP_LOCAL_UNCOMPRESSED, ZIP64_MARKER32, 4);
    }
    zbytes_store_le(header + ZIP_LOCAL_EXTRA_LENGTH, wideLength + extraLength, 2);
    int status = writeBytes(handle, header, sizeof header);
    if (status == ZA_OK)
        status = writeBytes(handle, name, nameLength);
    if (status == ZA_OK)
        status = writeBytes(handle, wide, wideLength);
    if (status == ZA_OK)
        status = writeBytes(handle, extra, extraLength);
    return status;
}

void makeBufferRoom(zw_entry_state *entry) {
    entry->next_out = entry->out_buffer;
    entry->avail_out = ZW_BUFFER_SIZE;
}

void prepareStreamCounters(zw_entry_state *entry) {
    entry->next_in = nullptr;
    entry->avail_in = 0;
    entry->total_in = 0;
    entry->total_out = 0;
    makeBufferRoom(entry);
}

void resetEntryState(zw_entry_state *entry, int method, bool raw) {
    entry->data_crc = 0;
    entry->entry_method = method;
    entry->raw_mode = raw;
    entry->encrypting = false;
    entry->codec_ready = false;
    entry->buffered = 0;
    entry->encryption_header_size = 0;
    entry->aes_entry = false;
    entry->aes = nullptr;
    entry->encryption_trailer_size = 0;
    entry->central_record = nullptr;
    entry->central_record_size = 0;
    entry->refused = false;
    entry->zip64 = false;
    entry->known = false;
    entry->expected = FinalValues{0, 0, 0};
    entry->known_crc = 0;
    entry->known_input = 0;
    prepareStreamCounters(entry);
}

int startEncoder(zw_entry_state *entry, const zw_entry_params *params) {
    zc_encode_params settings = {};
    settings.level = params->level;
    settings.window_bits = params->window_bits;
    settings.mem_level = params->mem_level;
    settings.strategy = params->strategy;
    settings.threads = params->threads;
    settings.size_hint = params->size_hint;
    const int result =
        zc_encoder_start(&entry->codec, static_cast<uint32_t>(entry->entry_method), &settings);
    if (result == ZC_OK)
        entry->codec_ready = true;
    return result == ZC_UNSUPPORTED ? ZA_PARAM_ERROR : result;
}

// The check value puts the DOS time into the header's last two bytes.
int writeEncryptionHeader(zw_handle *handle, zw_entry_state *entry, const char *password) {
    unsigned char header[CIPHER_HEADER_SIZE];
    entry->encrypting = true;
    entry->crc_table = get_crc_table();
    pk_cipher_make_header(password, header, CIPHER_HEADER_SIZE, &entry->entry_keys,
                          entry->crc_table, entry->dos_datetime << 16);
    entry->encryption_header_size = CIPHER_HEADER_SIZE;
    return writeBytes(handle, header, CIPHER_HEADER_SIZE);
}

// Salt and password verifier go in front of an AES entry's data; the keys
// stay in the cipher until the finish.
int writeAesHeader(zw_handle *handle, zw_entry_state *entry, const zw_entry_params *params) {
    const int strength = static_cast<int>(entry->aes_field.strength);
    const uint32_t saltSize = aes_salt_size(strength);
    unsigned char header[AES_MAX_SALT_SIZE + AES_VERIFIER_SIZE];
    if (params->aes_salt != nullptr)
        memcpy(header, params->aes_salt, saltSize);
    else
        aes_random_salt(header, saltSize);
    entry->aes = aes_cipher_begin(strength, params->password, header, header + saltSize);
    if (entry->aes == nullptr)
        return ZA_INTERNAL_ERROR;
    entry->encryption_header_size = saltSize + AES_VERIFIER_SIZE;
    entry->encryption_trailer_size = AES_CODE_SIZE;
    return writeBytes(handle, header, entry->encryption_header_size);
}

int writeAesCode(zw_handle *handle) {
    unsigned char code[AES_CODE_SIZE];
    if (aes_cipher_code(handle->current_entry.aes, code) != ZA_OK)
        return ZA_INTERNAL_ERROR;
    return writeBytes(handle, code, sizeof code);
}

void endAesCipher(zw_entry_state *entry) {
    aes_cipher_end(entry->aes);
    entry->aes = nullptr;
}

void abandonEntry(zw_entry_state *entry) {
    endAesCipher(entry);
    if (entry->codec_ready) {
        zc_end(entry->codec);
        entry->codec = nullptr;
        entry->codec_ready = false;
    }
    free(entry->central_record);
    entry->central_record = nullptr;
}

// ---- streamed archives -----------------------------------------------------

// An entry refused or abandoned is taken back whole: what follows is written
// where its local header began. A stream cannot take bytes back, so there
// the archive fails from then on, unless none of the entry's went out.
void takeBackEntry(zw_handle *handle) {
    if (handle->device_status != ZA_OK)
        return;
    const uint64_t header = handle->current_entry.local_header_pos;
    if (!handle->streamed) {
        seekTo(handle, header);
        return;
    }
    uint64_t position = 0;
    currentPosition(handle, &position);
    if (position != header)
        handle->device_status = ZA_PARAM_ERROR;
}

// On a stream the local header is final when written: an entry without its
// values up front has them in the descriptor alone, whose sizes are 32-bit
// unless the header announced ZIP64. One whose values came up front must
// have matched them, and needs no descriptor unless its flags ask for one.
int refusedOnStream(const zw_handle *handle, const zw_entry_state *entry,
                    const FinalValues &values) {
    if (!handle->streamed || entry->zip64)
        return ZA_OK;
    const bool wide = values.compressed >= ZIP64_MARKER32 || values.uncompressed >= ZIP64_MARKER32;
    return wide ? ZA_PARAM_ERROR : ZA_OK;
}

// The data that arrived is the data the header announced.
int matchesKnownValues(const zw_entry_state *entry, const FinalValues &values, uint32_t dataCrc) {
    if (!entry->known)
        return ZA_OK;
    const bool same = dataCrc == entry->known_crc && values.crc == entry->expected.crc &&
                      values.compressed == entry->expected.compressed &&
                      values.uncompressed == entry->expected.uncompressed;
    return same ? ZA_OK : ZA_PARAM_ERROR;
}

// Encrypts and writes the buffered bytes. Output that would leave no room for
// the rest of the archive is refused; the buffer is empty afterwards either way.
int flushOutputBuffer(zw_handle *handle) {
    zw_entry_state *entry = &handle->current_entry;
    int status = ZA_OK;
    if (!entryFits(handle, 0)) {
        entry->refused = true;
        status = ZA_PARAM_ERROR;
    } else {
        if (entry->aes != nullptr) {
            status = aes_cipher_encrypt(entry->aes, entry->out_buffer, entry->buffered);
        } else if (entry->encrypting) {
            for (uint32_t i = 0; i < entry->buffered; ++i)
                entry->out_buffer[i] = pk_cipher_encode_byte(&entry->entry_keys, entry->crc_table,
                                                             entry->out_buffer[i]);
        }
        if (status == ZA_OK)
            status = writeBytes(handle, entry->out_buffer, entry->buffered);
    }
    entry->buffered = 0;
    return status;
}

int flushWhenFull(zw_handle *handle) {
    zw_entry_state *entry = &handle->current_entry;
    if (entry->avail_out != 0)
        return ZA_OK;
    const int status = flushOutputBuffer(handle);
    makeBufferRoom(entry);
    return status;
}

// Runs the encoder over the waiting input into the buffer's room.
int encodeStep(zw_entry_state *entry, int finish) {
    zc_buffers buffers = {entry->next_in, entry->avail_in, entry->next_out, entry->avail_out};
    const int result = zc_encode(entry->codec, &buffers, finish);
    const uint32_t produced = entry->avail_out - buffers.avail_out;
    entry->total_in += entry->avail_in - buffers.avail_in;
    entry->total_out += produced;
    entry->buffered += produced;
    entry->next_in = buffers.next_in;
    entry->avail_in = buffers.avail_in;
    entry->next_out = buffers.next_out;
    entry->avail_out = buffers.avail_out;
    return result;
}

void copyRawBytes(zw_entry_state *entry) {
    const uint32_t count = entry->avail_in < entry->avail_out ? entry->avail_in : entry->avail_out;
    memcpy(entry->next_out, entry->next_in, count);
    entry->next_in += count;
    entry->avail_in -= count;
    entry->next_out += count;
    entry->avail_out -= count;
    entry->total_in += count;
    entry->total_out += count;
    entry->buffered += count;
}

int finishEncoding(zw_handle *handle) {
    zw_entry_state *entry = &handle->current_entry;
    int status = ZA_OK;
    while (status == ZA_OK) {
        status = flushWhenFull(handle);
        if (status == ZA_OK)
            status = encodeStep(entry, 1);
    }
    return status == ZC_STREAM_END ? ZA_OK : status;
}

FinalValues finalValuesOf(const zw_entry_state *entry, uint64_t rawSize, uint32_t rawCrc) {
    FinalValues values;
    values.crc = entry->raw_mode ? rawCrc : entry->data_crc;
    // AE-2 leaves the CRC out: with small entries it would tell the contents.
    if (entry->aes_entry && entry->aes_field.version == ZIP_AES_VERSION_AE2)
        values.crc = 0;
    values.uncompressed = entry->raw_mode ? rawSize : entry->total_in;
    values.compressed =
        entry->total_out + entry->encryption_header_size + entry->encryption_trailer_size;
    return values;
}

void patchCentralRecord(zw_entry_state *entry, const FinalValues &values, bool isText) {
    zbytes_store_le(entry->central_record + ZIP_CENTRAL_CRC, values.crc, 4);
    zbytes_store_le(entry->central_record + ZIP_CENTRAL_COMPRESSED, field32(values.compressed), 4);
    zbytes_store_le(entry->central_record + ZIP_CENTRAL_UNCOMPRESSED, field32(values.uncompressed),
                    4);
    if (isText)
        zbytes_store_le(entry->central_record + ZIP_CENTRAL_INTERNAL_ATTR, 1, 2);
}

// A central header whose sizes or offset hold the marker gets the ZIP64
// field with them, first among its extras; the offset alone makes a reader
// need ZIP64 too. ZA_OK (also when none is needed), ZA_INTERNAL_ERROR when
// memory is out, ZA_PARAM_ERROR when the extras would outgrow their 16-bit
// length.
int widenCentralRecord(const zw_handle *handle, zw_entry_state *entry, const FinalValues &values) {
    const bool wideUncompressed = values.uncompressed >= ZIP64_MARKER32;
    const bool wideCompressed = values.compressed >= ZIP64_MARKER32;
    const bool wideOffset = offsetNeedsZip64(handle, entry);
    if (!wideUncompressed && !wideCompressed && !wideOffset)
        return ZA_OK;
    const zip64_entry_values wide = {values.uncompressed, values.compressed,
                                     entry->local_header_pos - handle->prefix_bytes, 0};
    unsigned char field[kCentralZip64Room];
    const uint32_t fieldLength = zip64_store_extra(field, &wide, wideUncompressed ? 1 : 0,
                                                   wideCompressed ? 1 : 0, wideOffset ? 1 : 0);
    unsigned char *old = entry->central_record;
    const uint32_t nameLength = zbytes_load_le16(old + ZIP_CENTRAL_NAME_LENGTH);
    const uint32_t extraLength = zbytes_load_le16(old + ZIP_CENTRAL_EXTRA_LENGTH);
    if (extraLength + fieldLength > ZIP_MAX_FIELD_LENGTH)
        return ZA_PARAM_ERROR;
    unsigned char *record =
        static_cast<unsigned char *>(malloc(entry->central_record_size + fieldLength));
    if (record == nullptr)
        return ZA_INTERNAL_ERROR;
    const uint32_t front = ZIP_CENTRAL_HEADER_SIZE + nameLength;
    memcpy(record, old, front);
    memcpy(record + front, field, fieldLength);
    memcpy(record + front + fieldLength, old + front, entry->central_record_size - front);
    zbytes_store_le(record + ZIP_CENTRAL_EXTRA_LENGTH, extraLength + fieldLength, 2);
    if (zbytes_load_le16(record + ZIP_CENTRAL_VERSION_NEEDED) < ZIP64_VERSION_NEEDED)
        zbytes_store_le(record + ZIP_CENTRAL_VERSION_NEEDED, ZIP64_VERSION_NEEDED, 2);
    free(old);
    entry->central_record = record;
    entry->central_record_size += fieldLength;
    return ZA_OK;
}

// The descriptor of a ZIP64 entry has 8-byte sizes.
uint32_t storeDescriptor(unsigned char *dest, const zw_entry_state *entry,
                         const FinalValues &values) {
    zbytes_store_le(dest + ZIP_DESCRIPTOR_SIG, ZIP_DESCRIPTOR_SIGNATURE, 4);
    if (!entry->zip64) {
        storeSizes(dest + ZIP_DESCRIPTOR_CRC, values);
        return ZIP_DESCRIPTOR_SIZE;
    }
    zbytes_store_le(dest + ZIP64_DESCRIPTOR_CRC, values.crc, 4);
    zbytes_store_le64(dest + ZIP64_DESCRIPTOR_COMPRESSED, values.compressed);
    zbytes_store_le64(dest + ZIP64_DESCRIPTOR_UNCOMPRESSED, values.uncompressed);
    return ZIP64_DESCRIPTOR_SIZE;
}

// A ZIP64 entry's local sizes stay at their marker; its field behind the
// name gets the values.
int patchLocalZip64Field(zw_handle *handle, const FinalValues &values) {
    const zw_entry_state *entry = &handle->current_entry;
    const uint32_t nameLength = zbytes_load_le16(entry->central_record + ZIP_CENTRAL_NAME_LENGTH);
    unsigned char sizes[16];
    zbytes_store_le64(sizes, values.uncompressed);
    zbytes_store_le64(sizes + 8, values.compressed);
    int status = seekTo(handle, entry->local_header_pos + ZIP_LOCAL_HEADER_SIZE + nameLength +
                                    ZIP_EXTRA_HEADER_SIZE);
    if (status == ZA_OK)
        status = writeBytes(handle, sizes, sizeof sizes);
    return status;
}

// Behind the data, for an entry whose flags announce it.
int writeDescriptor(zw_handle *handle, const FinalValues &values) {
    const zw_entry_state *entry = &handle->current_entry;
    if (descriptorSize(entry) == 0)
        return ZA_OK;
    unsigned char descriptor[ZIP64_DESCRIPTOR_SIZE];
    const uint32_t size = storeDescriptor(descriptor, entry, values);
    return writeBytes(handle, descriptor, size);
}

// The local header gets the final values in place; the descriptor behind the
// data repeats them for readers that stream the archive.
int patchLocalHeaderAndWriteDescriptor(zw_handle *handle, const FinalValues &values) {
    const zw_entry_state *entry = &handle->current_entry;
    uint64_t behindData = 0;
    int status = tellPosition(handle, &behindData);
    if (status != ZA_OK)
        return status;
    unsigned char sizes[ZIP_DESCRIPTOR_SIZE - ZIP_DESCRIPTOR_CRC];
    FinalValues local = values;
    if (entry->zip64)
        local.compressed = local.uncompressed = ZIP64_MARKER32;
    storeSizes(sizes, local);
    status = seekTo(handle, entry->local_header_pos + ZIP_LOCAL_CRC);
    if (status == ZA_OK)
        status = writeBytes(handle, sizes, sizeof sizes);
    if (status == ZA_OK && entry->zip64)
        status = patchLocalZip64Field(handle, values);
    const int back = seekTo(handle, behindData);
    if (status == ZA_OK)
        status = back;
    if (status == ZA_OK)
        status = writeDescriptor(handle, values);
    return status;
}

// The reader takes the last end-record signature it finds for the end record,
// so a comment that holds one (alone, or together with the length field in
// front of it) would hide the archive. Returns the longest safe length.
size_t readableCommentLength(const char *text, size_t length) {
    const unsigned char signature[4] = {0x50, 0x4B, 0x05, 0x06};
    for (;;) {
        unsigned char lengthField[2];
        zbytes_store_le(lengthField, static_cast<uint32_t>(length), 2);
        size_t hit = SIZE_MAX;
        // Positions count from the length field: 0 and 1 start inside it.
        for (size_t at = 0; at + 4 <= length + 2 && hit == SIZE_MAX; ++at) {
            bool same = true;
            for (size_t k = 0; k < 4 && same; ++k) {
                const size_t i = at + k;
                const unsigned char byte =
                    i < 2 ? lengthField[i] : static_cast<unsigned char>(text[i - 2]);
                same = byte == signature[k];
            }
            if (same)
                hit = at;
        }
        if (hit == SIZE_MAX)
            return length;
        length = hit >= 2 ? hit - 2 : 0;
    }
}

// Adding never shortens the device, so a new tail shorter than the old one
// leaves old comment bytes behind it. They are zeroed: together with the new
// comment's last bytes they could spell a signature the reader would take
// for the end record.
int clearStaleTail(zw_handle *handle, uint64_t tailEnd) {
    static const unsigned char zeros[256] = {};
    uint64_t left = handle->old_tail_end > tailEnd ? handle->old_tail_end - tailEnd : 0;
    int status = ZA_OK;
    while (status == ZA_OK && left > 0) {
        const uint32_t count = left < sizeof zeros ? static_cast<uint32_t>(left) : sizeof zeros;
        status = writeBytes(handle, zeros, count);
        left -= count;
    }
    return status;
}

// Past 65534 entries the archive takes the ZIP64 end record; the count's
// limit is then the device, which each central header takes bytes of.
bool roomForAnotherEntry(const zw_handle *handle) {
    const uint32_t pending = handle->entry_open ? 1 : 0;
    return static_cast<uint64_t>(handle->entry_count) + pending < UINT32_MAX;
}

// The comment is cut where the reader could no longer find the end record
// behind it, where it would spell the end record's signature, and where it
// would carry the archive past the largest device. Sets *cut when it did.
size_t writableCommentLength(const char *text, uint64_t room, bool *cut) {
    size_t length = text != nullptr ? strlen(text) : 0;
    *cut = false;
    if (length > ZIP_MAX_ARCHIVE_COMMENT) {
        *cut = true;
        length = ZIP_MAX_ARCHIVE_COMMENT;
    }
    if (length > room) {
        *cut = true;
        length = static_cast<size_t>(room);
    }
    const size_t readable = readableCommentLength(text, length);
    if (readable < length) {
        *cut = true;
        length = readable;
    }
    return length;
}

// Writes the directory, the end record and what clears the old tail.
int writeArchiveTail(zw_handle *handle, const char *comment, bool *commentCut) {
    uint64_t directoryStart = 0;
    int status = currentPosition(handle, &directoryStart);
    if (status != ZA_OK)
        return status;
    const uint64_t directoryOffset = directoryStart - handle->prefix_bytes;
    const bool zip64 = needsZip64End(handle->entry_count, directoryOffset, handle->directory_size);
    const uint64_t tailStart = directoryStart + handle->directory_size + ZIP_END_RECORD_SIZE +
                               (zip64 ? ZIP64_END_RECORD_SIZE + ZIP64_LOCATOR_SIZE : 0);
    if (tailStart > largestDeviceEnd(handle))
        return ZA_PARAM_ERROR;
    const char *text = comment != nullptr ? comment : handle->kept_comment;
    const size_t commentLength =
        writableCommentLength(text, largestDeviceEnd(handle) - tailStart, commentCut);
    status = writeDirectory(handle);
    if (status == ZA_OK && zip64)
        status = writeZip64End(handle, directoryStart);
    if (status == ZA_OK)
        status = writeEndRecord(handle, directoryOffset, handle->directory_size, text,
                                static_cast<uint32_t>(commentLength));
    if (status == ZA_OK)
        status = clearStaleTail(handle, tailStart + commentLength);
    return status;
}

} // namespace

// ---- open and close ------------------------------------------------------------

namespace {

// The handle's device is set up with its table; opens the archive on it.
zw_handle *openOnDevice(zw_handle *handle, void *device, int append_mode,
                        const char **comment_out) {
    if (comment_out != nullptr)
        *comment_out = nullptr;
    const bool creates = append_mode == ZW_APPEND_CREATE || append_mode == ZW_APPEND_CREATE_STREAM;
    if (zio_open(&handle->io, device, creates ? kOpenNew : kOpenExisting) != ZA_OK) {
        free(handle);
        return nullptr;
    }
    // A stream is told once where it stands, for the offsets; one that cannot
    // tell starts the archive at 0.
    if (append_mode == ZW_APPEND_CREATE_STREAM) {
        handle->streamed = true;
        if (zio_tell(&handle->io, &handle->stream_start) != ZA_OK)
            handle->stream_start = 0;
    }
    // The create modes read nothing and do not seek: the archive begins where
    // the open function left the device.
    if (append_mode == ZW_APPEND_ADD && loadExistingArchive(handle) != ZA_OK) {
        zio_abandon(&handle->io);
        zio_close(&handle->io);
        releaseHandle(handle);
        return nullptr;
    }
    if (comment_out != nullptr)
        *comment_out = handle->kept_comment;
    return handle;
}

zw_handle *newEmptyHandle(const char **comment_out) {
    if (comment_out != nullptr)
        *comment_out = nullptr;
    // Every field starts zero: no entry open, no blocks, no prefix, no comment.
    zw_handle *handle = static_cast<zw_handle *>(malloc(sizeof(zw_handle)));
    if (handle != nullptr)
        memset(handle, 0, sizeof(zw_handle));
    return handle;
}

} // namespace

zw_handle *zw_open(void *device, int append_mode, const char **comment_out,
                   const zlib_filefunc_def_s *funcs) {
    zw_handle *handle = newEmptyHandle(comment_out);
    if (handle == nullptr)
        return nullptr;
    zio_use_table32(&handle->io, funcs);
    return openOnDevice(handle, device, append_mode, comment_out);
}

zw_handle *zw_open64(void *device, int append_mode, const char **comment_out,
                     const zlib_filefunc64_def_s *funcs) {
    zw_handle *handle = newEmptyHandle(comment_out);
    if (handle == nullptr)
        return nullptr;
    zio_use_table64(&handle->io, funcs);
    return openOnDevice(handle, device, append_mode, comment_out);
}

// An entry still open is finished first. One that fails there is taken back
// and the archive is still closed with every earlier entry, unless the device
// failed; the entry's status is then the result. An empty comment given here
// removes a kept one; a comment that had to be cut gives ZA_PARAM_ERROR.
int zw_close(zw_handle *handle, const char *comment) {
    if (handle == nullptr)
        return ZA_PARAM_ERROR;
    int status = handle->entry_open ? zw_close_entry(handle) : ZA_OK;
    bool commentCut = false;
    int tailStatus = handle->device_status;
    if (tailStatus == ZA_OK)
        tailStatus = writeArchiveTail(handle, comment, &commentCut);
    releaseDirectory(&handle->dir_blocks);
    if (tailStatus != ZA_OK)
        status = tailStatus;
    if (status == ZA_OK && commentCut)
        status = ZA_PARAM_ERROR;
    // The device learns before it closes whether the archive is whole, so
    // that a saved file is committed only then.
    if (status != ZA_OK)
        zio_abandon(&handle->io);
    if (zio_close(&handle->io) != 0 && status == ZA_OK)
        status = ZA_ERRNO;
    releaseHandle(handle);
    return status;
}

void zw_give_up(zw_handle *handle) {
    if (handle != nullptr && handle->device_status == ZA_OK)
        handle->device_status = ZA_PARAM_ERROR;
}

int zw_is_streamed(const zw_handle *handle) {
    return handle != nullptr && handle->streamed ? 1 : 0;
}

int zw_block_append(zw_block_list *list, const void *bytes, uint32_t length) {
    if (list == nullptr)
        return ZA_INTERNAL_ERROR;
    if (list->head == nullptr) {
        zw_block *first = newBlock();
        if (first == nullptr)
            return ZA_INTERNAL_ERROR;
        list->head = first;
        list->tail = first;
    }
    const unsigned char *from = static_cast<const unsigned char *>(bytes);
    uint32_t remaining = length;
    while (remaining > 0) {
        if (list->tail->free_bytes == 0) {
            zw_block *next = newBlock();
            if (next == nullptr)
                return ZA_INTERNAL_ERROR;
            list->tail->next_block = next;
            list->tail = next;
        }
        zw_block *tail = list->tail;
        const uint32_t count = remaining < tail->free_bytes ? remaining : tail->free_bytes;
        memcpy(tail->payload + tail->used_bytes, from, count);
        tail->used_bytes += count;
        tail->free_bytes -= count;
        from += count;
        remaining -= count;
    }
    return ZA_OK;
}

void zw_block_free_all(zw_block *first) {
    zw_block *block = first;
    while (block != nullptr) {
        zw_block *next = block->next_block;
        free(block);
        block = next;
    }
}

// ---- entries ---------------------------------------------------------------------

void zw_default_entry_params(zw_entry_params *params) {
    params->method = ZIP_METHOD_DEFLATED;
    params->level = Z_DEFAULT_COMPRESSION;
    params->raw = 0;
    params->window_bits = -MAX_WBITS;
    params->mem_level = 8;
    params->strategy = Z_DEFAULT_STRATEGY;
    params->threads = 0;
    params->size_hint = 0;
    params->password = nullptr;
    params->encryption = ZW_ENCRYPT_TRADITIONAL;
    params->aes_strength = AES_STRENGTH_256;
    params->aes_version = ZIP_AES_VERSION_AE2;
    params->aes_salt = nullptr;
    params->zip64 = 0;
    params->utf8 = 0;
    params->known_sizes = 0;
    params->known_crc = 0;
    params->known_uncompressed_size = 0;
    params->known_compressed_size = 0;
}

int zw_open_entry(zw_handle *handle, const char *name, const zw_entry_info *info,
                  const void *local_extra, uint32_t local_extra_length, const void *global_extra,
                  uint32_t global_extra_length, const char *comment, int method, int level, int raw,
                  int window_bits, int mem_level, int strategy, const char *password,
                  uint32_t crc_for_check) {
    (void)crc_for_check; // the header's check bytes always come from the DOS time
    zw_entry_params params;
    zw_default_entry_params(&params);
    // Method 99 is for zw_open_entry_with alone, which knows AES.
    if (method == ZIP_METHOD_AES)
        return ZA_PARAM_ERROR;
    params.method = method;
    params.level = level;
    params.raw = raw;
    params.window_bits = window_bits;
    params.mem_level = mem_level;
    params.strategy = strategy;
    params.password = password;
    return zw_open_entry_with(handle, name, info, local_extra, local_extra_length, global_extra,
                              global_extra_length, comment, &params);
}

namespace {

// What the caller's parameters make of an entry: the method of its data, and
// for an AES entry its field.
struct EntryPlan {
    int method;
    bool aes;
    zip_aes_field field;
};

int planEntry(const zw_entry_params *params, const void *localExtra, uint32_t localLength,
              const void *globalExtra, uint32_t globalLength, EntryPlan *plan) {
    plan->method = params->method;
    plan->aes = false;
    if (params->encryption != ZW_ENCRYPT_TRADITIONAL && params->encryption != ZW_ENCRYPT_AES)
        return ZA_PARAM_ERROR;
    // A copy of an AES entry's stored bytes: its own field says what they hold.
    if (params->method == ZIP_METHOD_AES) {
        if (!params->raw || params->password != nullptr)
            return ZA_PARAM_ERROR;
        if (zip_extra_find_aes(static_cast<const unsigned char *>(globalExtra), globalLength,
                               &plan->field) != ZA_OK &&
            zip_extra_find_aes(static_cast<const unsigned char *>(localExtra), localLength,
                               &plan->field) != ZA_OK)
            return ZA_PARAM_ERROR;
        plan->method = static_cast<int>(plan->field.method);
        plan->aes = true;
        return ZA_OK;
    }
    // Raw data may be in any method's form; new data needs the method's encoder.
    if (params->method < 0 || params->method > 0xFFFF)
        return ZA_PARAM_ERROR;
    if (!params->raw && !zc_can_encode(static_cast<uint32_t>(params->method)))
        return ZA_PARAM_ERROR;
    // Level 0 stores, whatever the method; deflate's own level 0 (stored
    // blocks inside a deflate stream) stays as it always was.
    if (!params->raw && params->level == 0 && params->method != ZIP_METHOD_DEFLATED)
        plan->method = ZIP_METHOD_STORED;
    // Only stored and raw data have a compressed size known before the data.
    if (params->known_sizes && !params->raw && plan->method != ZIP_METHOD_STORED)
        return ZA_PARAM_ERROR;
    if (params->encryption != ZW_ENCRYPT_AES || params->password == nullptr)
        return ZA_OK;
    if (aes_salt_size(params->aes_strength) == 0 ||
        (params->aes_version != ZIP_AES_VERSION_AE1 && params->aes_version != ZIP_AES_VERSION_AE2))
        return ZA_PARAM_ERROR;
    plan->aes = true;
    plan->field.version = static_cast<uint32_t>(params->aes_version);
    plan->field.strength = static_cast<uint32_t>(params->aes_strength);
    plan->field.method = static_cast<uint32_t>(plan->method);
    return ZA_OK;
}

// An extra field with the AES field in place of any the caller gave, in a new
// block the caller frees; null when memory is out.
unsigned char *extraWithAesField(const void *extra, uint32_t length, const zip_aes_field &field,
                                 uint32_t *newLength) {
    unsigned char *bytes = static_cast<unsigned char *>(malloc(length + ZIP_AES_FIELD_SIZE));
    if (bytes == nullptr)
        return nullptr;
    const uint32_t kept = length > 0
                              ? zip_extra_copy_without(static_cast<const unsigned char *>(extra),
                                                       length, ZIP_EXTRA_AES_ID, bytes)
                              : 0;
    zip_extra_store_aes(bytes + kept, &field);
    *newLength = kept + ZIP_AES_FIELD_SIZE;
    return bytes;
}

// Known sizes of 4 GiB - 1 and more need the local ZIP64 field as a
// declared large entry does.
bool wantsZip64(const zw_entry_params *params) {
    const bool large =
        params->known_sizes && (params->known_uncompressed_size >= ZIP64_MARKER32 ||
                                (params->raw && params->known_compressed_size >= ZIP64_MARKER32));
    return params->zip64 != 0 || large;
}

// What the local header says of an entry known up front, and what its data
// must come out as. A stored entry's data is its uncompressed bytes; the
// cipher's header and trailer come on top, and AE-2 writes no CRC.
void expectKnownValues(zw_entry_state *entry, const zw_entry_params *params,
                       uint32_t encryptionSize) {
    entry->known = true;
    entry->known_crc = params->known_crc;
    entry->known_input =
        params->raw ? params->known_compressed_size : params->known_uncompressed_size;
    entry->expected.crc = params->known_crc;
    if (entry->aes_entry && entry->aes_field.version == ZIP_AES_VERSION_AE2)
        entry->expected.crc = 0;
    entry->expected.uncompressed = params->known_uncompressed_size;
    entry->expected.compressed = entry->known_input + encryptionSize;
}

// The extras and names an entry open works with.
struct EntryTexts {
    const char *name;
    uint32_t nameLength;
    const char *comment;
    uint32_t commentLength;
    const void *localExtra;
    uint32_t localLength;
    const void *globalExtra;
    uint32_t globalLength;
};

int startEntry(zw_handle *handle, const EntryTexts &texts, const zw_entry_info *info,
               const zw_entry_params *params, const EntryPlan &plan) {
    if (handle->entry_open) {
        const int status = zw_close_entry(handle);
        if (status != ZA_OK)
            return status;
    }
    zw_entry_state *entry = &handle->current_entry;
    resetEntryState(entry, plan.method, params->raw != 0);
    entry->zip64 = wantsZip64(params);
    entry->aes_entry = plan.aes;
    entry->aes_field = plan.field;
    const bool encrypted = params->password != nullptr || plan.aes;
    entry->dos_datetime = entryDateTime(info);
    entry->gp_flags =
        flagsFor(plan.method, params->level, entry->raw_mode, encrypted, !plan.aes, entry->zip64);
    if (params->utf8)
        entry->gp_flags |= ZIP_FLAG_UTF8;
    // A stream cannot patch the header: what is not known now comes behind the data.
    if (handle->streamed && params->known_sizes == 0)
        entry->gp_flags |= ZIP_FLAG_DESCRIPTOR;
    if (currentPosition(handle, &entry->local_header_pos) != ZA_OK)
        return ZA_ERRNO;
    entry->local_header_size = ZIP_LOCAL_HEADER_SIZE + texts.nameLength + texts.localLength +
                               (entry->zip64 ? ZIP64_LOCAL_EXTRA_SIZE : 0);
    entry->central_record_size =
        ZIP_CENTRAL_HEADER_SIZE + texts.nameLength + texts.globalLength + texts.commentLength;
    uint32_t encryptionSize = 0;
    if (params->password != nullptr)
        encryptionSize = plan.aes ? aes_salt_size(static_cast<int>(plan.field.strength)) +
                                        AES_VERIFIER_SIZE + AES_CODE_SIZE
                                  : static_cast<uint32_t>(CIPHER_HEADER_SIZE);
    if (!entryFits(handle, encryptionSize))
        return ZA_PARAM_ERROR;
    if (params->known_sizes)
        expectKnownValues(entry, params, encryptionSize);

    entry->central_record =
        buildCentralRecord(handle, entry, texts.name, texts.nameLength, info, texts.globalExtra,
                           texts.globalLength, texts.comment, texts.commentLength);
    if (entry->central_record == nullptr)
        return ZA_INTERNAL_ERROR;

    int status = writeLocalHeader(handle, entry, texts.name, texts.nameLength, texts.localExtra,
                                  texts.localLength);
    if (status == ZA_OK && !entry->raw_mode)
        status = startEncoder(entry, params);
    if (status == ZA_OK && params->password != nullptr)
        status = plan.aes ? writeAesHeader(handle, entry, params)
                          : writeEncryptionHeader(handle, entry, params->password);

    if (status == ZA_OK) {
        handle->entry_open = true;
    } else {
        // Whatever of the entry reached the device is taken back.
        abandonEntry(entry);
        takeBackEntry(handle);
    }
    return status;
}

} // namespace

int zw_open_entry_with(zw_handle *handle, const char *name, const zw_entry_info *info,
                       const void *local_extra, uint32_t local_extra_length,
                       const void *global_extra, uint32_t global_extra_length, const char *comment,
                       const zw_entry_params *params) {
    if (handle == nullptr || params == nullptr)
        return ZA_PARAM_ERROR;
    EntryPlan plan;
    if (planEntry(params, local_extra, local_extra_length, global_extra, global_extra_length,
                  &plan) != ZA_OK)
        return ZA_PARAM_ERROR;
    const char *entryName = name != nullptr ? name : "-";
    const size_t nameLength = strlen(entryName);
    const size_t commentLength = comment != nullptr ? strlen(comment) : 0;
    if (!extraIsValid(local_extra, local_extra_length) ||
        !extraIsValid(global_extra, global_extra_length))
        return ZA_PARAM_ERROR;
    EntryTexts texts = {entryName,    static_cast<uint32_t>(nameLength),
                        comment,      static_cast<uint32_t>(commentLength),
                        local_extra,  local_extra_length,
                        global_extra, global_extra_length};
    unsigned char *localAes = nullptr;
    unsigned char *globalAes = nullptr;
    int status = ZA_OK;
    if (plan.aes) {
        localAes =
            extraWithAesField(local_extra, local_extra_length, plan.field, &texts.localLength);
        globalAes =
            extraWithAesField(global_extra, global_extra_length, plan.field, &texts.globalLength);
        if (localAes == nullptr || globalAes == nullptr)
            status = ZA_INTERNAL_ERROR;
        texts.localExtra = localAes;
        texts.globalExtra = globalAes;
    }
    // Refused before anything is written: lengths that do not fit their
    // 16-bit fields would make an archive no reader can walk.
    if (status == ZA_OK &&
        (!fitsField(nameLength) || !fitsField(commentLength) ||
         !fitsField(texts.localLength + (wantsZip64(params) ? ZIP64_LOCAL_EXTRA_SIZE : 0)) ||
         !fitsField(texts.globalLength) || !roomForAnotherEntry(handle)))
        status = ZA_PARAM_ERROR;
    if (status == ZA_OK)
        status = handle->device_status;
    if (status == ZA_OK)
        status = startEntry(handle, texts, info, params, plan);
    free(localAes);
    free(globalAes);
    return status;
}

int zw_write_entry(zw_handle *handle, const void *buffer, uint32_t length) {
    if (handle == nullptr || !handle->entry_open)
        return ZA_PARAM_ERROR;
    if (buffer == nullptr && length > 0)
        return ZA_PARAM_ERROR;
    if (handle->device_status != ZA_OK)
        return handle->device_status;
    zw_entry_state *entry = &handle->current_entry;
    // One refused write refuses the entry: bytes left out of its middle
    // would make a sound-looking entry with the wrong contents.
    if (entry->refused || !inputFitsLimits(handle, length)) {
        entry->refused = true;
        return ZA_PARAM_ERROR;
    }
    if (length == 0)
        return ZA_OK;

    entry->data_crc =
        zcrc_update(entry->data_crc, static_cast<const unsigned char *>(buffer), length);
    entry->next_in = static_cast<const unsigned char *>(buffer);
    entry->avail_in = length;
    int status = ZA_OK;
    while (status == ZA_OK && entry->avail_in > 0) {
        status = flushWhenFull(handle);
        if (status != ZA_OK)
            break;
        if (entry->raw_mode)
            copyRawBytes(entry);
        else
            status = encodeStep(entry, 0);
    }
    return status;
}

namespace {

// Ends the compression of an entry: an encoder whose stream reached its end
// is kept for the next entry. One that failed is ended.
void settleEncoder(zw_entry_state *entry, int status) {
    if (!entry->codec_ready)
        return;
    entry->codec_ready = false;
    if (status != ZA_OK) {
        zc_end(entry->codec);
        entry->codec = nullptr;
    }
}

// Compresses what is left and writes the buffer; the entry's data is then
// complete on the device, or the status says why not.
int finishEntryData(zw_handle *handle) {
    zw_entry_state *entry = &handle->current_entry;
    entry->next_in = nullptr;
    entry->avail_in = 0;
    int status = entry->refused ? ZA_PARAM_ERROR : ZA_OK;
    if (status == ZA_OK && entry->codec_ready)
        status = finishEncoding(handle);
    if (status == ZA_OK && entry->buffered > 0)
        status = flushOutputBuffer(handle);
    if (status == ZA_OK && entry->aes != nullptr)
        status = writeAesCode(handle);
    // The descriptor is the entry's last write; an entry it cannot follow
    // never reaches the directory.
    if (status == ZA_OK && !entryFits(handle, 0))
        status = ZA_PARAM_ERROR;
    return status;
}

int recordFinishedEntry(zw_handle *handle, const FinalValues &values) {
    zw_entry_state *entry = &handle->current_entry;
    int status =
        appendWholeRecord(&handle->dir_blocks, entry->central_record, entry->central_record_size);
    if (status == ZA_OK) {
        handle->directory_size += entry->central_record_size;
        ++handle->entry_count;
        status = handle->streamed ? writeDescriptor(handle, values)
                                  : patchLocalHeaderAndWriteDescriptor(handle, values);
    }
    return status;
}

} // namespace

namespace {

// An entry whose encoder cut it into blocks that stand alone lists them in its
// central header; without room for the list it simply reads as one stream.
void addEncoderIndex(zw_handle *handle) {
    const uint32_t room = zw_central_extra_room(handle);
    unsigned char *field = room > 0 ? static_cast<unsigned char *>(malloc(room)) : nullptr;
    if (field == nullptr)
        return;
    const uint64_t *lengths = nullptr;
    const uint64_t count = zc_encoder_block_lengths(handle->current_entry.codec, &lengths);
    const uint32_t length = count > 0 ? zbi_store_index(field, room, lengths, count) : 0;
    if (length > 0)
        zw_append_central_extra(handle, field, length);
    free(field);
}

} // namespace

// A finish that fails without a device failure takes the entry back whole:
// what follows, the next entry or the directory, is written where its local
// header began.
int zw_close_entry_raw(zw_handle *handle, uint32_t uncompressed_size, uint32_t crc) {
    return zw_close_entry_raw64(handle, uncompressed_size, crc);
}

int zw_close_entry_raw64(zw_handle *handle, uint64_t uncompressed_size, uint32_t crc) {
    if (handle == nullptr || !handle->entry_open)
        return ZA_PARAM_ERROR;
    zw_entry_state *entry = &handle->current_entry;
    int status = handle->device_status;
    if (status == ZA_OK)
        status = finishEntryData(handle);
    // Only an entry whose local header was laid out for ZIP64 may be this large.
    if (status == ZA_OK && entry->raw_mode && !entry->zip64 &&
        uncompressed_size > kLargestEntrySize)
        status = ZA_PARAM_ERROR;
    const bool isText = entry->codec_ready && zc_encoder_saw_text(entry->codec);
    // An encrypted entry's blocks cannot be read apart, and their lengths
    // would tell about its contents: it gets no index, AES or traditional.
    if (status == ZA_OK && entry->codec_ready && !entry->encrypting && !entry->aes_entry)
        addEncoderIndex(handle);
    settleEncoder(entry, status);
    entry->buffered = 0;

    const FinalValues values = finalValuesOf(entry, uncompressed_size, crc);
    if (status == ZA_OK)
        status = matchesKnownValues(entry, values, entry->raw_mode ? crc : entry->data_crc);
    if (status == ZA_OK)
        status = refusedOnStream(handle, entry, values);
    patchCentralRecord(entry, values, isText);
    if (status == ZA_OK)
        status = widenCentralRecord(handle, entry, values);
    if (status == ZA_OK)
        status = recordFinishedEntry(handle, values);
    else
        takeBackEntry(handle);
    free(entry->central_record);
    entry->central_record = nullptr;
    endAesCipher(entry);
    handle->entry_open = false;
    if (handle->device_status != ZA_OK)
        return handle->device_status;
    return status;
}

int zw_close_entry(zw_handle *handle) {
    return zw_close_entry_raw(handle, 0, 0);
}

namespace {

bool holdsWholeFields(const void *bytes, uint32_t length) {
    zip_extra_cursor cursor;
    zip_extra_begin(&cursor, bytes, length);
    zip_extra_item item;
    while (zip_extra_next(&cursor, &item)) {
    }
    return !cursor.failed && cursor.offset == length;
}

} // namespace

uint32_t zw_central_extra_room(const zw_handle *handle) {
    if (handle == nullptr || !handle->entry_open)
        return 0;
    const uint32_t used =
        zbytes_load_le16(handle->current_entry.central_record + ZIP_CENTRAL_EXTRA_LENGTH) +
        kCentralZip64Room;
    return used < ZIP_MAX_FIELD_LENGTH ? ZIP_MAX_FIELD_LENGTH - used : 0;
}

int zw_append_central_extra(zw_handle *handle, const void *bytes, uint32_t length) {
    if (handle == nullptr || !handle->entry_open || length > zw_central_extra_room(handle) ||
        !extraIsValid(bytes, length) || !holdsWholeFields(bytes, length))
        return ZA_PARAM_ERROR;
    if (length == 0)
        return ZA_OK;
    zw_entry_state *entry = &handle->current_entry;
    if (!entryFits(handle, length))
        return ZA_PARAM_ERROR;
    unsigned char *old = entry->central_record;
    const uint32_t nameLength = zbytes_load_le16(old + ZIP_CENTRAL_NAME_LENGTH);
    const uint32_t extraLength = zbytes_load_le16(old + ZIP_CENTRAL_EXTRA_LENGTH);
    unsigned char *record =
        static_cast<unsigned char *>(malloc(entry->central_record_size + length));
    if (record == nullptr)
        return ZA_INTERNAL_ERROR;
    // The new fields go after the others, before the comment.
    const uint32_t front = ZIP_CENTRAL_HEADER_SIZE + nameLength + extraLength;
    memcpy(record, old, front);
    memcpy(record + front, bytes, length);
    memcpy(record + front + length, old + front, entry->central_record_size - front);
    zbytes_store_le(record + ZIP_CENTRAL_EXTRA_LENGTH, extraLength + length, 2);
    free(old);
    entry->central_record = record;
    entry->central_record_size += length;
    return ZA_OK;
}

int zw_abandon_entry(zw_handle *handle) {
    if (handle == nullptr || !handle->entry_open)
        return ZA_PARAM_ERROR;
    zw_entry_state *entry = &handle->current_entry;
    abandonEntry(entry);
    entry->buffered = 0;
    takeBackEntry(handle);
    handle->entry_open = false;
    return handle->device_status;
}
