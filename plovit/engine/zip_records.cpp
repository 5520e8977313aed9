/*
 * Translates between the packed fields of ZIP records and the structs the engine works with. The
 * central-header decoder fills a zr_entry_info from little-endian bytes and breaks down its date
 * through the unpacker on the way. Nothing here validates: callers check the signature and have
 * the whole fixed header in memory first.
 */
#include "zip_records.h"

void zrec_dos_date_unpack(uint32_t dos_datetime, zr_date *date) {
    date->second = (dos_datetime & 0x1F) * 2;
    date->minute = (dos_datetime >> 5) & 0x3F;
    date->hour = (dos_datetime >> 11) & 0x1F;
    date->day = (dos_datetime >> 16) & 0x1F;
    // The stored month counts from 1. A stored 0 wraps to 0xFFFFFFFF here, and the packer's month
    // + 1 wraps it back to 0, so an all-zero date survives the round trip.
    date->month = ((dos_datetime >> 21) & 0x0F) - 1;
    date->year = (dos_datetime >> 25) + 1980;
}

uint32_t zrec_dos_date_pack(const zr_date *date) {
    uint32_t year = date->year;
    if (year >= 1980)
        year -= 1980;
    else if (year > 80)
        year -= 80; // a year counted from 1900
    // Fields are added without masking, so one past its range carries into its neighbour. 15 March
    // 2024 (month 2, year now 44) gives 15 + 96 + 22528 = 22639, or 0x586F.
    const uint32_t datePart = date->day + 32 * (date->month + 1) + 512 * year;
    // Seconds are kept in units of two, so an odd second is rounded down.
    const uint32_t timePart = date->second / 2 + 32 * date->minute + 2048 * date->hour;
    return (datePart << 16) | timePart;
}

void zrec_decode_central_header(const unsigned char *bytes, zr_entry_info *info,
                                uint64_t *local_offset) {
    info->version_made_by = zbytes_load_le16(bytes + ZIP_CENTRAL_VERSION_MADE_BY);
    info->version_needed = zbytes_load_le16(bytes + ZIP_CENTRAL_VERSION_NEEDED);
    info->flags = zbytes_load_le16(bytes + ZIP_CENTRAL_FLAGS);
    info->method = zbytes_load_le16(bytes + ZIP_CENTRAL_METHOD);
    info->dos_datetime = zbytes_load_le32(bytes + ZIP_CENTRAL_DATETIME);
    info->crc = zbytes_load_le32(bytes + ZIP_CENTRAL_CRC);
    info->compressed_size = zbytes_load_le32(bytes + ZIP_CENTRAL_COMPRESSED);
    info->uncompressed_size = zbytes_load_le32(bytes + ZIP_CENTRAL_UNCOMPRESSED);
    info->name_size = zbytes_load_le16(bytes + ZIP_CENTRAL_NAME_LENGTH);
    info->extra_size = zbytes_load_le16(bytes + ZIP_CENTRAL_EXTRA_LENGTH);
    info->comment_size = zbytes_load_le16(bytes + ZIP_CENTRAL_COMMENT_LENGTH);
    info->disk_start = zbytes_load_le16(bytes + ZIP_CENTRAL_DISK_START);
    info->internal_attributes = zbytes_load_le16(bytes + ZIP_CENTRAL_INTERNAL_ATTR);
    info->external_attributes = zbytes_load_le32(bytes + ZIP_CENTRAL_EXTERNAL_ATTR);
    zrec_dos_date_unpack(info->dos_datetime, &info->date);
    info->compressed_size64 = info->compressed_size;
    info->uncompressed_size64 = info->uncompressed_size;
    *local_offset = zbytes_load_le32(bytes + ZIP_CENTRAL_LOCAL_OFFSET);
}

namespace {

// Deflate level classes, indexed by general-purpose flag bits 1-2.
const int kLevelForFlags[4] = {6, 9, 2, 1};

} // namespace

// Other methods give the bits their own meaning (LZMA: its end marker);
// reported the same way, they go over whole to a raw copy, whose writer sets
// them back from this level.
int zrec_level_for_flags(uint32_t flags) {
    // The mask and shift leave 0 to 3, so any flags value stays inside the table; flags 0x0004
    // pick index 2, level 2.
    return kLevelForFlags[(flags & ZIP_FLAG_LEVEL_MASK) >> 1];
}
