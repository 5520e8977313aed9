#ifndef PLOVIT_ENGINE_ZIP_READER_H
#define PLOVIT_ENGINE_ZIP_READER_H

#include <cstdint>

#include "filefunc.h"
#include "zip_codec.h"
#include "zip_records.h"
#include "zip_status.h"

// Longest name zr_locate_entry handles, with its terminator.
enum { ZR_MAX_NAME = 256 };
// Entry bytes are loaded from the device in blocks of this size.
enum { ZR_BUFFER_SIZE = 16384 };

struct zr_global_info {
    // The central headers the directory holds, walked to its end as the end
    // record sizes it, whatever the record counts.
    uint32_t entry_count;
    uint32_t comment_size;
    // The count the end record (or the ZIP64 end record) declares, and 1
    // when the walk that reached the directory's end saw another number (a
    // classic 0xFFFF also stands for any number from there up).
    uint64_t declared_count;
    int count_differs;
};

struct zr_entry_pos {
    uint64_t header_offset;
    uint32_t entry_number;
};

struct zr_handle;

// Directory. A 32-bit table (null: the 32-bit QIODevice bridge) reaches
// devices of up to 4 GiB - 1 bytes; zr_open64 takes the 64-bit table (null:
// the 64-bit bridge) and devices of any size.
zr_handle *zr_open(void *device, const zlib_filefunc_def_s *funcs);
zr_handle *zr_open(void *device);
zr_handle *zr_open64(void *device, const zlib_filefunc64_def_s *funcs);
int zr_close(zr_handle *handle);
int zr_get_global_info(zr_handle *handle, zr_global_info *info);
int zr_get_global_comment(zr_handle *handle, char *buffer, uint32_t size);
int zr_go_to_first_entry(zr_handle *handle);
int zr_go_to_next_entry(zr_handle *handle);
int zr_get_entry_info(zr_handle *handle, zr_entry_info *info, char *name, uint32_t name_size,
                      void *extra, uint32_t extra_size, char *comment, uint32_t comment_size);
int zr_locate_entry(zr_handle *handle, const char *name, int case_rule);
int zr_compare_names(const char *name1, const char *name2, int case_rule);
int zr_get_entry_pos(zr_handle *handle, zr_entry_pos *pos);
int zr_go_to_entry_pos(zr_handle *handle, const zr_entry_pos *pos);

// One central header as a scan meets it. The name and extra bytes lie in the
// scan's own buffer and last only for the visit.
struct zr_scan_entry {
    zr_entry_info info;
    zr_entry_pos pos;
    const char *name;           // info.name_size bytes, not terminated
    const unsigned char *extra; // info.extra_size bytes
};
// Returns 0 to go on; any other value ends the scan with it.
typedef int (*zr_scan_visit)(void *context, const zr_scan_entry *entry);
// Visits every central header in directory order, as a walk from
// zr_go_to_first_entry reading each header's fields would, but through large
// reads of its own; the current entry stays as it was. ZA_OK once the
// headers end where the directory does (also for none), else what the walk
// would end on (ZA_BAD_ARCHIVE, ZA_ERRNO, ZA_INTERNAL_ERROR), or the
// visitor's value.
int zr_scan_entries(zr_handle *handle, zr_scan_visit visit, void *context);

// What the walk at open learnt of a directory, for a second reader of the
// same archive to take instead of walking it again.
struct zr_shared_directory {
    // The local-header offsets every entry open is judged against, sorted;
    // the caller of zr_share_directory owns them (free()).
    uint64_t *offsets;
    uint32_t offset_count;
    uint32_t entry_count;
    int count_differs;
    // The end record's description, which the second reader must find too.
    uint64_t directory_offset;
    uint64_t directory_size;
    uint64_t directory_end;
    uint64_t prefix_bytes;
};
// Hands the caller the handle's offsets (walked now if they were not), which
// the handle goes on using: before zr_close it must be given
// zr_forget_shared_offsets, and the array freed only after every handle that
// uses it is closed.
int zr_share_directory(zr_handle *handle, zr_shared_directory *shared);
// zr_open64 taking the walk from shared when the archive's end record
// describes the same directory (*used is set then, and the handle needs
// zr_forget_shared_offsets before zr_close); else it walks as zr_open64 does.
zr_handle *zr_open64_sharing(void *device, const zlib_filefunc64_def_s *funcs,
                             const zr_shared_directory *shared, int *used);
// Lets go of offsets that another owns, so that zr_close leaves them alone.
void zr_forget_shared_offsets(zr_handle *handle);
// The current header's archive offset. The 32-bit form returns 0xFFFFFFFF
// for an offset that needs more bits.
uint32_t zr_get_offset(zr_handle *handle);
uint64_t zr_get_offset64(zr_handle *handle);
int zr_set_offset(zr_handle *handle, uint32_t offset);
int zr_set_offset64(zr_handle *handle, uint64_t offset);

// Entry contents.
int zr_open_entry(zr_handle *handle, int *method, int *level, int raw, const char *password);
int zr_open_entry(zr_handle *handle);
int zr_open_entry(zr_handle *handle, const char *password);
int zr_open_entry(zr_handle *handle, int *method, int *level, int raw);
int zr_read_entry(zr_handle *handle, void *buffer, uint32_t length);
// Bytes delivered since the entry was opened. The 32-bit form returns ZA_ERRNO
// once the count passes INT32_MAX; the 64-bit form holds every count.
int32_t zr_entry_tell(zr_handle *handle);
int64_t zr_entry_tell64(zr_handle *handle);
int zr_entry_eof(zr_handle *handle);
int zr_get_local_extra(zr_handle *handle, void *buffer, uint32_t length);
// The caps every later entry's decoder allocates within (zeros: the defaults).
int zr_set_limits(zr_handle *handle, const zc_limits *limits);
// Why the last entry open or read failed, in the decoder's words ("the LZMA
// dictionary of 4 GiB passes the memory limit of 1 GiB"); empty when it gave none.
const char *zr_failure_reason(const zr_handle *handle);
int zr_close_entry(zr_handle *handle);

#endif
