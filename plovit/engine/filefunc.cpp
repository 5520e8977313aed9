#include "filefunc.h"

#include <QFileDevice>
#include <QIODevice>

namespace {

// Positions cross the table as 32-bit values, so larger devices are refused.
const qint64 kLargestDevice = 0xFFFFFFFFLL;

QIODevice *asDevice(void *pointer) {
    return static_cast<QIODevice *>(pointer);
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

void *device_open(void *, void *target, int mode) {
    QIODevice *device = asDevice(target);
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
    if (device->size() > kLargestDevice) {
        if (!wasOpen)
            device->close();
        return nullptr;
    }
    return device;
}

uint32_t device_read(void *, void *stream, void *buffer, uint32_t size) {
    return static_cast<uint32_t>(asDevice(stream)->read(static_cast<char *>(buffer), size));
}

uint32_t device_write(void *, void *stream, const void *buffer, uint32_t size) {
    return static_cast<uint32_t>(asDevice(stream)->write(static_cast<const char *>(buffer), size));
}

int32_t device_tell(void *, void *stream) {
    return static_cast<int32_t>(static_cast<uint32_t>(asDevice(stream)->pos()));
}

int32_t device_seek(void *, void *stream, uint32_t offset, int origin) {
    QIODevice *device = asDevice(stream);
    qint64 target = 0;
    switch (origin) {
    case ZF_SEEK_FROM_START:
        target = offset;
        break;
    case ZF_SEEK_FROM_CURRENT:
        target = device->pos() + offset;
        break;
    case ZF_SEEK_FROM_END:
        target = device->size() - offset;
        break;
    default:
        return -1;
    }
    const qint64 position = static_cast<uint32_t>(target);
    // A read-only device cannot stand past its end; refusing here spares the
    // device's own warning for offsets a damaged archive declares.
    if (!device->isWritable() && position > device->size())
        return 1;
    return device->seek(position) ? 0 : 1;
}

int device_close(void *, void *stream) {
    QIODevice *device = asDevice(stream);
    // A file holds written bytes in its buffer until it is closed, and close()
    // cannot tell that writing them failed; flushing first can.
    bool flushed = true;
    QFileDevice *file = qobject_cast<QFileDevice *>(device);
    if (file != nullptr && (file->openMode() & QIODevice::WriteOnly))
        flushed = file->flush();
    device->close();
    return flushed ? 0 : 1;
}

int device_error(void *, void *stream) {
    QIODevice *device = asDevice(stream);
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
