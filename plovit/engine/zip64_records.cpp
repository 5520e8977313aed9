#include "zip64_records.h"

#include "zip_extra.h"
#include "zip_io.h"
#include "zip_status.h"

void store_le64(unsigned char *dest, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        dest[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

uint64_t load_le64(const unsigned char *src) {
    return static_cast<uint64_t>(load_le32(src)) |
           (static_cast<uint64_t>(load_le32(src + 4)) << 32);
}

int zip64_values_needed(uint32_t uncompressed, uint32_t compressed, uint32_t local_offset,
                        uint32_t disk_start) {
    return uncompressed == ZIP64_MARKER32 || compressed == ZIP64_MARKER32 ||
           local_offset == ZIP64_MARKER32 || disk_start == ZIP64_MARKER16;
}

int zip64_read_extra(const unsigned char *extra, uint32_t length, uint32_t uncompressed,
                     uint32_t compressed, uint32_t local_offset, uint32_t disk_start,
                     zip64_entry_values *values) {
    zip_extra_item item;
    if (!zip_extra_find(extra, length, ZIP64_EXTRA_ID, &item))
        return ZA_OK;
    zip_field_reader reader;
    zip_field_begin(&reader, &item);
    const uint64_t wide_uncompressed =
        uncompressed == ZIP64_MARKER32 ? zip_field_u64(&reader) : values->uncompressed_size;
    const uint64_t wide_compressed =
        compressed == ZIP64_MARKER32 ? zip_field_u64(&reader) : values->compressed_size;
    const uint64_t wide_offset =
        local_offset == ZIP64_MARKER32 ? zip_field_u64(&reader) : values->local_offset;
    const uint32_t wide_disk =
        disk_start == ZIP64_MARKER16 ? zip_field_u32(&reader) : values->disk_start;
    if (reader.failed)
        return ZA_BAD_ARCHIVE;
    values->uncompressed_size = wide_uncompressed;
    values->compressed_size = wide_compressed;
    values->local_offset = wide_offset;
    values->disk_start = wide_disk;
    return ZA_OK;
}

uint32_t zip64_store_extra(unsigned char *dest, const zip64_entry_values *values, int uncompressed,
                           int compressed, int local_offset) {
    uint32_t size = 0;
    unsigned char *data = dest + ZIP_EXTRA_HEADER_SIZE;
    if (uncompressed) {
        store_le64(data + size, values->uncompressed_size);
        size += 8;
    }
    if (compressed) {
        store_le64(data + size, values->compressed_size);
        size += 8;
    }
    if (local_offset) {
        store_le64(data + size, values->local_offset);
        size += 8;
    }
    zip_extra_store_header(dest, ZIP64_EXTRA_ID, size);
    return ZIP_EXTRA_HEADER_SIZE + size;
}

namespace {

// Reads the plain ZIP64 end record at a device position: 1 when one is there,
// 0 when not, ZA_ERRNO for a failed read.
int readEndRecordAt(zio_device *io, uint64_t position, unsigned char *bytes) {
    if (position > io->largest_position - ZIP64_END_RECORD_SIZE)
        return 0;
    if (zio_read_at(io, position, bytes, ZIP64_END_RECORD_SIZE) != ZA_OK)
        return 0;
    if (load_le32(bytes + ZIP64_END_SIG) != ZIP64_END_SIGNATURE)
        return 0;
    return load_le64(bytes + ZIP64_END_RECORD_LENGTH) >=
                   ZIP64_END_RECORD_SIZE - ZIP64_END_LENGTH_COUNTED_FROM
               ? 1
               : 0;
}

// Takes the ZIP64 value of every classic field at its marker.
void applyEndRecord(const unsigned char *bytes, uint64_t position, zip_end_record *record) {
    record->zip64 = 1;
    record->directory_end = position;
    if (record->disk_number == ZIP64_MARKER16)
        record->disk_number = load_le32(bytes + ZIP64_END_DISK_NUMBER);
    if (record->directory_disk == ZIP64_MARKER16)
        record->directory_disk = load_le32(bytes + ZIP64_END_DIRECTORY_DISK);
    const uint64_t on_disk = load_le64(bytes + ZIP64_END_ENTRIES_ON_DISK);
    const uint64_t total = load_le64(bytes + ZIP64_END_ENTRIES_TOTAL);
    if (record->entries_total == ZIP64_MARKER16 || record->entries_on_disk == ZIP64_MARKER16) {
        // Entries on another disk: refused as a multi-disk archive is.
        if (on_disk != total)
            record->directory_disk = ZIP64_MARKER32;
        record->entry_count = total;
    }
    if (record->directory_size == ZIP64_MARKER32)
        record->directory_size64 = load_le64(bytes + ZIP64_END_DIRECTORY_SIZE);
    if (record->directory_offset == ZIP64_MARKER32)
        record->directory_offset64 = load_le64(bytes + ZIP64_END_DIRECTORY_OFFSET);
}

} // namespace

int zip64_complete_end_record(zio_device *io, const unsigned char *locator,
                              zip_end_record *record) {
    if (locator == nullptr || load_le32(locator + ZIP64_LOCATOR_SIG) != ZIP64_LOCATOR_SIGNATURE)
        return ZA_OK;
    if (load_le32(locator + ZIP64_LOCATOR_END_DISK) != 0 ||
        load_le32(locator + ZIP64_LOCATOR_DISK_COUNT) > 1)
        return ZA_OK;
    const uint64_t locator_at = record->position64 - ZIP64_LOCATOR_SIZE;
    const uint64_t stated = load_le64(locator + ZIP64_LOCATOR_END_OFFSET);
    unsigned char bytes[ZIP64_END_RECORD_SIZE];
    // A plain record stands right in front of its locator; data in front of
    // the archive moves both, so that is tried first, then the stated offset.
    uint64_t position =
        locator_at >= ZIP64_END_RECORD_SIZE ? locator_at - ZIP64_END_RECORD_SIZE : 0;
    int found = locator_at >= ZIP64_END_RECORD_SIZE ? readEndRecordAt(io, position, bytes) : 0;
    if (found == 1 && load_le64(bytes + ZIP64_END_RECORD_LENGTH) !=
                          ZIP64_END_RECORD_SIZE - ZIP64_END_LENGTH_COUNTED_FROM)
        found = 0;
    if (found == 0 && stated < locator_at) {
        position = stated;
        found = readEndRecordAt(io, position, bytes);
    }
    if (found != 1)
        return ZA_OK;
    applyEndRecord(bytes, position, record);
    return ZA_OK;
}

void zip64_store_end_record(unsigned char *dest, uint64_t entries, uint64_t directory_size,
                            uint64_t directory_offset) {
    store_le(dest + ZIP64_END_SIG, ZIP64_END_SIGNATURE, 4);
    store_le64(dest + ZIP64_END_RECORD_LENGTH,
               ZIP64_END_RECORD_SIZE - ZIP64_END_LENGTH_COUNTED_FROM);
    store_le(dest + ZIP64_END_VERSION_MADE_BY, ZIP64_VERSION_NEEDED, 2);
    store_le(dest + ZIP64_END_VERSION_NEEDED, ZIP64_VERSION_NEEDED, 2);
    store_le(dest + ZIP64_END_DISK_NUMBER, 0, 4);
    store_le(dest + ZIP64_END_DIRECTORY_DISK, 0, 4);
    store_le64(dest + ZIP64_END_ENTRIES_ON_DISK, entries);
    store_le64(dest + ZIP64_END_ENTRIES_TOTAL, entries);
    store_le64(dest + ZIP64_END_DIRECTORY_SIZE, directory_size);
    store_le64(dest + ZIP64_END_DIRECTORY_OFFSET, directory_offset);
}

void zip64_store_locator(unsigned char *dest, uint64_t zip64_offset) {
    store_le(dest + ZIP64_LOCATOR_SIG, ZIP64_LOCATOR_SIGNATURE, 4);
    store_le(dest + ZIP64_LOCATOR_END_DISK, 0, 4);
    store_le64(dest + ZIP64_LOCATOR_END_OFFSET, zip64_offset);
    store_le(dest + ZIP64_LOCATOR_DISK_COUNT, 1, 4);
}
