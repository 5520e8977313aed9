#ifndef PLOVIT_ENGINE_ZIP_ATTRIBUTES_H
#define PLOVIT_ENGINE_ZIP_ATTRIBUTES_H

#include <cstdint>

// Unix modes in a central header's external attributes: the mode lives in the
// high half, the low half keeps the MS-DOS attribute bits. The one encoder and
// decoder of that mapping; writer, classes and facade all go through it.

// File type and permission bits of a Unix mode.
const uint32_t ZATTR_TYPE_MASK = 0170000;
const uint32_t ZATTR_REGULAR = 0100000;
const uint32_t ZATTR_DIRECTORY = 0040000;
const uint32_t ZATTR_LINK = 0120000;
const uint32_t ZATTR_PERMISSIONS = 0777;
// The host in the high byte of "version made by" whose attributes carry a mode.
const uint32_t ZATTR_HOST_UNIX = 3;
// 7-Zip marks a mode in the high half this way, whatever host it names.
const uint32_t ZATTR_UNIX_EXTENSION = 0x8000;
// MS-DOS's directory bit in the low half.
const uint32_t ZATTR_DOS_DIRECTORY = 0x10;
// What an entry given no mode is recorded with under a Unix host, since
// unzip would otherwise restore it with no permissions at all.
const uint32_t ZATTR_DEFAULT_FILE_MODE = 0100644;
const uint32_t ZATTR_DEFAULT_DIRECTORY_MODE = 0040755;

// External attributes for a Unix mode: the mode's low 16 bits in the high
// half, plus the MS-DOS directory bit when the mode is a directory's.
uint32_t zattr_from_unix_mode(uint32_t mode);
// The attributes recorded for an entry under a Unix host: ones without a mode
// (high half 0) get ZATTR_DEFAULT_FILE_MODE, or ZATTR_DEFAULT_DIRECTORY_MODE
// and the directory bit for a name ending in "/"; the MS-DOS bits given are
// kept. Attributes with a mode are returned as given.
uint32_t zattr_with_default_mode(const char *name, uint32_t name_length, uint32_t attributes);
// 1 when the attributes carry a Unix mode: a Unix host in the high byte of
// version_made_by, or 7-Zip's extension flag in the low half; else 0.
int zattr_has_unix_mode(uint32_t version_made_by, uint32_t external_attributes);
// The Unix mode the attributes carry (their high half), or 0 when they carry none.
uint32_t zattr_unix_mode(uint32_t version_made_by, uint32_t external_attributes);

#endif
