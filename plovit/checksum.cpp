#include "checksum.h"

#include <zlib.h>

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

} // namespace

PloCrc32::PloCrc32() {
    reset();
}

quint32 PloCrc32::calculate(const QByteArray &data) {
    return continueChecksum(crc32, quint32(crc32(0L, Z_NULL, 0)), data);
}

void PloCrc32::reset() {
    checksum = quint32(crc32(0L, Z_NULL, 0));
}

void PloCrc32::update(const QByteArray &data) {
    checksum = continueChecksum(crc32, checksum, data);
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
