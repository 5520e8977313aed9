#include "zip_io.h"

#include <cstdlib>
#include <cstring>

#include "zip_status.h"

namespace {

// A 32-bit table reaches 4 GiB - 1 at most; a 64-bit one what a signed
// 64-bit position holds, as QIODevice does.
const uint64_t kLargestNarrowPosition = 0xFFFFFFFFu;
const uint64_t kLargestWidePosition = INT64_MAX;

const uint32_t kDirWindow = 16384;

// Entry headers and data are read where the device often already nearly
// stands: behind the previous entry's data, or behind the local header. A
// short way forward is read over instead of sought, which reaches the same
// place, fails exactly when the seek and read would (the bytes are not
// there), and spares the seek's system calls.
const uint32_t kReadOver = 1024;

// ---- the adapter from a 32-bit table ----------------------------------------

const zlib_filefunc_def_s *asNarrow(void *user_data) {
    return static_cast<const zlib_filefunc_def_s *>(user_data);
}

void *narrowOpen(void *user_data, void *target, int mode) {
    return asNarrow(user_data)->open_fn(asNarrow(user_data)->user_data, target, mode);
}

uint32_t narrowRead(void *user_data, void *stream, void *buffer, uint32_t size) {
    return asNarrow(user_data)->read_fn(asNarrow(user_data)->user_data, stream, buffer, size);
}

uint32_t narrowWrite(void *user_data, void *stream, const void *buffer, uint32_t size) {
    return asNarrow(user_data)->write_fn(asNarrow(user_data)->user_data, stream, buffer, size);
}

// -1 stays -1: it is the table's failure, and also its position 4 GiB - 1,
// which only the callers can tell apart.
int64_t narrowTell(void *user_data, void *stream) {
    const int32_t told = asNarrow(user_data)->tell_fn(asNarrow(user_data)->user_data, stream);
    return told == -1 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(told));
}

int32_t narrowSeek(void *user_data, void *stream, uint64_t offset, int origin) {
    if (offset > kLargestNarrowPosition)
        return -1;
    return asNarrow(user_data)->seek_fn(asNarrow(user_data)->user_data, stream,
                                        static_cast<uint32_t>(offset), origin);
}

int narrowClose(void *user_data, void *stream) {
    return asNarrow(user_data)->close_fn(asNarrow(user_data)->user_data, stream);
}

int narrowError(void *user_data, void *stream) {
    return asNarrow(user_data)->error_fn(asNarrow(user_data)->user_data, stream);
}

void startEmpty(zio_device *io) {
    memset(io, 0, sizeof *io);
}

int64_t rawTell(const zio_device *io) {
    return io->funcs.tell_fn(io->funcs.user_data, io->stream);
}

// Every seek goes through here, so none can leave a stale known position.
int rawSeek(zio_device *io, uint64_t offset, int origin) {
    io->known = 0;
    if (offset > io->largest_position)
        return ZA_ERRNO;
    return io->funcs.seek_fn(io->funcs.user_data, io->stream, offset, origin) == 0 ? ZA_OK
                                                                                   : ZA_ERRNO;
}

// A 32-bit table tells -1 both for a failure and at 4 GiB - 1: a device of
// 0xFFFFFFFF bytes is told apart by the position one byte in front.
int narrowSizeAtLimit(zio_device *io, uint64_t *size) {
    if (rawSeek(io, 1, ZF_SEEK_FROM_END) != ZA_OK)
        return ZA_ERRNO;
    if (rawTell(io) != static_cast<int64_t>(kLargestNarrowPosition - 1))
        return ZA_ERRNO;
    *size = kLargestNarrowPosition;
    return ZA_OK;
}

bool windowHolds(const zio_device *io, uint64_t position, uint64_t size) {
    return io->window_len > 0 && position >= io->window_pos &&
           position + size <= io->window_pos + io->window_len;
}

// Loads the window at position, as far as window_limit. A window that cannot
// be had (memory out) is no failure: the read then goes to the device.
int loadWindow(zio_device *io, uint64_t position) {
    if (io->window == nullptr)
        io->window = static_cast<unsigned char *>(malloc(kDirWindow));
    if (io->window == nullptr)
        return ZA_OK;
    const uint64_t left = io->window_limit - position;
    const uint32_t wanted = left < kDirWindow ? static_cast<uint32_t>(left) : kDirWindow;
    io->window_len = 0;
    io->window_pos = position;
    if (rawSeek(io, position, ZF_SEEK_FROM_START) != ZA_OK)
        return ZA_ERRNO;
    if (zio_read_exact(io, io->window, wanted) != ZA_OK)
        return ZA_ERRNO;
    io->window_len = wanted;
    return ZA_OK;
}

// The device stands where the reader left it, unless its caller moved it:
// 1 when it does, 0 when it moved, ZA_ERRNO when it cannot tell.
int stillAtKnownPosition(const zio_device *io) {
    const int64_t told = rawTell(io);
    if (told == -1)
        return io->is_narrow && io->at == kLargestNarrowPosition ? 1 : ZA_ERRNO;
    return static_cast<uint64_t>(told) == io->at ? 1 : 0;
}

int readOver(zio_device *io, uint64_t position) {
    unsigned char over[kReadOver];
    const uint32_t gap = static_cast<uint32_t>(position - io->at);
    if (zio_read_exact(io, over, gap) != ZA_OK) {
        io->known = 0;
        return ZA_ERRNO;
    }
    io->at = position;
    return ZA_OK;
}

int positionForRead(zio_device *io, uint64_t position) {
    if (position > io->largest_position) {
        io->known = 0;
        return ZA_ERRNO;
    }
    int still = 0;
    if (io->known && position >= io->at && position - io->at <= kReadOver)
        still = stillAtKnownPosition(io);
    if (still == ZA_ERRNO) {
        io->known = 0;
        return ZA_ERRNO;
    }
    if (still == 1)
        return readOver(io, position);
    if (rawSeek(io, position, ZF_SEEK_FROM_START) != ZA_OK)
        return ZA_ERRNO;
    io->at = position;
    io->known = 1;
    return ZA_OK;
}

} // namespace

void zio_use_table64(zio_device *io, const zlib_filefunc64_def_s *funcs) {
    startEmpty(io);
    if (funcs != nullptr)
        io->funcs = *funcs;
    else
        fill_device_filefunc64(&io->funcs);
    io->largest_position = kLargestWidePosition;
}

void zio_use_table32(zio_device *io, const zlib_filefunc_def_s *funcs) {
    startEmpty(io);
    if (funcs != nullptr)
        io->narrow = *funcs;
    else
        fill_device_filefunc(&io->narrow);
    io->is_narrow = 1;
    io->funcs.open_fn = narrowOpen;
    io->funcs.read_fn = narrowRead;
    io->funcs.write_fn = narrowWrite;
    io->funcs.tell_fn = narrowTell;
    io->funcs.seek_fn = narrowSeek;
    io->funcs.close_fn = narrowClose;
    io->funcs.error_fn = narrowError;
    io->funcs.user_data = &io->narrow;
    io->largest_position = kLargestNarrowPosition;
}

int zio_open(zio_device *io, void *target, int mode) {
    io->stream = io->funcs.open_fn(io->funcs.user_data, target, mode);
    return io->stream != nullptr ? ZA_OK : ZA_ERRNO;
}

void zio_attach(zio_device *io, void *stream) {
    io->stream = stream;
}

void zio_abandon(zio_device *io) {
    if (io->is_narrow)
        abandon_device_stream(&io->narrow, io->stream);
    else
        abandon_device_stream(&io->funcs, io->stream);
}

int zio_close(zio_device *io) {
    const int result = io->funcs.close_fn(io->funcs.user_data, io->stream);
    io->stream = nullptr;
    zio_release(io);
    return result;
}

void zio_release(zio_device *io) {
    free(io->window);
    io->window = nullptr;
    io->window_len = 0;
    io->known = 0;
}

// The writer never stands at 4 GiB - 1 on a 32-bit table, where the -1 of a
// failure would also be a position.
int zio_tell(zio_device *io, uint64_t *position) {
    const int64_t told = rawTell(io);
    if (told < 0)
        return ZA_ERRNO;
    *position = static_cast<uint64_t>(told);
    return ZA_OK;
}

int zio_seek(zio_device *io, uint64_t position) {
    return rawSeek(io, position, ZF_SEEK_FROM_START);
}

int zio_size(zio_device *io, uint64_t *size) {
    if (rawSeek(io, 0, ZF_SEEK_FROM_END) != ZA_OK)
        return ZA_ERRNO;
    const int64_t told = rawTell(io);
    if (told >= 0) {
        *size = static_cast<uint64_t>(told);
        return ZA_OK;
    }
    // Searching from "4 GiB" otherwise would make a writable device fill the
    // gap up to there.
    return io->is_narrow && told == -1 ? narrowSizeAtLimit(io, size) : ZA_ERRNO;
}

uint32_t zio_read_some(zio_device *io, void *buffer, uint32_t size) {
    return io->funcs.read_fn(io->funcs.user_data, io->stream, buffer, size);
}

int zio_read_exact(zio_device *io, void *buffer, uint32_t size) {
    if (size == 0)
        return ZA_OK;
    return zio_read_some(io, buffer, size) == size ? ZA_OK : ZA_ERRNO;
}

int zio_read_at(zio_device *io, uint64_t position, void *buffer, uint32_t size) {
    if (zio_seek(io, position) != ZA_OK)
        return ZA_ERRNO;
    return zio_read_exact(io, buffer, size);
}

int zio_write(zio_device *io, const void *bytes, uint32_t length) {
    if (length == 0)
        return ZA_OK;
    io->known = 0;
    const uint32_t written = io->funcs.write_fn(io->funcs.user_data, io->stream, bytes, length);
    return written == length ? ZA_OK : ZA_ERRNO;
}

int zio_read_near(zio_device *io, uint64_t position, void *buffer, uint32_t size) {
    if (positionForRead(io, position) != ZA_OK)
        return ZA_ERRNO;
    if (zio_read_exact(io, buffer, size) != ZA_OK) {
        io->known = 0;
        return ZA_ERRNO;
    }
    io->at += size;
    return ZA_OK;
}

int zio_read_windowed(zio_device *io, uint64_t position, void *buffer, uint32_t size) {
    if (size == 0)
        return ZA_OK;
    if (position > io->largest_position)
        return ZA_ERRNO;
    if (!windowHolds(io, position, size) && size <= kDirWindow && position < io->window_limit &&
        loadWindow(io, position) != ZA_OK)
        return ZA_ERRNO;
    if (windowHolds(io, position, size)) {
        memcpy(buffer, io->window + (position - io->window_pos), size);
        return ZA_OK;
    }
    return zio_read_at(io, position, buffer, size);
}

int zio_skip_to(zio_device *io, uint64_t position) {
    if (position > io->largest_position)
        return ZA_ERRNO;
    if (windowHolds(io, position, 0))
        return ZA_OK;
    return zio_seek(io, position);
}
