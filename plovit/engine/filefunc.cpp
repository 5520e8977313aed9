#include "filefunc.h"

#include <QFileDevice>
#include <QIODevice>

#include <cstdlib>
#include <cstring>

namespace {

// Positions cross the table as 32-bit values, so larger devices are refused.
const qint64 kLargestDevice = 0xFFFFFFFFLL;

// Bytes held back from a file before they go to it in one write.
const qint64 kWindowCapacity = 64 * 1024;

// A QFile drops its write buffer at every seek, and the writer seeks back to
// patch each local header: two writes and two seeks an entry. So the bytes
// for a buffered file wait here, in one window that seeks move inside, and
// reach the file in large writes. As with the file's own buffer, a failed
// write then shows at the next call that has to reach the file, or at close.
struct BridgeStream {
    QIODevice *device;
    char *window;        // kWindowCapacity bytes while writes are held back, else null
    qint64 position;     // where the engine stands, while a window is in use
    qint64 windowStart;  // file position of window[0]
    qint64 windowLength; // bytes waiting in the window
};

BridgeStream *asStream(void *pointer) {
    return static_cast<BridgeStream *>(pointer);
}

QIODevice::OpenMode openModeFor(int mode) {
    if ((mode & (ZF_MODE_READ | ZF_MODE_WRITE)) == ZF_MODE_READ)
        return QIODevice::ReadOnly;
    if (mode & ZF_MODE_EXISTING)
        return QIODevice::ReadWrite;
    if (mode & ZF_MODE_CREATE)
        return QIODevice::WriteOnly;
    return QIODevice::NotOpen;
}

// Only a file that buffers its writes anyway gets a window: a caller who
// opened it unbuffered, or any other device, sees every write as it happens.
bool wantsWindow(QIODevice *device) {
    return qobject_cast<QFileDevice *>(device) != nullptr && device->isWritable() &&
           !(device->openMode() & QIODevice::Unbuffered);
}

BridgeStream *newStream(QIODevice *device) {
    auto *stream = static_cast<BridgeStream *>(malloc(sizeof(BridgeStream)));
    if (stream == nullptr)
        return nullptr;
    stream->device = device;
    stream->window = wantsWindow(device) ? static_cast<char *>(malloc(kWindowCapacity)) : nullptr;
    stream->position = device->pos();
    stream->windowStart = stream->position;
    stream->windowLength = 0;
    return stream;
}

// Hands the waiting bytes to the file; they are gone from the window either way.
bool flushWindow(BridgeStream *stream) {
    const qint64 length = stream->windowLength;
    if (length == 0)
        return true;
    stream->windowLength = 0;
    QIODevice *device = stream->device;
    if (device->pos() != stream->windowStart && !device->seek(stream->windowStart))
        return false;
    return device->write(stream->window, length) == length;
}

// Brings the file to where the engine stands, for a read or a large write.
bool catchUp(BridgeStream *stream) {
    if (!flushWindow(stream))
        return false;
    QIODevice *device = stream->device;
    return device->pos() == stream->position || device->seek(stream->position);
}

qint64 sizeOf(const BridgeStream *stream) {
    const qint64 size = stream->device->size();
    const qint64 windowEnd = stream->windowStart + stream->windowLength;
    return stream->windowLength > 0 && windowEnd > size ? windowEnd : size;
}

qint64 positionOf(const BridgeStream *stream) {
    return stream->window != nullptr ? stream->position : stream->device->pos();
}

void *device_open(void *, void *target, int mode) {
    QIODevice *device = static_cast<QIODevice *>(target);
    if (device == nullptr || device->isSequential())
        return nullptr;
    // A device the caller opened is taken as it stands: opening it again would
    // move it back to position 0 (or warn, for a QFile).
    const bool wasOpen = device->isOpen();
    const QIODevice::OpenMode openMode = openModeFor(mode);
    if (!wasOpen && openMode != QIODevice::NotOpen)
        device->open(openMode);
    if (!device->isOpen())
        return nullptr;
    BridgeStream *stream = device->size() > kLargestDevice ? nullptr : newStream(device);
    if (stream == nullptr && !wasOpen)
        device->close();
    return stream;
}

uint32_t readThroughWindow(BridgeStream *stream, void *buffer, uint32_t size) {
    if (!catchUp(stream))
        return 0xFFFFFFFFu;
    const qint64 got = stream->device->read(static_cast<char *>(buffer), size);
    stream->position = stream->device->pos();
    return static_cast<uint32_t>(got);
}

uint32_t device_read(void *, void *handle, void *buffer, uint32_t size) {
    BridgeStream *stream = asStream(handle);
    if (stream->window != nullptr)
        return readThroughWindow(stream, buffer, size);
    return static_cast<uint32_t>(stream->device->read(static_cast<char *>(buffer), size));
}

uint32_t writeThroughWindow(BridgeStream *stream, const void *buffer, uint32_t size) {
    qint64 offset = stream->position - stream->windowStart;
    const bool fits = stream->windowLength > 0 && offset >= 0 && offset <= stream->windowLength &&
                      offset + size <= kWindowCapacity;
    if (!fits) {
        if (!flushWindow(stream))
            return 0xFFFFFFFFu;
        if (size > kWindowCapacity) {
            if (!catchUp(stream))
                return 0xFFFFFFFFu;
            const qint64 written = stream->device->write(static_cast<const char *>(buffer), size);
            stream->position = stream->device->pos();
            return static_cast<uint32_t>(written);
        }
        stream->windowStart = stream->position;
        offset = 0;
    }
    memcpy(stream->window + offset, buffer, size);
    if (offset + size > stream->windowLength)
        stream->windowLength = offset + size;
    stream->position += size;
    return size;
}

uint32_t device_write(void *, void *handle, const void *buffer, uint32_t size) {
    BridgeStream *stream = asStream(handle);
    if (stream->window != nullptr)
        return writeThroughWindow(stream, buffer, size);
    return static_cast<uint32_t>(stream->device->write(static_cast<const char *>(buffer), size));
}

int32_t device_tell(void *, void *handle) {
    return static_cast<int32_t>(static_cast<uint32_t>(positionOf(asStream(handle))));
}

int32_t device_seek(void *, void *handle, uint32_t offset, int origin) {
    BridgeStream *stream = asStream(handle);
    QIODevice *device = stream->device;
    qint64 target = 0;
    switch (origin) {
    case ZF_SEEK_FROM_START:
        target = offset;
        break;
    case ZF_SEEK_FROM_CURRENT:
        target = positionOf(stream) + offset;
        break;
    case ZF_SEEK_FROM_END:
        target = sizeOf(stream) - offset;
        break;
    default:
        return -1;
    }
    const qint64 position = static_cast<uint32_t>(target);
    // Inside the window a seek only moves where the next write lands.
    if (stream->window != nullptr) {
        stream->position = position;
        return 0;
    }
    // A read-only device cannot stand past its end; refusing here spares the
    // device's own warning for offsets a damaged archive declares.
    if (!device->isWritable() && position > device->size())
        return 1;
    return device->seek(position) ? 0 : 1;
}

int device_close(void *, void *handle) {
    BridgeStream *stream = asStream(handle);
    QIODevice *device = stream->device;
    bool flushed = stream->window == nullptr || flushWindow(stream);
    free(stream->window);
    free(stream);
    // A file holds written bytes in its buffer until it is closed, and close()
    // cannot tell that writing them failed; flushing first can.
    QFileDevice *file = qobject_cast<QFileDevice *>(device);
    if (file != nullptr && (file->openMode() & QIODevice::WriteOnly))
        flushed = file->flush() && flushed;
    device->close();
    return flushed ? 0 : 1;
}

int device_error(void *, void *handle) {
    QIODevice *device = asStream(handle)->device;
    if (auto *file = qobject_cast<QFileDevice *>(device))
        return file->error() != QFileDevice::NoError ? 1 : 0;
    // QIODevice reports "Unknown error" when no error was ever set.
    const QString text = device->errorString();
    return (!text.isEmpty() && text != QIODevice::tr("Unknown error")) ? 1 : 0;
}

} // namespace

void fill_device_filefunc(zlib_filefunc_def_s *table) {
    table->open_fn = device_open;
    table->read_fn = device_read;
    table->write_fn = device_write;
    table->tell_fn = device_tell;
    table->seek_fn = device_seek;
    table->close_fn = device_close;
    table->error_fn = device_error;
    table->user_data = nullptr;
}
