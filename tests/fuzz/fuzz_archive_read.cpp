// Opens the input as an archive through Plovit on an in-memory device, walks
// the directory and reads every entry through PlovitFile: plain and raw,
// without and with a password, then once more selected by name.

#include <QBuffer>
#include <QByteArray>

#include <plovit/archive.h>
#include <plovit/entry_info.h>
#include <plovit/entry_stream.h>

#include "fuzz_common.h"

namespace {

qint64 readStream(Plovit &zip, bool raw, const char *password, qint64 bound) {
    PlovitFile entry(&zip);
    int method = -1;
    int level = -1;
    if (!entry.open(QIODevice::ReadOnly, &method, &level, raw, password)) {
        FUZZ_CHECK(entry.getZipError() != ZA_OK);
        FUZZ_CHECK(!entry.isOpen());
        return 0;
    }
    FUZZ_CHECK(entry.isRaw() == raw);
    const qint64 declared = entry.size();
    qint64 total = 0;
    char buffer[5000];
    for (;;) {
        const qint64 got = entry.read(buffer, sizeof buffer);
        if (got <= 0) {
            FUZZ_CHECK(got == 0 || entry.getZipError() != ZA_OK);
            break;
        }
        total += got;
        FUZZ_CHECK(total <= declared);
        FUZZ_CHECK(total <= bound);
    }
    // getChar at the end must not invent a byte.
    char extra = 0;
    if (entry.getZipError() == ZA_OK && total == declared)
        FUZZ_CHECK(!entry.getChar(&extra));
    entry.close();
    if (entry.isOpen()) {
        // A failed close keeps the stream open with the reason in its status.
        FUZZ_CHECK(entry.getZipError() != ZA_OK);
        FUZZ_CHECK(!entry.errorString().isEmpty());
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FuzzSupport::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QBuffer device(&bytes);
    Plovit zip(&device);
    if (!zip.open(Plovit::mdUnzip)) {
        FUZZ_CHECK(zip.getZipError() == ZA_OPEN_ERROR);
        return 0;
    }
    const int count = zip.getEntriesCount();
    FUZZ_CHECK(count >= 0 && count <= 0xFFFF);
    zip.getComment();

    const qint64 bound = FuzzSupport::outputBound(size);
    qint64 delivered = 0;
    QStringList names;
    PlovitFileInfo info;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        FUZZ_CHECK(zip.hasCurrentFile());
        FUZZ_CHECK(names.size() <= int(size / 46));
        if (!zip.getCurrentFileInfo(&info))
            continue;
        zip.getCurrentFileName();
        names.append(info.name);
        delivered += readStream(zip, false, nullptr, bound);
        delivered += readStream(zip, true, nullptr, bound);
        delivered += readStream(zip, false, "secret", bound);
        FUZZ_CHECK(delivered <= 3 * bound);
    }

    // Selecting by name lands on an entry of that name, or on nothing.
    // (An empty name only deselects.)
    if (!names.isEmpty() && !names.first().isEmpty() &&
        zip.setCurrentFile(names.first(), Plovit::csInsensitive)) {
        FUZZ_CHECK(zip.hasCurrentFile());
        readStream(zip, false, nullptr, bound);
    }
    zip.close();
    FUZZ_CHECK(zip.getZipError() == ZA_OK);
    FUZZ_CHECK(!zip.isOpen());

    // Adding to the same bytes: the writer loads the directory as the end
    // record describes it, and must take no more than the input backs.
    QByteArray copy(reinterpret_cast<const char *>(data), int(size));
    QBuffer target(&copy);
    Plovit adding(&target);
    if (adding.open(Plovit::mdAdd)) {
        {
            PlovitFile entry(&adding);
            if (entry.open(QIODevice::WriteOnly, PlovitNewInfo(QStringLiteral("added.txt")))) {
                FUZZ_CHECK(entry.write("added", 5) == 5);
                entry.close();
            }
        }
        adding.close();
        FUZZ_CHECK(copy.size() <= int(size) + 4096);
    }
    return 0;
}
