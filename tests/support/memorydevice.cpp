#include "memorydevice.h"

#include <cstring>

namespace {

MemoryDevice *asMemory(void *stream) {
    return static_cast<MemoryDevice *>(stream);
}

void *memoryOpen(void *, void *target, int) {
    MemoryDevice *device = asMemory(target);
    device->pos = device->size();
    return device;
}

uint32_t memoryRead(void *, void *stream, void *buffer, uint32_t size) {
    MemoryDevice *device = asMemory(stream);
    if (device->failReadsFrom >= 0 && device->pos >= quint64(device->failReadsFrom))
        return uint32_t(-1);
    // Bytes below base were never kept: reading them must fail, not read
    // in front of the array.
    if (device->pos < device->base)
        return uint32_t(-1);
    const quint64 available = device->pos < device->size() ? device->size() - device->pos : 0;
    const quint64 count = qMin<quint64>(available, size);
    memcpy(buffer, device->bytes.constData() + (device->pos - device->base), size_t(count));
    device->pos += count;
    return uint32_t(count);
}

uint32_t memoryWrite(void *, void *stream, const void *buffer, uint32_t size) {
    MemoryDevice *device = asMemory(stream);
    if (device->refuseWrites || device->pos < device->base)
        return 0;
    device->writeSizes.append(size);
    const quint64 end = device->pos + size;
    const int at = int(device->pos - device->base);
    if (int(end - device->base) > device->bytes.size())
        device->bytes.resize(int(end - device->base));
    memcpy(device->bytes.data() + at, buffer, size);
    device->pos = end;
    device->highestEnd = qMax(device->highestEnd, end);
    return size;
}

int32_t memoryTell(void *, void *stream) {
    return int32_t(uint32_t(asMemory(stream)->pos));
}

int32_t memorySeek(void *, void *stream, uint32_t offset, int origin) {
    MemoryDevice *device = asMemory(stream);
    if (device->refuseSeeks)
        return -1;
    if (origin == ZF_SEEK_FROM_START)
        device->pos = offset;
    else if (origin == ZF_SEEK_FROM_CURRENT)
        device->pos += offset;
    else
        device->pos = device->size() - offset;
    return 0;
}

int memoryClose(void *, void *stream) {
    asMemory(stream)->closed = true;
    return asMemory(stream)->closeResult;
}

int memoryError(void *, void *) {
    return 0;
}

} // namespace

zlib_filefunc_def_s memoryTable() {
    zlib_filefunc_def_s table;
    table.open_fn = memoryOpen;
    table.read_fn = memoryRead;
    table.write_fn = memoryWrite;
    table.tell_fn = memoryTell;
    table.seek_fn = memorySeek;
    table.close_fn = memoryClose;
    table.error_fn = memoryError;
    table.user_data = nullptr;
    return table;
}

quint32 le16(const QByteArray &bytes, qint64 at) {
    return quint32(quint8(bytes[int(at)])) | quint32(quint8(bytes[int(at) + 1])) << 8;
}

quint32 le32(const QByteArray &bytes, qint64 at) {
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}
