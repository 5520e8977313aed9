#include "zip_end_record.h"

#include <cstdlib>
#include <cstring>

#include "zip64_records.h"
#include "zip_bytes.h"
#include "zip_io.h"
#include "zip_records.h"
#include "zip_status.h"

namespace {

// Reads the plain ZIP64 end record at a device position: 1 when one is there,
// 0 when not, ZA_ERRNO for a failed read.
int readEndRecordAt(zio_device *io, uint64_t position, unsigned char *bytes) {
    if (position > io->largest_position - ZIP64_END_RECORD_SIZE)
        return 0;
    if (zio_read_at(io, position, bytes, ZIP64_END_RECORD_SIZE) != ZA_OK)
        return 0;
    if (zbytes_load_le32(bytes + ZIP64_END_SIG) != ZIP64_END_SIGNATURE)
        return 0;
    return zbytes_load_le64(bytes + ZIP64_END_RECORD_LENGTH) >=
                   ZIP64_END_RECORD_SIZE - ZIP64_END_LENGTH_COUNTED_FROM
               ? 1
               : 0;
}

// Takes the ZIP64 value of every classic field at its marker.
void applyEndRecord(const unsigned char *bytes, uint64_t position, zip_end_record *record) {
    record->zip64 = 1;
    record->directory_end = position;
    if (record->disk_number == ZIP64_MARKER16)
        record->disk_number = zbytes_load_le32(bytes + ZIP64_END_DISK_NUMBER);
    if (record->directory_disk == ZIP64_MARKER16)
        record->directory_disk = zbytes_load_le32(bytes + ZIP64_END_DIRECTORY_DISK);
    const uint64_t on_disk = zbytes_load_le64(bytes + ZIP64_END_ENTRIES_ON_DISK);
    const uint64_t total = zbytes_load_le64(bytes + ZIP64_END_ENTRIES_TOTAL);
    if (record->entries_total == ZIP64_MARKER16 || record->entries_on_disk == ZIP64_MARKER16) {
        // Entries on another disk: refused as a multi-disk archive is.
        if (on_disk != total)
            record->directory_disk = ZIP64_MARKER32;
        record->entry_count = total;
    }
    if (record->directory_size == ZIP64_MARKER32)
        record->directory_size64 = zbytes_load_le64(bytes + ZIP64_END_DIRECTORY_SIZE);
    if (record->directory_offset == ZIP64_MARKER32)
        record->directory_offset64 = zbytes_load_le64(bytes + ZIP64_END_DIRECTORY_OFFSET);
}

} // namespace

int zend_complete_zip64(zio_device *io, const unsigned char *locator, zip_end_record *record) {
    if (locator == nullptr ||
        zbytes_load_le32(locator + ZIP64_LOCATOR_SIG) != ZIP64_LOCATOR_SIGNATURE)
        return ZA_OK;
    if (zbytes_load_le32(locator + ZIP64_LOCATOR_END_DISK) != 0 ||
        zbytes_load_le32(locator + ZIP64_LOCATOR_DISK_COUNT) > 1)
        return ZA_OK;
    const uint64_t locator_at = record->position64 - ZIP64_LOCATOR_SIZE;
    const uint64_t stated = zbytes_load_le64(locator + ZIP64_LOCATOR_END_OFFSET);
    unsigned char bytes[ZIP64_END_RECORD_SIZE];
    // A plain record stands right in front of its locator; data in front of
    // the archive moves both, so that is tried first, then the stated offset.
    uint64_t position =
        locator_at >= ZIP64_END_RECORD_SIZE ? locator_at - ZIP64_END_RECORD_SIZE : 0;
    int found = locator_at >= ZIP64_END_RECORD_SIZE ? readEndRecordAt(io, position, bytes) : 0;
    if (found == 1 && zbytes_load_le64(bytes + ZIP64_END_RECORD_LENGTH) !=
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
        if (zbytes_load_le32(search->window + (at - search->windowStart)) == ZIP_END_SIGNATURE) {
            *position = at;
            return ZA_OK;
        }
    }
    return ZA_END_OF_LIST;
}

void decodeEndRecord(const unsigned char *bytes, zip_end_record *record) {
    record->disk_number = zbytes_load_le16(bytes + ZIP_END_DISK_NUMBER);
    record->directory_disk = zbytes_load_le16(bytes + ZIP_END_DIRECTORY_DISK);
    record->entries_on_disk = zbytes_load_le16(bytes + ZIP_END_ENTRIES_ON_DISK);
    record->entries_total = zbytes_load_le16(bytes + ZIP_END_ENTRIES_TOTAL);
    record->directory_size = zbytes_load_le32(bytes + ZIP_END_DIRECTORY_SIZE);
    record->directory_offset = zbytes_load_le32(bytes + ZIP_END_DIRECTORY_OFFSET);
    record->comment_size = zbytes_load_le16(bytes + ZIP_END_COMMENT_LENGTH);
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
    return zend_complete_zip64(search->io, bytes, record);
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
    return zbytes_load_le32(bytes) == ZIP_CENTRAL_SIGNATURE ? ZA_OK : ZA_BAD_ARCHIVE;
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

int zend_find(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *position) {
    zio_device io;
    zio_use_table32(&io, funcs);
    zio_attach(&io, stream);
    uint64_t found = 0;
    const int status = zend_find(&io, &found);
    if (status == ZA_OK)
        *position = static_cast<uint32_t>(found);
    return status;
}

int zend_find(zio_device *io, uint64_t *position) {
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

int zend_read(zio_device *io, zip_end_record *record) {
    EndSearch search;
    int status = startSearch(io, &search);
    if (status == ZA_OK)
        status = searchEndRecord(&search, record);
    free(search.window);
    return status;
}

int zend_read(const zlib_filefunc_def_s *funcs, void *stream, zip_end_record *record) {
    zio_device io;
    zio_use_table32(&io, funcs);
    zio_attach(&io, stream);
    return zend_read(&io, record);
}
