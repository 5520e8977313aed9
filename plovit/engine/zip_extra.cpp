#include "zip_extra.h"

#include <cstring>

#include "zip_status.h"

void zip_extra_begin(zip_extra_cursor *cursor, const void *bytes, uint32_t length) {
    cursor->bytes = static_cast<const unsigned char *>(bytes);
    cursor->length = bytes != nullptr ? length : 0;
    cursor->offset = 0;
    cursor->failed = 0;
}

int zip_extra_next(zip_extra_cursor *cursor, zip_extra_item *item) {
    const uint32_t left = cursor->length - cursor->offset;
    if (cursor->failed || left == 0)
        return 0;
    if (left < ZIP_EXTRA_HEADER_SIZE) {
        cursor->failed = 1;
        return 0;
    }
    const unsigned char *record = cursor->bytes + cursor->offset;
    const uint32_t size = load_le16(record + 2);
    if (size > left - ZIP_EXTRA_HEADER_SIZE) {
        cursor->failed = 1;
        return 0;
    }
    item->id = load_le16(record);
    item->size = size;
    item->data = record + ZIP_EXTRA_HEADER_SIZE;
    cursor->offset += ZIP_EXTRA_HEADER_SIZE + size;
    return 1;
}

int zip_extra_find(const void *bytes, uint32_t length, uint32_t id, zip_extra_item *item) {
    zip_extra_cursor cursor;
    zip_extra_begin(&cursor, bytes, length);
    while (zip_extra_next(&cursor, item)) {
        if (item->id == id)
            return 1;
    }
    return 0;
}

void zip_field_begin(zip_field_reader *reader, const zip_extra_item *item) {
    reader->data = item->data;
    reader->size = item->size;
    reader->offset = 0;
    reader->failed = 0;
}

namespace {

// The value of the next n bytes, or 0 with the reader failed when fewer are left.
uint64_t takeLittleEndian(zip_field_reader *reader, uint32_t n) {
    if (reader->failed || reader->size - reader->offset < n) {
        reader->failed = 1;
        return 0;
    }
    uint64_t value = 0;
    for (uint32_t i = n; i-- > 0;)
        value = (value << 8) | reader->data[reader->offset + i];
    reader->offset += n;
    return value;
}

} // namespace

uint32_t zip_field_u8(zip_field_reader *reader) {
    return uint32_t(takeLittleEndian(reader, 1));
}

uint32_t zip_field_u16(zip_field_reader *reader) {
    return uint32_t(takeLittleEndian(reader, 2));
}

uint32_t zip_field_u32(zip_field_reader *reader) {
    return uint32_t(takeLittleEndian(reader, 4));
}

uint64_t zip_field_u64(zip_field_reader *reader) {
    return takeLittleEndian(reader, 8);
}

uint32_t zip_field_left(const zip_field_reader *reader) {
    return reader->failed ? 0 : reader->size - reader->offset;
}

void zip_extra_store_header(unsigned char *dest, uint32_t id, uint32_t size) {
    store_le(dest, id, 2);
    store_le(dest + 2, size, 2);
}

int find_aes_field(const unsigned char *extra, uint32_t length, zip_aes_field *field) {
    zip_extra_item item;
    if (!zip_extra_find(extra, length, ZIP_EXTRA_AES_ID, &item))
        return ZA_END_OF_LIST;
    if (item.size != ZIP_AES_DATA_SIZE)
        return ZA_BAD_ARCHIVE;
    const unsigned char *bytes = item.data;
    field->version = load_le16(bytes + ZIP_AES_VENDOR_VERSION);
    field->strength = bytes[ZIP_AES_STRENGTH];
    field->method = load_le16(bytes + ZIP_AES_METHOD);
    const bool known =
        (field->version == ZIP_AES_VERSION_AE1 || field->version == ZIP_AES_VERSION_AE2) &&
        load_le16(bytes + ZIP_AES_VENDOR_ID) == ZIP_AES_VENDOR && field->strength >= 1 &&
        field->strength <= 3 &&
        (field->method == ZIP_METHOD_STORED || field->method == ZIP_METHOD_DEFLATED);
    return known ? ZA_OK : ZA_BAD_ARCHIVE;
}

void store_aes_field(unsigned char *dest, const zip_aes_field *field) {
    zip_extra_store_header(dest, ZIP_EXTRA_AES_ID, ZIP_AES_DATA_SIZE);
    unsigned char *data = dest + ZIP_EXTRA_HEADER_SIZE;
    store_le(data + ZIP_AES_VENDOR_VERSION, field->version, 2);
    store_le(data + ZIP_AES_VENDOR_ID, ZIP_AES_VENDOR, 2);
    data[ZIP_AES_STRENGTH] = static_cast<unsigned char>(field->strength);
    store_le(data + ZIP_AES_METHOD, field->method, 2);
}

uint32_t copy_extra_without(const unsigned char *extra, uint32_t length, uint32_t id,
                            unsigned char *dest) {
    zip_extra_cursor cursor;
    zip_extra_item item;
    uint32_t copied = 0;
    zip_extra_begin(&cursor, extra, length);
    while (zip_extra_next(&cursor, &item)) {
        if (item.id == id)
            continue;
        const uint32_t whole = ZIP_EXTRA_HEADER_SIZE + item.size;
        memcpy(dest + copied, item.data - ZIP_EXTRA_HEADER_SIZE, whole);
        copied += whole;
    }
    // A tail that is not a whole field stays as the caller gave it.
    if (cursor.offset < cursor.length) {
        memcpy(dest + copied, extra + cursor.offset, cursor.length - cursor.offset);
        copied += cursor.length - cursor.offset;
    }
    return copied;
}
