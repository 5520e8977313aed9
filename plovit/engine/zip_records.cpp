#include "zip_records.h"

#include <cstdlib>

#include "zip_status.h"

namespace {

// The end record search reads backwards in blocks that overlap by the size of a
// signature, so a signature straddling two blocks is still seen.
const uint32_t kSearchBlock = 1024;
const uint32_t kSignatureSize = 4;

bool isEndSignatureAt(const unsigned char *bytes) {
    return load_le32(bytes) == ZIP_END_SIGNATURE;
}

// Scans one block backwards; returns the offset of the last signature in it, or -1.
long lastSignatureIn(const unsigned char *block, uint32_t size) {
    if (size < kSignatureSize)
        return -1;
    for (long i = static_cast<long>(size - kSignatureSize); i >= 0; --i) {
        if (isEndSignatureAt(block + i))
            return i;
    }
    return -1;
}

int deviceSize(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *size) {
    if (funcs->seek_fn(funcs->user_data, stream, 0, ZF_SEEK_FROM_END) != 0)
        return ZA_ERRNO;
    const int32_t position = funcs->tell_fn(funcs->user_data, stream);
    // -1 is how a table says it cannot tell; searching from "4 GiB" would
    // make a writable device fill the gap up to there.
    if (position == -1)
        return ZA_ERRNO;
    *size = static_cast<uint32_t>(position);
    return ZA_OK;
}

void decodeEndRecord(const unsigned char *bytes, zip_end_record *record) {
    record->disk_number = load_le16(bytes + ZIP_END_DISK_NUMBER);
    record->directory_disk = load_le16(bytes + ZIP_END_DIRECTORY_DISK);
    record->entries_on_disk = load_le16(bytes + ZIP_END_ENTRIES_ON_DISK);
    record->entries_total = load_le16(bytes + ZIP_END_ENTRIES_TOTAL);
    record->directory_size = load_le32(bytes + ZIP_END_DIRECTORY_SIZE);
    record->directory_offset = load_le32(bytes + ZIP_END_DIRECTORY_OFFSET);
    record->comment_size = load_le16(bytes + ZIP_END_COMMENT_LENGTH);
}

bool isSingleDiskRecord(const zip_end_record *record) {
    if (record->disk_number != 0 || record->directory_disk != 0)
        return false;
    if (record->entries_on_disk != record->entries_total)
        return false;
    // The directory must end no later than the record; computed wide so that
    // hostile values cannot wrap around.
    const uint64_t directoryEnd =
        static_cast<uint64_t>(record->directory_offset) + record->directory_size;
    return directoryEnd <= record->position;
}

} // namespace

int read_exact(const zlib_filefunc_def_s *funcs, void *stream, void *buffer, uint32_t size) {
    if (size == 0)
        return ZA_OK;
    return funcs->read_fn(funcs->user_data, stream, buffer, size) == size ? ZA_OK : ZA_ERRNO;
}

int read_u8(const zlib_filefunc_def_s *funcs, void *stream, int *value) {
    unsigned char byte = 0;
    const int status = read_exact(funcs, stream, &byte, 1);
    *value = status == ZA_OK ? byte : 0;
    return status;
}

int read_le16(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value) {
    unsigned char bytes[2];
    const int status = read_exact(funcs, stream, bytes, sizeof bytes);
    *value = status == ZA_OK ? load_le16(bytes) : 0;
    return status;
}

int read_le32(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *value) {
    unsigned char bytes[4];
    const int status = read_exact(funcs, stream, bytes, sizeof bytes);
    *value = status == ZA_OK ? load_le32(bytes) : 0;
    return status;
}

void store_le(unsigned char *dest, uint32_t value, int n) {
    uint32_t rest = value;
    for (int i = 0; i < n; ++i) {
        dest[i] = static_cast<unsigned char>(rest & 0xFF);
        rest >>= 8;
    }
    // A value too large for its field is stored as all ones.
    if (rest != 0) {
        for (int i = 0; i < n; ++i)
            dest[i] = 0xFF;
    }
}

int write_le(const zlib_filefunc_def_s *funcs, void *stream, uint32_t value, int n) {
    unsigned char bytes[4];
    if (n < 0 || n > 4)
        return ZA_PARAM_ERROR;
    store_le(bytes, value, n);
    const uint32_t count = static_cast<uint32_t>(n);
    return funcs->write_fn(funcs->user_data, stream, bytes, count) == count ? ZA_OK : ZA_ERRNO;
}

uint32_t load_le16(const unsigned char *src) {
    return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8);
}

uint32_t load_le32(const unsigned char *src) {
    return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
           (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

void dos_date_unpack(uint32_t dos_datetime, zr_date *date) {
    date->second = (dos_datetime & 0x1F) * 2;
    date->minute = (dos_datetime >> 5) & 0x3F;
    date->hour = (dos_datetime >> 11) & 0x1F;
    date->day = (dos_datetime >> 16) & 0x1F;
    date->month = ((dos_datetime >> 21) & 0x0F) - 1;
    date->year = (dos_datetime >> 25) + 1980;
}

uint32_t dos_date_pack(const zr_date *date) {
    uint32_t year = date->year;
    if (year >= 1980)
        year -= 1980;
    else if (year > 80)
        year -= 80; // a year counted from 1900
    const uint32_t datePart = date->day + 32 * (date->month + 1) + 512 * year;
    const uint32_t timePart = date->second / 2 + 32 * date->minute + 2048 * date->hour;
    return (datePart << 16) | timePart;
}

int find_end_record(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *position) {
    uint32_t size = 0;
    if (deviceSize(funcs, stream, &size) != ZA_OK)
        return ZA_ERRNO;
    const uint32_t maxBack = size < ZIP_END_SEARCH_WINDOW ? size : ZIP_END_SEARCH_WINDOW;
    unsigned char *block = static_cast<unsigned char *>(malloc(kSearchBlock + kSignatureSize));
    if (block == nullptr)
        return ZA_ERRNO;

    int status = ZA_ERRNO;
    uint32_t back = kSignatureSize;
    while (back < maxBack) {
        back = back + kSearchBlock > maxBack ? maxBack : back + kSearchBlock;
        const uint32_t readPos = size - back;
        const uint32_t readSize = size - readPos < kSearchBlock + kSignatureSize
                                      ? size - readPos
                                      : kSearchBlock + kSignatureSize;
        if (funcs->seek_fn(funcs->user_data, stream, readPos, ZF_SEEK_FROM_START) != 0)
            break;
        if (read_exact(funcs, stream, block, readSize) != ZA_OK)
            break;
        const long hit = lastSignatureIn(block, readSize);
        if (hit >= 0) {
            *position = readPos + static_cast<uint32_t>(hit);
            status = ZA_OK;
            break;
        }
    }
    free(block);
    return status;
}

int read_end_record(const zlib_filefunc_def_s *funcs, void *stream, zip_end_record *record) {
    uint32_t position = 0;
    if (find_end_record(funcs, stream, &position) != ZA_OK)
        return ZA_ERRNO;
    if (funcs->seek_fn(funcs->user_data, stream, position, ZF_SEEK_FROM_START) != 0)
        return ZA_ERRNO;
    unsigned char bytes[ZIP_END_RECORD_SIZE];
    if (read_exact(funcs, stream, bytes, sizeof bytes) != ZA_OK)
        return ZA_ERRNO;
    record->position = position;
    decodeEndRecord(bytes, record);
    return isSingleDiskRecord(record) ? ZA_OK : ZA_BAD_ARCHIVE;
}
