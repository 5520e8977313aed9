#include "checksum.h"

#include <zlib.h>

#include "engine/zip_crc.h"

namespace {

// zlib counts in uInt, which a Qt 6 byte array may outgrow; feed it in pieces.
template <typename Function>
quint32 continueChecksum(Function function, quint32 running, const QByteArray &data) {
    const auto *bytes = reinterpret_cast<const Bytef *>(data.constData());
    qint64 left = data.size();
    const qint64 piece = 0x40000000;
    while (left > 0) {
        const uInt n = uInt(qMin(left, piece));
        running = quint32(function(running, bytes, n));
        bytes += n;
        left -= n;
    }
    return running;
}

// The engine's CRC-32 takes any length and folds where the CPU can; it gives
// zlib's values.
quint32 continueCrc32(quint32 running, const QByteArray &data) {
    // No bytes leave the value as it is (zcrc_update would restart on a null).
    if (data.isEmpty())
        return running;
    return zcrc_update(running, reinterpret_cast<const unsigned char *>(data.constData()),
                       size_t(data.size()));
}

} // namespace

PloCrc32::PloCrc32() {
    reset();
}

quint32 PloCrc32::calculate(const QByteArray &data) {
    return continueCrc32(0, data);
}

void PloCrc32::reset() {
    checksum = 0;
}

void PloCrc32::update(const QByteArray &data) {
    checksum = continueCrc32(checksum, data);
}

quint32 PloCrc32::value() {
    return checksum;
}

PloAdler32::PloAdler32() {
    reset();
}

quint32 PloAdler32::calculate(const QByteArray &data) {
    return continueChecksum(adler32, quint32(adler32(0L, Z_NULL, 0)), data);
}

void PloAdler32::reset() {
    checksum = quint32(adler32(0L, Z_NULL, 0));
}

void PloAdler32::update(const QByteArray &data) {
    checksum = continueChecksum(adler32, checksum, data);
}

quint32 PloAdler32::value() {
    return checksum;
}
