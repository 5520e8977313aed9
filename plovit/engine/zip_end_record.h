#ifndef PLOVIT_ENGINE_ZIP_END_RECORD_H
#define PLOVIT_ENGINE_ZIP_END_RECORD_H

#include <cstdint>

#include "filefunc.h"

// The end of a ZIP archive: the search for the end record in the window at the
// device's end, its checks, and its completion from a ZIP64 end record. The
// library's only scanner for the end record; the layouts are zip_records.h's
// and zip64_records.h's.

struct zio_device;

// The fields of an end record, with the device position it was found at.
struct zip_end_record {
    uint32_t position; // 0xFFFFFFFF where position64 does not fit 32 bits
    uint64_t position64;
    uint32_t disk_number;
    uint32_t directory_disk;
    uint32_t entries_on_disk;
    uint32_t entries_total;
    uint32_t directory_size;
    uint32_t directory_offset;
    uint32_t comment_size;
    // The directory as it really is: for each classic field at its marker the
    // value of the ZIP64 end record (zip64 set), else the classic values.
    // directory_end is the device position where the directory ends: the
    // ZIP64 end record, or this record.
    int zip64;
    uint64_t directory_end;
    uint64_t entry_count;
    uint64_t directory_size64;
    uint64_t directory_offset64;
};

// Searches the window at the device's end backwards for the end record's
// signature with a whole record behind it. ZA_OK with the position of the
// last one (0 is a valid hit), or ZA_ERRNO.
int zend_find(const zlib_filefunc_def_s *funcs, void *stream, uint32_t *position);
// The same search on the engine's device, for devices of any size.
int zend_find(zio_device *io, uint64_t *position);

// Finds and reads the end record: the last signature in the window with a
// whole record behind it that describes a single-disk archive whose directory
// ends no later than the record and begins with a central header (or is
// empty), and whose comment ends the device. A candidate that fails is passed
// over for the next one further back, since comments and the record's own
// fields may spell the signature. Failing all that, the last candidate with
// a directory to show (data may follow the archive) or else the last
// consistent one is taken.
// ZA_OK, ZA_ERRNO (none found, or a failed seek or read) or ZA_BAD_ARCHIVE
// (only inconsistent records).
// The 32-bit form reaches the device through the adapter onto zio_device,
// which the engine itself reads through.
int zend_read(const zlib_filefunc_def_s *funcs, void *stream, zip_end_record *record);
int zend_read(zio_device *io, zip_end_record *record);

// Completes a classic end record found at record->position with the ZIP64
// end record its locator points to, when a locator stands in front of it.
// locator holds the 20 bytes in front of the record, or null when there are
// fewer. The ZIP64 record is looked for where the locator says, counted from
// where the locator stands (data in front of the archive shifts both alike),
// then at the offset as a device position. ZA_OK (completed, or no locator:
// the record keeps its classic values), ZA_ERRNO for a failed read.
int zend_complete_zip64(zio_device *io, const unsigned char *locator, zip_end_record *record);

#endif
