/*
 * Parses and builds ZIP extra-field blocks in the caller's memory, allocating nothing. The lookups
 * share one bounded walk over the records, and the items, texts and length tables they return are
 * views into the caller's bytes, valid only as long as the block is. The Unicode and time lookups
 * read on through a field reader, which remembers a shortage so that one check covers several
 * reads. The store functions check no capacity, so dest must have room for the whole field.
 */
#include "zip_extra.h"

#include <cstring>

#include <zlib.h>

#include "zip_bytes.h"
#include "zip_status.h"

void zip_extra_begin(zip_extra_cursor *cursor, const void *bytes, uint32_t length) {
    cursor->bytes = static_cast<const unsigned char *>(bytes);
    // A null block counts as empty whatever length says, so the walk ends at once without being
    // marked failed.
    cursor->length = bytes != nullptr ? length : 0;
    cursor->offset = 0;
    cursor->failed = 0;
}

int zip_extra_next(zip_extra_cursor *cursor, zip_extra_item *item) {
    // The offset only advances by sizes already checked against the rest, so it never passes
    // length and this cannot wrap.
    const uint32_t left = cursor->length - cursor->offset;
    if (cursor->failed || left == 0)
        return 0;
    if (left < ZIP_EXTRA_HEADER_SIZE) {
        cursor->failed = 1;
        return 0;
    }
    const unsigned char *record = cursor->bytes + cursor->offset;
    const uint32_t size = zbytes_load_le16(record + 2);
    // Compared with the rest behind the header, so no sum can overflow: with 10 bytes left a size
    // of 6 fits and 7 fails. On failure the offset stays at the damaged record's header, which
    // zip_extra_copy_without relies on.
    if (size > left - ZIP_EXTRA_HEADER_SIZE) {
        cursor->failed = 1;
        return 0;
    }
    item->id = zbytes_load_le16(record);
    item->size = size;
    item->data = record + ZIP_EXTRA_HEADER_SIZE;
    cursor->offset += ZIP_EXTRA_HEADER_SIZE + size;
    return 1;
}

int zip_extra_find(const void *bytes, uint32_t length, uint32_t id, zip_extra_item *item) {
    zip_extra_cursor cursor;
    zip_extra_begin(&cursor, bytes, length);
    // Each step overwrites item, so after a result of 0 it may hold a record of another id and
    // must not be used.
    while (zip_extra_next(&cursor, item)) {
        if (item->id == id)
            return 1;
    }
    return 0;
}

void zip_extra_field_begin(zip_field_reader *reader, const zip_extra_item *item) {
    reader->data = item->data;
    reader->size = item->size;
    reader->offset = 0;
    reader->failed = 0;
}

namespace {

// The value of the next n bytes, or 0 with the reader failed when fewer are left.
uint64_t takeLittleEndian(zip_field_reader *reader, uint32_t n) {
    // A failed read does not move the offset, and failed stays set, so later reads give 0 too,
    // even shorter ones that would still fit.
    if (reader->failed || reader->size - reader->offset < n) {
        reader->failed = 1;
        return 0;
    }
    uint64_t value = 0;
    // Runs from the last byte down to the first, as the highest byte comes last: 34 12 gives 0x12,
    // then 0x1234.
    for (uint32_t i = n; i-- > 0;)
        value = (value << 8) | reader->data[reader->offset + i];
    reader->offset += n;
    return value;
}

} // namespace

uint32_t zip_extra_field_u8(zip_field_reader *reader) {
    return uint32_t(takeLittleEndian(reader, 1));
}

uint32_t zip_extra_field_u16(zip_field_reader *reader) {
    return uint32_t(takeLittleEndian(reader, 2));
}

uint32_t zip_extra_field_u32(zip_field_reader *reader) {
    return uint32_t(takeLittleEndian(reader, 4));
}

uint64_t zip_extra_field_u64(zip_field_reader *reader) {
    return takeLittleEndian(reader, 8);
}

uint32_t zip_extra_field_left(const zip_field_reader *reader) {
    return reader->failed ? 0 : reader->size - reader->offset;
}

void zip_extra_store_header(unsigned char *dest, uint32_t id, uint32_t size) {
    // Both values get two bytes, so size may be at most 65535.
    zbytes_store_le(dest, id, 2);
    zbytes_store_le(dest + 2, size, 2);
}

int zip_extra_find_aes(const unsigned char *extra, uint32_t length, zip_aes_field *field) {
    zip_extra_item item;
    if (!zip_extra_find(extra, length, ZIP_EXTRA_AES_ID, &item))
        return ZA_END_OF_LIST;
    // The reads below use fixed offsets without a bounds check of their own, so the size must be
    // settled first.
    if (item.size != ZIP_AES_DATA_SIZE)
        return ZA_BAD_ARCHIVE;
    const unsigned char *bytes = item.data;
    field->version = zbytes_load_le16(bytes + ZIP_AES_VENDOR_VERSION);
    field->strength = bytes[ZIP_AES_STRENGTH];
    field->method = zbytes_load_le16(bytes + ZIP_AES_METHOD);
    // The field is filled before this check, so its values count only when the result is ZA_OK.
    const bool known =
        (field->version == ZIP_AES_VERSION_AE1 || field->version == ZIP_AES_VERSION_AE2) &&
        zbytes_load_le16(bytes + ZIP_AES_VENDOR_ID) == ZIP_AES_VENDOR && field->strength >= 1 &&
        field->strength <= 3 && field->method != ZIP_METHOD_AES;
    return known ? ZA_OK : ZA_BAD_ARCHIVE;
}

void zip_extra_store_aes(unsigned char *dest, const zip_aes_field *field) {
    zip_extra_store_header(dest, ZIP_EXTRA_AES_ID, ZIP_AES_DATA_SIZE);
    unsigned char *data = dest + ZIP_EXTRA_HEADER_SIZE;
    zbytes_store_le(data + ZIP_AES_VENDOR_VERSION, field->version, 2);
    zbytes_store_le(data + ZIP_AES_VENDOR_ID, ZIP_AES_VENDOR, 2);
    data[ZIP_AES_STRENGTH] = static_cast<unsigned char>(field->strength);
    zbytes_store_le(data + ZIP_AES_METHOD, field->method, 2);
}

// The result is never longer than the input, so length bytes at dest are enough. The two buffers
// must not overlap, since memcpy does the copying.
uint32_t zip_extra_copy_without(const unsigned char *extra, uint32_t length, uint32_t id,
                                unsigned char *dest) {
    zip_extra_cursor cursor;
    zip_extra_item item;
    uint32_t copied = 0;
    zip_extra_begin(&cursor, extra, length);
    while (zip_extra_next(&cursor, &item)) {
        if (item.id == id)
            continue;
        const uint32_t whole = ZIP_EXTRA_HEADER_SIZE + item.size;
        // The item's data starts behind its header; stepping back by the header size copies the
        // record whole.
        memcpy(dest + copied, item.data - ZIP_EXTRA_HEADER_SIZE, whole);
        copied += whole;
    }
    // A tail that is not a whole field stays as the caller gave it.
    if (cursor.offset < cursor.length) {
        // The walk failed here, and the offset marks the first byte it could not parse. A field of
        // the given id in this tail is therefore kept.
        memcpy(dest + copied, extra + cursor.offset, cursor.length - cursor.offset);
        copied += cursor.length - cursor.offset;
    }
    return copied;
}

int zip_extra_find_unicode(const unsigned char *extra, uint32_t length, uint32_t id,
                           const void *stored, uint32_t stored_length, zip_unicode_field *field) {
    zip_extra_item item;
    if (!zip_extra_find(extra, length, id, &item))
        return ZA_END_OF_LIST;
    zip_field_reader reader;
    zip_extra_field_begin(&reader, &item);
    const uint32_t version = zip_extra_field_u8(&reader);
    const uint32_t crc = zip_extra_field_u32(&reader);
    // One check covers both reads: data shorter than the 5 bytes of version and CRC fails here.
    if (reader.failed || version != ZIP_UNICODE_VERSION)
        return ZA_END_OF_LIST;
    const uLong actual =
        crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef *>(stored), uInt(stored_length));
    if (uint32_t(actual) != crc)
        return ZA_END_OF_LIST;
    // The text is what follows the version and CRC: 12 bytes of data leave 7 of text. It has no
    // terminator and may be empty.
    field->text = item.data + reader.offset;
    field->length = zip_extra_field_left(&reader);
    return ZA_OK;
}

uint32_t zip_extra_store_unicode(unsigned char *dest, uint32_t id, const void *stored,
                                 uint32_t stored_length, const void *text, uint32_t text_length) {
    const uint32_t size = ZIP_UNICODE_HEAD_SIZE + text_length;
    zip_extra_store_header(dest, id, size);
    unsigned char *data = dest + ZIP_EXTRA_HEADER_SIZE;
    data[0] = ZIP_UNICODE_VERSION;
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef *>(stored), uInt(stored_length));
    zbytes_store_le(data + 1, uint32_t(crc), 4);
    // Lets text be null when its length is 0, which memcpy does not allow.
    if (text_length > 0)
        memcpy(data + ZIP_UNICODE_HEAD_SIZE, text, text_length);
    return ZIP_EXTRA_HEADER_SIZE + size;
}

int zip_extra_find_time(const unsigned char *extra, uint32_t length, zip_time_field *field) {
    // Cleared before the search, so absent times read as 0 with their has flag unset, whatever the
    // result.
    memset(field, 0, sizeof *field);
    zip_extra_item item;
    if (!zip_extra_find(extra, length, ZIP_EXTRA_TIME_ID, &item))
        return ZA_END_OF_LIST;
    zip_field_reader reader;
    zip_extra_field_begin(&reader, &item);
    field->flags = zip_extra_field_u8(&reader);
    int *has[3] = {&field->has_modified, &field->has_accessed, &field->has_created};
    int64_t *times[3] = {&field->modified, &field->accessed, &field->created};
    // The times follow in flag order; the first one cut off ends them.
    for (int i = 0; i < 3 && zip_extra_field_left(&reader) >= 4; ++i) {
        // An unflagged time takes no bytes: flags 5 with 9 bytes of data gives modified from bytes
        // 1 to 4 and created from 5 to 8. Going through int32_t keeps the sign, so 0xFFFFFFFF
        // becomes -1, one second before the epoch.
        if (field->flags & (1u << i)) {
            *times[i] = int64_t(int32_t(zip_extra_field_u32(&reader)));
            *has[i] = 1;
        }
    }
    const int any = field->has_modified || field->has_accessed || field->has_created;
    return !reader.failed && any ? ZA_OK : ZA_END_OF_LIST;
}

uint32_t zip_extra_store_time(unsigned char *dest, const zip_time_field *field, int central) {
    uint32_t flags = 0;
    if (field->has_modified)
        flags |= ZIP_TIME_MODIFIED;
    if (field->has_accessed)
        flags |= ZIP_TIME_ACCESSED;
    if (field->has_created)
        flags |= ZIP_TIME_CREATED;
    unsigned char *data = dest + ZIP_EXTRA_HEADER_SIZE;
    uint32_t size = 1;
    // The flags name all times present in the central form too, although it leaves out the later
    // values.
    data[0] = static_cast<unsigned char>(flags);
    const int64_t times[3] = {field->modified, field->accessed, field->created};
    for (int i = 0; i < 3; ++i) {
        // With all three times the local form has 1 + 12 bytes of data, the central one 1 + 4.
        if (!(flags & (1u << i)) || (central && i > 0))
            continue;
        // Only 32 bits are stored, so a time must fit a signed 32-bit value to be read back
        // unchanged.
        zbytes_store_le(data + size, uint32_t(int32_t(times[i])), 4);
        size += 4;
    }
    // Stored last, because the size is known only after the loop.
    zip_extra_store_header(dest, ZIP_EXTRA_TIME_ID, size);
    return ZIP_EXTRA_HEADER_SIZE + size;
}

int zip_extra_find_block_index(const unsigned char *extra, uint32_t length,
                               zip_block_index_field *field) {
    memset(field, 0, sizeof *field);
    zip_extra_item item;
    if (!zip_extra_find(extra, length, ZIP_EXTRA_BLOCK_INDEX_ID, &item) ||
        item.size < ZIP_BLOCK_INDEX_HEAD_SIZE)
        return ZA_END_OF_LIST;
    const uint32_t lengthsSize = item.size - ZIP_BLOCK_INDEX_HEAD_SIZE;
    // The lengths must fill the rest exactly: 12 bytes make 3 lengths, 13 are refused. No lengths
    // at all is accepted, with a count of 0.
    if (item.data[0] != ZIP_BLOCK_INDEX_VERSION || lengthsSize % ZIP_BLOCK_INDEX_LENGTH_SIZE != 0)
        return ZA_END_OF_LIST;
    field->segment_shift = item.data[1];
    field->count = lengthsSize / ZIP_BLOCK_INDEX_LENGTH_SIZE;
    // Still little-endian bytes at whatever alignment the block has, so they are to be loaded
    // bytewise, not through a uint32_t pointer.
    field->lengths = item.data + ZIP_BLOCK_INDEX_HEAD_SIZE;
    return ZA_OK;
}

uint32_t zip_extra_store_block_index(unsigned char *dest, uint32_t segment_shift,
                                     const uint32_t *lengths, uint32_t count) {
    // The size has to fit the header's 16 bits, which limits how many segments one field can
    // describe.
    const uint32_t size = ZIP_BLOCK_INDEX_HEAD_SIZE + ZIP_BLOCK_INDEX_LENGTH_SIZE * count;
    zip_extra_store_header(dest, ZIP_EXTRA_BLOCK_INDEX_ID, size);
    unsigned char *data = dest + ZIP_EXTRA_HEADER_SIZE;
    data[0] = ZIP_BLOCK_INDEX_VERSION;
    data[1] = static_cast<unsigned char>(segment_shift);
    for (uint32_t i = 0; i < count; ++i)
        zbytes_store_le(data + ZIP_BLOCK_INDEX_HEAD_SIZE + ZIP_BLOCK_INDEX_LENGTH_SIZE * i,
                        lengths[i], 4);
    return ZIP_EXTRA_HEADER_SIZE + size;
}
