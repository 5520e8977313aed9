// Reads the input front to back as an archive on a sequential device: every
// entry moved to, its information taken before and after its data, its data
// read plain or raw (alternately, without and with a password), some entries
// left unread for the reader to pass over, and the directory and end records
// checked where the walk reaches them.

#include <QByteArray>
#include <QIODevice>

#include <plovit/archive.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "fuzz_common.h"

namespace {

// Bytes that arrive in pieces and cannot be sought, as from a pipe; the
// piece size comes from the input, so that records split everywhere.
class PipeDevice : public QIODevice {
public:
    PipeDevice(const QByteArray &bytes, qint64 piece) : m_bytes(bytes), m_piece(piece) {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        return m_bytes.size() - m_at + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override {
        const qint64 count = qMin(qMin(maxSize, m_piece), qint64(m_bytes.size()) - m_at);
        if (count <= 0)
            return 0;
        memcpy(data, m_bytes.constData() + m_at, size_t(count));
        m_at += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_piece;
    qint64 m_at = 0;
};

// Reads the entry to its end, or as far as bound: bzip2, xz and zstd data
// may legally grow far beyond deflate's thousandfold, so a long entry is a
// reason to stop, not a finding. What a local header declares is never
// passed.
qint64 readEntry(Plovit &zip, bool raw, const char *password, qint64 bound, qint64 declared) {
    PlovitFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly, nullptr, nullptr, raw, password)) {
        FUZZ_CHECK(entry.getZipError() != ZA_OK);
        FUZZ_CHECK(!entry.isOpen());
        return 0;
    }
    qint64 total = 0;
    char buffer[3000];
    for (;;) {
        const qint64 got = entry.read(buffer, sizeof buffer);
        if (got <= 0) {
            FUZZ_CHECK(got == 0 || entry.getZipError() != ZA_OK);
            break;
        }
        total += got;
        FUZZ_CHECK(declared < 0 || total <= declared);
        if (total > bound)
            break;
    }
    entry.close();
    if (entry.isOpen())
        FUZZ_CHECK(entry.getZipError() != ZA_OK && !entry.errorString().isEmpty());
    return total;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzSupport::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    // The last byte chooses the piece size; the archive is the whole input.
    const qint64 piece = size > 0 ? 1 + (data[size - 1] % 64) * 97 : 1;
    PipeDevice device(bytes, piece);
    device.open(QIODevice::ReadOnly);
    Plovit zip(&device);
    // A dictionary or window the data declares is taken up to the memory
    // limit (1 GiB by default): held below the fuzzer's malloc limit, a
    // refusal is the answer, and a larger allocation a finding.
    zip.setMemoryLimit(32 << 20);
    if (!zip.open(Plovit::mdUnzip))
        return 0;
    const qint64 bound = FuzzSupport::outputBound(size);
    int number = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile(), ++number) {
        PlovitFileInfo before;
        FUZZ_CHECK(zip.getCurrentFileInfo(&before));
        FUZZ_CHECK(zip.getCurrentFileNumber() == number);
        // Every third entry is left for the reader to pass over unread.
        if (number % 3 != 2) {
            const bool raw = number % 2 == 1;
            // Sizes the local header declares bound a plain read.
            const bool sized = !(before.flags & 0x0008) && !raw;
            readEntry(zip, raw, number % 4 == 0 ? "secret" : nullptr, bound,
                      sized ? qint64(before.uncompressedSize64) : -1);
            PlovitFileInfo after;
            FUZZ_CHECK(zip.getCurrentFileInfo(&after));
            FUZZ_CHECK(after.name == before.name);
        }
    }
    if (zip.getZipError() == ZA_OK) {
        FUZZ_CHECK(zip.getEntriesCount() == number);
        zip.getComment();
    } else {
        FUZZ_CHECK(!zip.errorString().isEmpty());
    }
    zip.close();
    return 0;
}
