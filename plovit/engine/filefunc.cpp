#include "filefunc.h"

#include <QBuffer>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QIODevice>
#include <QSaveFile>
#if QT_CONFIG(process)
#include <QProcess>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Positions cross the 32-bit table as 32-bit values, so larger devices are
// refused there; the 64-bit table takes any device.
const qint64 kLargestDevice32 = 0xFFFFFFFFLL;
const qint64 kLargestDevice64 = INT64_MAX;

// Bytes held back from a file before they go to it in one write.
const qint64 kWindowCapacity = 64 * 1024;

// A socket keeps what it is given until its event loop sends it; past this
// many waiting bytes a write waits for the device, so memory stays bounded
// on a thread that runs no event loop.
const qint64 kSequentialBacklog = 1024 * 1024;

// A QFile drops its write buffer at every seek, and the writer seeks back to
// patch each local header: two writes and two seeks an entry. So the bytes
// for a buffered file wait here, in one window that seeks move inside, and
// reach the file in large writes. As with the file's own buffer, a failed
// write then shows at the next call that has to reach the file, or at close;
// from then on every write and the close fail, since held bytes are lost.
struct BridgeStream {
    QIODevice *device;
    char *window;        // kWindowCapacity bytes while writes are held back, else null
    qint64 position;     // where the engine stands, while a window is in use
    qint64 windowStart;  // file position of window[0]
    qint64 windowLength; // bytes waiting in the window
    int mode;            // the mode flags of the open
    bool failed;         // a write, or a seek for one, failed
    bool abandoned;      // the writer gave up the archive
    bool createdHere;    // the open created the file
    qint64 sizeAtOpen;
    qint64 lastWriteEnd; // where the latest write ended; -1 before the first
    bool sequential;     // a pipe or socket: no seeks, positions are bytes passed
    qint64 passed;       // bytes read or written on a sequential device since the open
};

// The system's reason for the latest failed write or open of the bridge on
// this thread: the engine reports only ZA_ERRNO, and by the time a caller
// asks why, errno has long been overwritten.
thread_local int lastSystemError = 0;

// Called right after a failed device call that cleared errno before it.
void noteSystemError() {
    if (errno != 0)
        lastSystemError = errno;
}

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

BridgeStream *newStream(QIODevice *device, int mode) {
    auto *stream = static_cast<BridgeStream *>(calloc(1, sizeof(BridgeStream)));
    if (stream == nullptr)
        return nullptr;
    stream->device = device;
    stream->window = wantsWindow(device) ? static_cast<char *>(malloc(kWindowCapacity)) : nullptr;
    stream->position = device->pos();
    stream->windowStart = stream->position;
    stream->mode = mode;
    stream->sizeAtOpen = device->size();
    stream->lastWriteEnd = -1;
    return stream;
}

// Hands the waiting bytes to the file; they are gone from the window either
// way, so a failure here marks the stream failed for good.
bool flushWindow(BridgeStream *stream) {
    const qint64 length = stream->windowLength;
    if (length == 0)
        return !stream->failed;
    stream->windowLength = 0;
    QIODevice *device = stream->device;
    errno = 0;
    const bool written =
        (device->pos() == stream->windowStart || device->seek(stream->windowStart)) &&
        device->write(stream->window, length) == length;
    if (!written) {
        noteSystemError();
        stream->failed = true;
    }
    return written;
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
    if (stream->sequential)
        return stream->passed;
    return stream->window != nullptr ? stream->position : stream->device->pos();
}

bool isWriteMode(int mode) {
    return (mode & ZF_MODE_WRITE) != 0;
}

bool keepsContents(int mode) {
    return isWriteMode(mode) && (mode & ZF_MODE_EXISTING) != 0;
}

// A saved file starts empty and cannot be read, so it serves only a new
// archive; the bridge does not open one for anything else (Qt would warn).
bool refusedUnopened(QIODevice *device, int mode) {
    return qobject_cast<QSaveFile *>(device) != nullptr && (mode & ZF_MODE_CREATE) == 0;
}

bool wouldCreate(QIODevice *device, int mode) {
    const QFile *file = qobject_cast<QFile *>(device);
    return file != nullptr && isWriteMode(mode) && !QFile::exists(file->fileName());
}

// A saved file is committed only when the archive is whole, and discarded
// otherwise; its close() would end the process.
bool finishSavedFile(QSaveFile *file, bool whole) {
    if (whole)
        return file->commit();
    file->cancelWriting();
    file->commit();
    return false;
}

void closeUnused(QIODevice *device) {
    if (auto *saved = qobject_cast<QSaveFile *>(device))
        finishSavedFile(saved, false);
    else
        device->close();
}

// A pipe or socket serves a new archive written forward, or an archive read
// forward; nothing that needs its earlier bytes.
bool sequentialModeAllowed(int mode) {
    const bool readsOnly = (mode & (ZF_MODE_READ | ZF_MODE_WRITE)) == ZF_MODE_READ;
    const bool createsOnly = (mode & ZF_MODE_WRITE) != 0 && (mode & ZF_MODE_CREATE) != 0 &&
                             (mode & ZF_MODE_EXISTING) == 0;
    return readsOnly || createsOnly;
}

void *openSequential(QIODevice *device, int mode) {
    if (!sequentialModeAllowed(mode))
        return nullptr;
    const bool wasOpen = device->isOpen();
    lastSystemError = 0;
    errno = 0;
    if (!wasOpen)
        device->open(openModeFor(mode));
    const bool usable = (mode & ZF_MODE_WRITE) ? device->isWritable() : device->isReadable();
    if (!device->isOpen() || !usable) {
        noteSystemError();
        if (!wasOpen && device->isOpen())
            device->close();
        return nullptr;
    }
    auto *stream = static_cast<BridgeStream *>(calloc(1, sizeof(BridgeStream)));
    if (stream == nullptr) {
        if (!wasOpen)
            device->close();
        return nullptr;
    }
    stream->device = device;
    stream->mode = mode;
    stream->lastWriteEnd = -1;
    stream->sequential = true;
    return stream;
}

void *openBridge(void *target, int mode, qint64 largestDevice) {
    QIODevice *device = static_cast<QIODevice *>(target);
    if (device == nullptr)
        return nullptr;
    if (device_is_sequential(device))
        return openSequential(device, mode);
    // A device the caller opened is taken as it stands: opening it again would
    // move it back to position 0 (or warn, for a QFile).
    const bool wasOpen = device->isOpen();
    if (!wasOpen && refusedUnopened(device, mode))
        return nullptr;
    const bool creates = !wasOpen && wouldCreate(device, mode);
    const QIODevice::OpenMode openMode = openModeFor(mode);
    lastSystemError = 0;
    errno = 0;
    if (!wasOpen && openMode != QIODevice::NotOpen)
        device->open(openMode);
    if (!device->isOpen()) {
        noteSystemError();
        return nullptr;
    }
    // A new archive behind what the device holds starts at its end.
    const bool placed = wasOpen || !keepsContents(mode) || device->seek(device->size());
    BridgeStream *stream =
        !placed || device->size() > largestDevice ? nullptr : newStream(device, mode);
    if (stream == nullptr && !wasOpen)
        closeUnused(device);
    if (stream != nullptr)
        stream->createdHere = creates;
    return stream;
}

void *device_open(void *, void *target, int mode) {
    return openBridge(target, mode, kLargestDevice32);
}

void *device_open64(void *, void *target, int mode) {
    return openBridge(target, mode, kLargestDevice64);
}

uint32_t readThroughWindow(BridgeStream *stream, void *buffer, uint32_t size) {
    if (!catchUp(stream))
        return 0xFFFFFFFFu;
    const qint64 got = stream->device->read(static_cast<char *>(buffer), size);
    stream->position = stream->device->pos();
    return static_cast<uint32_t>(got);
}

// Waits for bytes where the device has none yet: a socket or a process
// delivers them as they arrive. 0 once the device has no more to give.
uint32_t readSequential(BridgeStream *stream, void *buffer, uint32_t size) {
    QIODevice *device = stream->device;
    for (;;) {
        const qint64 got = device->read(static_cast<char *>(buffer), size);
        if (got < 0)
            return 0xFFFFFFFFu;
        if (got > 0 || size == 0) {
            stream->passed += got;
            return static_cast<uint32_t>(got);
        }
        if (device->bytesAvailable() > 0)
            continue;
        // A device that cannot wait (a pipe read through QFile blocks in read
        // instead) answers false at once, as a closed socket does.
        if (!device->waitForReadyRead(-1) && device->bytesAvailable() <= 0)
            return 0;
    }
}

uint32_t device_read(void *, void *handle, void *buffer, uint32_t size) {
    BridgeStream *stream = asStream(handle);
    if (stream->sequential)
        return readSequential(stream, buffer, size);
    // Adding to a device opened write-only (a saved file) fails here, without
    // the warning Qt gives for such a read.
    if (!stream->device->isReadable())
        return 0xFFFFFFFFu;
    if (stream->window != nullptr)
        return readThroughWindow(stream, buffer, size);
    return static_cast<uint32_t>(stream->device->read(static_cast<char *>(buffer), size));
}

uint32_t writeThroughWindow(BridgeStream *stream, const void *buffer, uint32_t size) {
    if (stream->failed)
        return 0xFFFFFFFFu;
    qint64 offset = stream->position - stream->windowStart;
    const bool fits = stream->windowLength > 0 && offset >= 0 && offset <= stream->windowLength &&
                      offset + size <= kWindowCapacity;
    if (!fits) {
        if (!flushWindow(stream))
            return 0xFFFFFFFFu;
        if (size > kWindowCapacity) {
            if (!catchUp(stream))
                return 0xFFFFFFFFu;
            errno = 0;
            const qint64 written = stream->device->write(static_cast<const char *>(buffer), size);
            stream->position = stream->device->pos();
            if (written != size) {
                noteSystemError();
                stream->failed = true;
            }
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

uint32_t writeDirectly(BridgeStream *stream, const void *buffer, uint32_t size) {
    if (stream->failed)
        return 0xFFFFFFFFu;
    errno = 0;
    const qint64 written = stream->device->write(static_cast<const char *>(buffer), size);
    if (written != size) {
        noteSystemError();
        stream->failed = true;
    }
    return static_cast<uint32_t>(written);
}

// Sends what waits once the backlog is large: a device that cannot wait
// for its bytes (a pipe through QFile) is flushed instead.
bool drainSequential(BridgeStream *stream, qint64 backlog) {
    QIODevice *device = stream->device;
    while (device->bytesToWrite() > backlog) {
        if (auto *file = qobject_cast<QFileDevice *>(device)) {
            errno = 0;
            if (!file->flush()) {
                noteSystemError();
                return false;
            }
            return true;
        }
        // One that cannot wait is given the bytes as they come; at the close
        // bytes it still holds then are lost with it.
        if (!device->waitForBytesWritten(-1))
            return backlog > 0 || device->bytesToWrite() == 0;
    }
    return true;
}

uint32_t writeSequential(BridgeStream *stream, const void *buffer, uint32_t size) {
    if (stream->failed)
        return 0xFFFFFFFFu;
    errno = 0;
    const qint64 written = stream->device->write(static_cast<const char *>(buffer), size);
    if (written != size || !drainSequential(stream, kSequentialBacklog)) {
        noteSystemError();
        stream->failed = true;
        return 0xFFFFFFFFu;
    }
    stream->passed += written;
    return size;
}

uint32_t device_write(void *, void *handle, const void *buffer, uint32_t size) {
    BridgeStream *stream = asStream(handle);
    if (stream->sequential)
        return writeSequential(stream, buffer, size);
    const uint32_t written = stream->window != nullptr ? writeThroughWindow(stream, buffer, size)
                                                       : writeDirectly(stream, buffer, size);
    if (!stream->failed)
        stream->lastWriteEnd = positionOf(stream);
    return written;
}

int32_t device_tell(void *, void *handle) {
    return static_cast<int32_t>(static_cast<uint32_t>(positionOf(asStream(handle))));
}

int64_t device_tell64(void *, void *handle) {
    return positionOf(asStream(handle));
}

// The target of a seek; false for an origin the table does not know.
bool seekTarget(const BridgeStream *stream, uint64_t offset, int origin, qint64 *target) {
    switch (origin) {
    case ZF_SEEK_FROM_START:
        *target = static_cast<qint64>(offset);
        return true;
    case ZF_SEEK_FROM_CURRENT:
        if (offset > static_cast<uint64_t>(kLargestDevice64 - positionOf(stream)))
            return false;
        *target = positionOf(stream) + static_cast<qint64>(offset);
        return true;
    case ZF_SEEK_FROM_END:
        *target = sizeOf(stream) - static_cast<qint64>(offset);
        return true;
    default:
        return false;
    }
}

int32_t seekBridge(BridgeStream *stream, qint64 position) {
    QIODevice *device = stream->device;
    // A sequential device stands only where it stands.
    if (stream->sequential)
        return position == stream->passed ? 0 : 1;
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

int32_t device_seek(void *, void *handle, uint32_t offset, int origin) {
    BridgeStream *stream = asStream(handle);
    qint64 target = 0;
    if (!seekTarget(stream, offset, origin, &target))
        return -1;
    // Positions wrap at 4 GiB, as 32-bit offsets do.
    return seekBridge(stream, static_cast<uint32_t>(target));
}

int32_t device_seek64(void *, void *handle, uint64_t offset, int origin) {
    BridgeStream *stream = asStream(handle);
    qint64 target = 0;
    if (offset > static_cast<uint64_t>(kLargestDevice64) ||
        !seekTarget(stream, offset, origin, &target))
        return -1;
    return target < 0 ? 1 : seekBridge(stream, target);
}

// A new archive discards what the device held, so the device ends where the
// archive's last write ended; behind existing data it never becomes shorter
// than it was. False when the device cannot be shortened.
bool shortenToArchiveEnd(const BridgeStream *stream) {
    if (!isWriteMode(stream->mode) || stream->lastWriteEnd < 0)
        return true;
    qint64 end = stream->lastWriteEnd;
    if (keepsContents(stream->mode) && stream->sizeAtOpen > end)
        end = stream->sizeAtOpen;
    QIODevice *device = stream->device;
    if (device->size() <= end)
        return true;
    if (auto *file = qobject_cast<QFileDevice *>(device))
        return file->resize(end);
    if (auto *buffer = qobject_cast<QBuffer *>(device)) {
        buffer->buffer().resize(int(end));
        return true;
    }
    return false;
}

// A file that the failed writer's open created, and that is still empty, is
// removed again: a failed open leaves nothing behind.
void removeIfCreatedEmpty(const BridgeStream *stream) {
    const QFile *file = qobject_cast<QFile *>(stream->device);
    if (stream->abandoned && stream->createdHere && file != nullptr && file->size() == 0)
        QFile::remove(file->fileName());
}

// A process written to has its input closed, not the process: closing a
// QProcess kills it, and with it the bytes it had not read from the pipe.
void closeWritten(QIODevice *device) {
#if QT_CONFIG(process)
    if (auto *process = qobject_cast<QProcess *>(device)) {
        process->closeWriteChannel();
        return;
    }
#endif
    device->close();
}

// Every byte is sent before the device closes, so that a socket's peer gets
// the archive whole.
int closeSequential(BridgeStream *stream) {
    QIODevice *device = stream->device;
    bool ok = !stream->failed;
    if (ok && (stream->mode & ZF_MODE_WRITE))
        ok = drainSequential(stream, 0);
    if (stream->mode & ZF_MODE_WRITE)
        closeWritten(device);
    else
        device->close();
    free(stream);
    return ok ? 0 : 1;
}

int device_close(void *, void *handle) {
    BridgeStream *stream = asStream(handle);
    if (stream->sequential)
        return closeSequential(stream);
    QIODevice *device = stream->device;
    bool ok = (stream->window == nullptr || flushWindow(stream)) && !stream->failed;
    // A file holds written bytes in its buffer until it is closed, and close()
    // cannot tell that writing them failed; flushing first can.
    QFileDevice *file = qobject_cast<QFileDevice *>(device);
    if (file != nullptr && (file->openMode() & QIODevice::WriteOnly)) {
        errno = 0;
        const bool flushed = file->flush();
        if (!flushed)
            noteSystemError();
        ok = flushed && ok;
    }
    if (ok)
        ok = shortenToArchiveEnd(stream);
    if (auto *saved = qobject_cast<QSaveFile *>(device)) {
        const bool committed = finishSavedFile(saved, ok && !stream->abandoned);
        if (!stream->abandoned)
            ok = committed;
    } else {
        device->close();
    }
    removeIfCreatedEmpty(stream);
    free(stream->window);
    free(stream);
    return ok ? 0 : 1;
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

void abandon_device_stream(const zlib_filefunc_def_s *table, void *stream) {
    if (table != nullptr && stream != nullptr && table->close_fn == device_close)
        asStream(stream)->abandoned = true;
}

void abandon_device_stream(const zlib_filefunc64_def_s *table, void *stream) {
    if (table != nullptr && stream != nullptr && table->close_fn == device_close)
        asStream(stream)->abandoned = true;
}

int device_is_sequential(void *target) {
    QIODevice *device = static_cast<QIODevice *>(target);
    if (device == nullptr)
        return 0;
    // A closed file is judged by its name alone: once asked its name, a
    // closed QFile answers isSequential() for a file that is not there yet too.
    const QFile *file = qobject_cast<QFile *>(device);
    if (file == nullptr || file->isOpen())
        return device->isSequential() ? 1 : 0;
    const QFileInfo info(file->fileName());
    return info.exists() && !info.isFile() && !info.isDir() ? 1 : 0;
}

int device_last_system_error() {
    return lastSystemError;
}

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

void fill_device_filefunc64(zlib_filefunc64_def_s *table) {
    table->open_fn = device_open64;
    table->read_fn = device_read;
    table->write_fn = device_write;
    table->tell_fn = device_tell64;
    table->seek_fn = device_seek64;
    table->close_fn = device_close;
    table->error_fn = device_error;
    table->user_data = nullptr;
}
