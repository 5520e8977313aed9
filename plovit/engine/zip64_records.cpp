/*
 * Translates between ZIP64 structures in memory and plain 64-bit values. When reading, a central
 * header's 32-bit values are first tested for markers, then the extra field is looked up, and the
 * wide values replace the narrow ones only if the whole field could be read. When writing, the
 * store functions fill buffers that the caller has already made large enough; they do no
 * allocation and no I/O of their own.
 */
#include "zip64_records.h"

#include "zip_bytes.h"
#include "zip_extra.h"
#include "zip_status.h"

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
    zip_extra_field_begin(&reader, &item);
    // The field holds only the values whose header field is at its marker, packed without gaps, so
    // the reader may advance only for those. With just the offset at 0xFFFFFFFF, the first eight
    // bytes are the offset; reading a size there first would consume it.
    const uint64_t wide_uncompressed =
        uncompressed == ZIP64_MARKER32 ? zip_extra_field_u64(&reader) : values->uncompressed_size;
    const uint64_t wide_compressed =
        compressed == ZIP64_MARKER32 ? zip_extra_field_u64(&reader) : values->compressed_size;
    const uint64_t wide_offset =
        local_offset == ZIP64_MARKER32 ? zip_extra_field_u64(&reader) : values->local_offset;
    const uint32_t wide_disk =
        disk_start == ZIP64_MARKER16 ? zip_extra_field_u32(&reader) : values->disk_start;
    // One check after all the reads covers each of them. Nothing has been stored in values yet, so
    // a field that is too short leaves the caller's values as they were.
    if (reader.failed)
        return ZA_BAD_ARCHIVE;
    values->uncompressed_size = wide_uncompressed;
    values->compressed_size = wide_compressed;
    values->local_offset = wide_offset;
    values->disk_start = wide_disk;
    return ZA_OK;
}

int zip64_widen_central(const unsigned char *fixed, const unsigned char *extra, zr_entry_info *info,
                        uint64_t *local_offset) {
    const uint32_t offset32 = zbytes_load_le32(fixed + ZIP_CENTRAL_LOCAL_OFFSET);
    if (!zip64_values_needed(info->uncompressed_size, info->compressed_size, offset32,
                             info->disk_start))
        return ZA_OK;
    // Seeded with the header's own values, so those not at their marker come back unchanged and
    // the copies below need no conditions.
    zip64_entry_values values = {info->uncompressed_size, info->compressed_size, offset32,
                                 info->disk_start};
    const int status = zip64_read_extra(extra, info->extra_size, info->uncompressed_size,
                                        info->compressed_size, offset32, info->disk_start, &values);
    if (status != ZA_OK)
        return status;
    info->uncompressed_size64 = values.uncompressed_size;
    info->compressed_size64 = values.compressed_size;
    info->disk_start = values.disk_start;
    *local_offset = values.local_offset;
    return ZA_OK;
}

// The values go in first and the header last, because its length is known only then. Both sizes
// without an offset give 16 data bytes and a return of ZIP_EXTRA_HEADER_SIZE + 16, which is
// ZIP64_LOCAL_EXTRA_SIZE. With no flag set, a header of length 0 is still stored.
uint32_t zip64_store_extra(unsigned char *dest, const zip64_entry_values *values, int uncompressed,
                           int compressed, int local_offset) {
    uint32_t size = 0;
    unsigned char *data = dest + ZIP_EXTRA_HEADER_SIZE;
    if (uncompressed) {
        zbytes_store_le64(data + size, values->uncompressed_size);
        size += 8;
    }
    if (compressed) {
        zbytes_store_le64(data + size, values->compressed_size);
        size += 8;
    }
    if (local_offset) {
        zbytes_store_le64(data + size, values->local_offset);
        size += 8;
    }
    zip_extra_store_header(dest, ZIP64_EXTRA_ID, size);
    return ZIP_EXTRA_HEADER_SIZE + size;
}

void zip64_store_end_record(unsigned char *dest, uint64_t entries, uint64_t directory_size,
                            uint64_t directory_offset) {
    zbytes_store_le(dest + ZIP64_END_SIG, ZIP64_END_SIGNATURE, 4);
    // The signature (4 bytes) and this field (8 bytes) are not counted: 56 - 12 = 44.
    zbytes_store_le64(dest + ZIP64_END_RECORD_LENGTH,
                      ZIP64_END_RECORD_SIZE - ZIP64_END_LENGTH_COUNTED_FROM);
    zbytes_store_le(dest + ZIP64_END_VERSION_MADE_BY, ZIP64_VERSION_NEEDED, 2);
    zbytes_store_le(dest + ZIP64_END_VERSION_NEEDED, ZIP64_VERSION_NEEDED, 2);
    // Both disk numbers are 0 and both entry counts are equal, which describes an archive on a
    // single disk; the locator's disk count of 1 must agree with this.
    zbytes_store_le(dest + ZIP64_END_DISK_NUMBER, 0, 4);
    zbytes_store_le(dest + ZIP64_END_DIRECTORY_DISK, 0, 4);
    zbytes_store_le64(dest + ZIP64_END_ENTRIES_ON_DISK, entries);
    zbytes_store_le64(dest + ZIP64_END_ENTRIES_TOTAL, entries);
    zbytes_store_le64(dest + ZIP64_END_DIRECTORY_SIZE, directory_size);
    zbytes_store_le64(dest + ZIP64_END_DIRECTORY_OFFSET, directory_offset);
}

void zip64_store_locator(unsigned char *dest, uint64_t zip64_offset) {
    zbytes_store_le(dest + ZIP64_LOCATOR_SIG, ZIP64_LOCATOR_SIGNATURE, 4);
    zbytes_store_le(dest + ZIP64_LOCATOR_END_DISK, 0, 4);
    zbytes_store_le64(dest + ZIP64_LOCATOR_END_OFFSET, zip64_offset);
    zbytes_store_le(dest + ZIP64_LOCATOR_DISK_COUNT, 1, 4);
}
