#include "zip_records.h"

#include <cstdlib>
#include <cstring>

#include "zip64_records.h"
#include "zip_io.h"
#include "zip_status.h"

namespace {

// The end-record search loads the window from the back: a first small block,
// which holds the record of an archive with a short comment and often its
// whole directory, then larger ones.
const uint32_t kFirstSearchBlock = 4096;
const uint32_t kSearchBlock = 16384;
const uint32_t kSignatureSize = 4;

// The bytes at the device's end in which the end record is searched, loaded
// backwards as far as the search has come.
struct EndSearch {
    zio_device *io;
    uint64_t size;         // the device's size
    uint64_t windowStart;  // device position of window[0]
    uint64_t loadedFrom;   // the window holds the bytes from here to size
    uint64_t scanBelow;    // the next candidate starts below this position
    unsigned char *window; // size - windowStart bytes
};

int startSearch(zio_device *io, EndSearch *search) {
    search->io = io;
    search->window = nullptr;
    if (zio_size(io, &search->size) != ZA_OK)
        return ZA_ERRNO;
    const uint64_t size = search->size;
    search->windowStart = size > ZIP_END_SEARCH_WINDOW ? size - ZIP_END_SEARCH_WINDOW : 0;
    search->loadedFrom = size;
    // A signature needs a whole record behind it to be one.
    search->scanBelow = size >= ZIP_END_RECORD_SIZE ? size - ZIP_END_RECORD_SIZE + 1 : 0;
    if (search->scanBelow <= search->windowStart)
        return ZA_OK;
    search->window = static_cast<unsigned char *>(malloc(size - search->windowStart));
    return search->window != nullptr ? ZA_OK : ZA_ERRNO;
}

// Loads the next block in front of what the window holds.
int loadMore(EndSearch *search) {
    const uint64_t loaded = search->size - search->loadedFrom;
    const uint32_t block = loaded == 0 ? kFirstSearchBlock : kSearchBlock;
    const uint64_t room = search->loadedFrom - search->windowStart;
    const uint32_t count = room < block ? static_cast<uint32_t>(room) : block;
    const uint64_t from = search->loadedFrom - count;
    if (zio_read_at(search->io, from, search->window + (from - search->windowStart), count) !=
        ZA_OK)
        return ZA_ERRNO;
    search->loadedFrom = from;
    return ZA_OK;
}

// The next signature further back: ZA_OK with its position, ZA_END_OF_LIST
// when the window holds no more, or ZA_ERRNO.
int nextCandidate(EndSearch *search, uint64_t *position) {
    while (search->scanBelow > search->windowStart) {
        const uint64_t at = search->scanBelow - 1;
        if (at < search->loadedFrom && loadMore(search) != ZA_OK)
            return ZA_ERRNO;
        search->scanBelow = at;
        if (load_le32(search->window + (at - search->windowStart)) == ZIP_END_SIGNATURE) {
            *position = at;
            return ZA_OK;
        }
    }
    return ZA_END_OF_LIST;
}

void decodeEndRecord(const unsigned char *bytes, zip_end_record *record) {
    record->disk_number = load_le16(bytes + ZIP_END_DISK_NUMBER);
    record->directory_disk = load_le16(bytes + ZIP_END_DIRECTORY_DISK);
    record->entries_on_disk = load_le16(bytes + ZIP_END_ENTRIES_ON_DISK);
    record->entries_total = load_le16(bytes + ZIP_END_ENTRIES_TOTAL);
    record->directory_size = load_le32(bytes + ZIP_END_DIRECTORY_SIZE);
    record->directory_offset = load_le32(bytes + ZIP_END_DIRECTORY_OFFSET);
    record->comment_size = load_le16(bytes + ZIP_END_COMMENT_LENGTH);
    record->zip64 = 0;
    record->directory_end = record->position64;
    record->entry_count = record->entries_total;
    record->directory_size64 = record->directory_size;
    record->directory_offset64 = record->directory_offset;
}

// The locator, when there is one, stands right in front of the record; the
// window usually holds it already.
int completeWithZip64(EndSearch *search, zip_end_record *record) {
    if (record->position64 < ZIP64_LOCATOR_SIZE)
        return ZA_OK;
    const uint64_t at = record->position64 - ZIP64_LOCATOR_SIZE;
    unsigned char bytes[ZIP64_LOCATOR_SIZE];
    if (at >= search->loadedFrom)
        memcpy(bytes, search->window + (at - search->windowStart), sizeof bytes);
    else if (zio_read_at(search->io, at, bytes, sizeof bytes) != ZA_OK)
        return ZA_ERRNO;
    return zip64_complete_end_record(search->io, bytes, record);
}

bool isSingleDiskRecord(const zip_end_record *record) {
    if (record->disk_number != 0 || record->directory_disk != 0)
        return false;
    if (record->entries_on_disk != record->entries_total)
        return false;
    // The directory must end no later than the record, which bounds hostile
    // ZIP64 values by the device; compared so that they cannot wrap around.
    return record->directory_offset64 <= record->directory_end &&
           record->directory_size64 <= record->directory_end - record->directory_offset64;
}

// The directory ends where the record begins; a record that describes a real
// one finds a central header where it starts. ZA_OK, ZA_BAD_ARCHIVE, ZA_ERRNO.
int checkDirectoryStart(EndSearch *search, const zip_end_record *record) {
    if (record->directory_size64 == 0)
        return record->entry_count == 0 ? ZA_OK : ZA_BAD_ARCHIVE;
    if (record->directory_size64 < kSignatureSize)
        return ZA_BAD_ARCHIVE;
    const uint64_t start = record->directory_end - record->directory_size64;
    unsigned char bytes[kSignatureSize];
    if (start >= search->loadedFrom)
        memcpy(bytes, search->window + (start - search->windowStart), sizeof bytes);
    else if (zio_read_at(search->io, start, bytes, sizeof bytes) != ZA_OK)
        return ZA_ERRNO;
    return load_le32(bytes) == ZIP_CENTRAL_SIGNATURE ? ZA_OK : ZA_BAD_ARCHIVE;
}

bool commentEndsTheDevice(const EndSearch *search, const zip_end_record *record) {
    return record->position64 + ZIP_END_RECORD_SIZE + record->comment_size == search->size;
}

// Walks the candidates from the back. The first one that shows its directory
// and whose comment ends the device wins at once; failing that, the first one
// that shows its directory (trailing data is allowed), then the first
// consistent one, so that an archive whose directory is damaged still opens.
int searchEndRecord(EndSearch *search, zip_end_record *record) {
    int status = ZA_ERRNO;
    zip_end_record shown;
    zip_end_record consistent;
    bool haveShown = false;
    bool haveConsistent = false;
    for (;;) {
        uint64_t position = 0;
        const int found = nextCandidate(search, &position);
        if (found == ZA_ERRNO)
            return ZA_ERRNO;
        if (found != ZA_OK)
            break;
        zip_end_record candidate;
        candidate.position64 = position;
        candidate.position =
            position < ZIP64_MARKER32 ? static_cast<uint32_t>(position) : ZIP64_MARKER32;
        decodeEndRecord(search->window + (position - search->windowStart), &candidate);
        if (completeWithZip64(search, &candidate) != ZA_OK)
            return ZA_ERRNO;
        if (!isSingleDiskRecord(&candidate)) {
            status = ZA_BAD_ARCHIVE;
            continue;
        }
        const int directory = checkDirectoryStart(search, &candidate);
        if (directory == ZA_ERRNO)
            return ZA_ERRNO;
        if (directory == ZA_OK && commentEndsTheDevice(search, &candidate)) {
            *record = candidate;
            return ZA_OK;
        }
        if (directory == ZA_OK && !haveShown) {
            shown = candidate;
            haveShown = true;
        }
        if (!haveConsistent) {
            consistent = candidate;
            haveConsistent = true;
        }
    }
    if (!haveShown && !haveConsistent)
        return status;
    *record = haveShown ? shown : consistent;
    return ZA_OK;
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

int device_size(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *size) {
    zio_device io;
    zio_use_table32(&io, funcs);
    zio_attach(&io, stream);
    uint64_t wide = 0;
    const int status = zio_size(&io, &wide);
    if (status == ZA_OK)
        *size = static_cast<uint32_t>(wide);
    return status;
}

int find_end_record(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *position) {
    zio_device io;
    zio_use_table32(&io, funcs);
    zio_attach(&io, stream);
    uint64_t found = 0;
    const int status = find_end_record(&io, &found);
    if (status == ZA_OK)
        *position = static_cast<uint32_t>(found);
    return status;
}

int find_end_record(zio_device *io, uint64_t *position) {
    EndSearch search;
    uint64_t found = 0;
    int status = startSearch(io, &search);
    if (status == ZA_OK)
        status = nextCandidate(&search, &found);
    free(search.window);
    if (status == ZA_OK)
        *position = found;
    return status == ZA_OK ? ZA_OK : ZA_ERRNO;
}

int read_end_record(zio_device *io, zip_end_record *record) {
    EndSearch search;
    int status = startSearch(io, &search);
    if (status == ZA_OK)
        status = searchEndRecord(&search, record);
    free(search.window);
    return status;
}

int read_end_record(const zlib_filefunc_def_s *funcs, void *stream, zip_end_record *record) {
    zio_device io;
    zio_use_table32(&io, funcs);
    zio_attach(&io, stream);
    return read_end_record(&io, record);
}
