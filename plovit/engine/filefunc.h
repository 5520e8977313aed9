#ifndef PLOVIT_ENGINE_FILEFUNC_H
#define PLOVIT_ENGINE_FILEFUNC_H

#include <cstdint>

#include <plovit/plovit_global.h>

// Mode flags handed to open_fn; the two low bits are the access part.
enum { ZF_MODE_READ = 1, ZF_MODE_WRITE = 2, ZF_MODE_EXISTING = 4, ZF_MODE_CREATE = 8 };

// Seek origins handed to seek_fn. Offsets are unsigned: from-end counts back.
enum { ZF_SEEK_FROM_START = 0, ZF_SEEK_FROM_CURRENT = 1, ZF_SEEK_FROM_END = 2 };

typedef void *(*zf_open_fn)(void *user_data, void *target, int mode);
typedef uint32_t (*zf_read_fn)(void *user_data, void *stream, void *buffer, uint32_t size);
typedef uint32_t (*zf_write_fn)(void *user_data, void *stream, const void *buffer, uint32_t size);
typedef int32_t (*zf_tell_fn)(void *user_data, void *stream);
typedef int32_t (*zf_seek_fn)(void *user_data, void *stream, uint32_t offset, int origin);
typedef int (*zf_close_fn)(void *user_data, void *stream);
typedef int (*zf_error_fn)(void *user_data, void *stream);

// The only way the engine reaches storage. The engine copies the table at open,
// so a caller's table need not outlive the open call.
struct zlib_filefunc_def_s {
    zf_open_fn open_fn;
    zf_read_fn read_fn;
    zf_write_fn write_fn;
    zf_tell_fn tell_fn;
    zf_seek_fn seek_fn;
    zf_close_fn close_fn;
    zf_error_fn error_fn;
    void *user_data;
};

// The same table with 64-bit positions: tell answers -1 only when it cannot
// tell, seek takes any offset a device may have. Devices of 4 GiB and more
// are reached only through this one.
typedef int64_t (*zf_tell64_fn)(void *user_data, void *stream);
typedef int32_t (*zf_seek64_fn)(void *user_data, void *stream, uint64_t offset, int origin);

struct zlib_filefunc64_def_s {
    zf_open_fn open_fn;
    zf_read_fn read_fn;
    zf_write_fn write_fn;
    zf_tell64_fn tell_fn;
    zf_seek64_fn seek_fn;
    zf_close_fn close_fn;
    zf_error_fn error_fn;
    void *user_data;
};

// Fills the table with the QIODevice bridge: the open target is a QIODevice*,
// the stream handles are the bridge's own. user_data is set to null.
PLOVIT_EXPORT void fill_device_filefunc(zlib_filefunc_def_s *table);
// The bridge with 64-bit positions: it opens devices of any size, where the
// 32-bit one refuses those of 4 GiB and more.
PLOVIT_EXPORT void fill_device_filefunc64(zlib_filefunc64_def_s *table);

// Tells a stream of the device bridge, before its close, that the writer gives
// up the archive on it: the close then discards a saved file instead of
// committing it, and removes a file its open created while it is still empty.
// Does nothing for streams of any other table.
PLOVIT_EXPORT void abandon_device_stream(const zlib_filefunc_def_s *table, void *stream);
PLOVIT_EXPORT void abandon_device_stream(const zlib_filefunc64_def_s *table, void *stream);

// Whether the bridge takes the QIODevice* as a sequential device: one that is
// already, or a closed file whose name is a FIFO, a socket or a character
// device (/dev/stdout), which becomes one only once it is open. 1 or 0.
PLOVIT_EXPORT int device_is_sequential(void *device);

// The errno behind the latest failed open or write of the device bridge on
// the calling thread since it last opened a device (ENOSPC for a full disk);
// 0 when none failed or the device gave no reason.
PLOVIT_EXPORT int device_last_system_error();

#endif
