// The in-memory device behind a custom file-function table, for the engine tests.

#include "memorydevice.h"

#include <cstring>

namespace {

// File functions over a MemoryDevice, which keeps its bytes in an array that stands for the
// offsets from base on, so large offsets need no storage in front of it. Opening hands back the
// target itself as the stream; the other functions cast it back and share its pos. With zeroHole
// set, the range below base can be used too: its start lives in head and the rest may hold only
// zeros. The two tables differ in tell and seek, which take 32-bit or 64-bit offsets.
MemoryDevice *asMemory(void *stream) {
    return static_cast<MemoryDevice *>(stream);
}

// Nothing is allocated, so the device must outlive the stream. The mode is ignored: openAtStart
// alone decides where pos begins.
void *memoryOpen(void *, void *target, int) {
    MemoryDevice *device = asMemory(target);
    device->pos = device->openAtStart ? 0 : device->size();
    return device;
}

// Reads by the zero-hole rule, piece by piece: head, zeros, kept bytes.
uint32_t readByRule(MemoryDevice *device, void *buffer, uint32_t size) {
    char *out = static_cast<char *>(buffer);
    // The qMax keeps end from falling in front of pos when pos is past the end: at pos 120 of 100
    // bytes, end is 120 and the read gives 0.
    const quint64 end = qMin<quint64>(device->pos + size, qMax(device->size(), device->pos));
    quint64 at = device->pos;
    // Each turn stops at the edge of one region. With a 10-byte head and base 100, reading 200
    // bytes from 5 takes 5 from head, 90 zeros and 105 from bytes, if the device is that long.
    while (at < end) {
        quint64 count = 0;
        if (at < quint64(device->head.size())) {
            count = qMin<quint64>(end, quint64(device->head.size())) - at;
            memcpy(out, device->head.constData() + at, size_t(count));
        } else if (at < device->base) {
            count = qMin(end, device->base) - at;
            memset(out, 0, size_t(count));
        } else {
            count = end - at;
            memcpy(out, device->bytes.constData() + (at - device->base), size_t(count));
        }
        out += count;
        at += count;
    }
    const uint32_t got = uint32_t(at - device->pos);
    device->pos = at;
    return got;
}

// Compares in pieces of up to 4096 bytes, so 5000 bytes take one of 4096 and one of 904. A count
// of 0 passes.
bool allZeros(const char *bytes, quint64 count) {
    static const char zeros[4096] = {};
    for (quint64 done = 0; done < count; done += sizeof zeros) {
        const size_t piece = size_t(qMin<quint64>(sizeof zeros, count - done));
        if (memcmp(bytes + done, zeros, piece) != 0)
            return false;
    }
    return true;
}

// Writes by the zero-hole rule: the part in front of base goes to head, or
// must be zeros; the rest is kept as usual.
bool writeInFrontOfBase(MemoryDevice *device, const char *bytes, quint64 count) {
    const quint64 inHead = device->pos < quint64(device->head.size())
                               ? qMin<quint64>(count, quint64(device->head.size()) - device->pos)
                               : 0;
    memcpy(device->head.data() + device->pos, bytes, size_t(inHead));
    // Between head and base there is nowhere to keep a byte, so anything but zero is refused.
    return allZeros(bytes + inHead, count - inHead);
}

uint32_t memoryRead(void *, void *stream, void *buffer, uint32_t size) {
    MemoryDevice *device = asMemory(stream);
    // Only the start of a read counts: with failReadsFrom 100, a read at 90 may run past 100, and
    // one starting at 100 fails. A negative value turns this off.
    if (device->failReadsFrom >= 0 && device->pos >= quint64(device->failReadsFrom))
        return uint32_t(-1);
    if (device->zeroHole)
        return readByRule(device, buffer, size);
    // Bytes below base were never kept: reading them must fail, not read
    // in front of the array.
    if (device->pos < device->base)
        return uint32_t(-1);
    // The comparison keeps the unsigned subtraction from wrapping when pos is past the end.
    const quint64 available = device->pos < device->size() ? device->size() - device->pos : 0;
    const quint64 count = qMin<quint64>(available, size);
    memcpy(buffer, device->bytes.constData() + (device->pos - device->base), size_t(count));
    device->pos += count;
    return uint32_t(count);
}

uint32_t memoryWrite(void *, void *stream, const void *buffer, uint32_t size) {
    MemoryDevice *device = asMemory(stream);
    if (device->refuseWrites || (device->pos < device->base && !device->zeroHole))
        return 0;
    device->writeSizes.append(size);
    if (device->pos < device->base) {
        // A write across base is split: at pos 90 with base 100, 30 bytes make a front of 10 and a
        // rest of 20.
        const quint64 front = qMin<quint64>(size, device->base - device->pos);
        if (!writeInFrontOfBase(device, static_cast<const char *>(buffer), front))
            return 0;
        device->pos += front;
        device->highestEnd = qMax(device->highestEnd, device->pos);
        if (front == size)
            return size;
        const uint32_t rest = uint32_t(size - front);
        // The nested call logs its own size, so this entry goes to leave one per write.
        device->writeSizes.removeLast();
        // Here pos equals base, so the nested call takes the ordinary path and goes no deeper.
        return memoryWrite(nullptr, stream, static_cast<const char *>(buffer) + front, rest) == rest
                   ? size
                   : uint32_t(front);
    }
    const quint64 end = device->pos + size;
    // Only the distance from base has to fit an int; pos itself may be far larger.
    const int at = int(device->pos - device->base);
    if (int(end - device->base) > device->bytes.size())
        device->bytes.resize(int(end - device->base));
    memcpy(device->bytes.data() + at, buffer, size);
    device->pos = end;
    device->highestEnd = qMax(device->highestEnd, end);
    return size;
}

int32_t memoryTell(void *, void *stream) {
    // Keeps the low 32 bits, so position 4294967312 is told as 16.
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

int64_t memoryTell64(void *, void *stream) {
    return qint64(asMemory(stream)->pos);
}

// A distance from the end that exceeds the size is refused and leaves pos alone, where subtracting
// would wrap. Seeking past the end is allowed.
int32_t memorySeek64(void *, void *stream, uint64_t offset, int origin) {
    MemoryDevice *device = asMemory(stream);
    if (device->refuseSeeks)
        return -1;
    if (origin == ZF_SEEK_FROM_START)
        device->pos = offset;
    else if (origin == ZF_SEEK_FROM_CURRENT)
        device->pos += offset;
    else if (offset <= device->size())
        device->pos = device->size() - offset;
    else
        return 1;
    return 0;
}

// The device and its bytes stay after closing, even when closeResult reports a failure.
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
    // The functions find their device through the stream, so none is needed here.
    table.user_data = nullptr;
    return table;
}

zlib_filefunc64_def_s memoryTable64() {
    zlib_filefunc64_def_s table;
    table.open_fn = memoryOpen;
    table.read_fn = memoryRead;
    table.write_fn = memoryWrite;
    table.tell_fn = memoryTell64;
    table.seek_fn = memorySeek64;
    table.close_fn = memoryClose;
    table.error_fn = memoryError;
    table.user_data = nullptr;
    return table;
}

// Going through quint8 keeps a negative char from spreading its sign into the high bits. Both at
// and at + 1 must lie within bytes.
quint32 le16(const QByteArray &bytes, qint64 at) {
    return quint32(quint8(bytes[int(at)])) | quint32(quint8(bytes[int(at) + 1])) << 8;
}

// The low half comes first: the bytes 50 4B 03 04 give 0x04034B50.
quint32 le32(const QByteArray &bytes, qint64 at) {
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}
