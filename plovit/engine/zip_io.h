#ifndef PLOVIT_ENGINE_ZIP_IO_H
#define PLOVIT_ENGINE_ZIP_IO_H

#include <cstdint>

#include "filefunc.h"

// Every device access of reader and writer, with 64-bit positions. A 32-bit
// table is reached through an adapter onto the 64-bit one and keeps its
// limits: no position past 4 GiB - 1. Once a table is set, the struct stays
// where it is (the adapter points into it); it lives inside the handles.
struct zio_device {
    zlib_filefunc64_def_s funcs; // what every access calls
    zlib_filefunc_def_s narrow;  // the 32-bit table behind the adapter, if any
    int is_narrow;
    void *stream;
    // The furthest position a seek may reach, and so the largest device end.
    uint64_t largest_position;
    // Where the reader's own positioned reads left the device (known); any
    // other seek forgets it. The caller may move the device in between, so
    // it is confirmed by a tell before it is relied on.
    uint64_t at;
    int known;
    // A window of directory bytes, so that a walk reads the device once per
    // window. Only bytes in front of window_limit are windowed: the device
    // holds at least those, so a short window means a failing device.
    unsigned char *window;
    uint64_t window_pos;
    uint32_t window_len;
    uint64_t window_limit;
};

// Sets up the device on a table; the table is copied, so it need not outlive
// the call. Null selects the QIODevice bridge of that width.
void zio_use_table64(zio_device *io, const zlib_filefunc64_def_s *funcs);
void zio_use_table32(zio_device *io, const zlib_filefunc_def_s *funcs);
// Opens the target through the table (ZA_OK or ZA_ERRNO), or takes a stream
// that is already open.
int zio_open(zio_device *io, void *target, int mode);
void zio_attach(zio_device *io, void *stream);
// Tells the bridge, before the close, that the archive on it is given up.
void zio_abandon(zio_device *io);
// Closes the stream: the table's close result (0 for success).
int zio_close(zio_device *io);
// Frees what the device holds besides the stream (the directory window).
void zio_release(zio_device *io);

// The basic accesses: ZA_OK or ZA_ERRNO. A tell that cannot tell fails.
int zio_tell(zio_device *io, uint64_t *position);
int zio_seek(zio_device *io, uint64_t position);
int zio_size(zio_device *io, uint64_t *size);
// Reads as the table does: the count, or 0xFFFFFFFF for a failure.
uint32_t zio_read_some(zio_device *io, void *buffer, uint32_t size);
// Exactly size bytes, or ZA_ERRNO.
int zio_read_exact(zio_device *io, void *buffer, uint32_t size);
int zio_read_at(zio_device *io, uint64_t position, void *buffer, uint32_t size);
int zio_write(zio_device *io, const void *bytes, uint32_t length);

// The reader's positioned reads of entry bytes: where the device already
// nearly stands, a short way forward is read over instead of sought.
int zio_read_near(zio_device *io, uint64_t position, void *buffer, uint32_t size);
// The reader's directory reads, through the window.
int zio_read_windowed(zio_device *io, uint64_t position, void *buffer, uint32_t size);
// A skip over directory bytes not read: succeeds as the seek would.
int zio_skip_to(zio_device *io, uint64_t position);

#endif
