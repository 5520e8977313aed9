// Opens the input as an archive through the engine, walks its directory and
// reads every entry plain and raw, without and with a password.

#include <QBuffer>
#include <QByteArray>

#include <cstdint>
#include <cstring>
#include <vector>

#include <plovit/engine/zip_reader.h>

#include "fuzz_common.h"

namespace {

const uint32_t kReadChunk = 7000; // not a divisor of the engine's load size

// Reads the open entry to its end or to its first failure, checking what the
// engine promises about counts, position and end.
qint64 readOpenEntry(zr_handle *handle, const zr_entry_info &info, bool raw, qint64 bound) {
    std::vector<unsigned char> buffer(kReadChunk + 16);
    qint64 total = 0;
    for (;;) {
        const int got = zr_read_entry(handle, buffer.data(), kReadChunk);
        if (got < 0)
            break;
        FUZZ_CHECK(uint32_t(got) <= kReadChunk);
        if (got == 0) {
            // Nothing more comes once the end has been reported.
            FUZZ_CHECK(zr_read_entry(handle, buffer.data(), kReadChunk) <= 0);
            break;
        }
        total += got;
        FUZZ_CHECK(zr_entry_tell(handle) == int32_t(total));
        FUZZ_CHECK(zr_entry_tell64(handle) == total);
        if (raw)
            FUZZ_CHECK(total <= qint64(info.compressed_size));
        else
            FUZZ_CHECK(total <= qint64(info.uncompressed_size));
        FUZZ_CHECK(total <= bound);
    }
    const int eof = zr_entry_eof(handle);
    FUZZ_CHECK(eof == 0 || eof == 1);
    return total;
}

qint64 readEntry(zr_handle *handle, const zr_entry_info &info, bool raw, const char *password,
                 qint64 bound) {
    int method = -1;
    int level = -1;
    const int opened = zr_open_entry(handle, &method, &level, raw ? 1 : 0, password);
    qint64 total = 0;
    if (opened == ZA_OK) {
        FUZZ_CHECK(uint32_t(method) == info.method);
        FUZZ_CHECK(level == 1 || level == 2 || level == 6 || level == 9);
        const int extraSize = zr_get_local_extra(handle, nullptr, 0);
        FUZZ_CHECK(extraSize >= 0 && extraSize <= 0xFFFF);
        std::vector<unsigned char> extra(size_t(extraSize) + 1);
        const int copied = zr_get_local_extra(handle, extra.data(), uint32_t(extraSize));
        FUZZ_CHECK(copied == extraSize || copied < 0);
        total = readOpenEntry(handle, info, raw, bound);
    }
    // A failed password open leaves the entry open; closing settles it either way.
    const int closed = zr_close_entry(handle);
    FUZZ_CHECK(closed <= 0);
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
    zr_handle *handle = zr_open(&device, nullptr);
    if (handle == nullptr) {
        FUZZ_CHECK(!device.isOpen());
        return 0;
    }

    zr_global_info global;
    FUZZ_CHECK(zr_get_global_info(handle, &global) == ZA_OK);
    // A ZIP64 end record may claim any count of entries; the walk below is
    // bounded by the input whatever the count says.
    FUZZ_CHECK(global.comment_size <= 0xFFFF);
    std::vector<char> comment(global.comment_size + 1);
    const int commentRead = zr_get_global_comment(handle, comment.data(), global.comment_size + 1);
    FUZZ_CHECK(commentRead < 0 || uint32_t(commentRead) == global.comment_size);

    // Every entry's output together is bounded by what the input can back.
    const qint64 bound = FuzzSupport::outputBound(size);
    qint64 delivered = 0;
    bool located = false;
    int visited = 0;
    for (int status = zr_go_to_first_entry(handle); status == ZA_OK;
         status = zr_go_to_next_entry(handle)) {
        // Headers are at least 46 bytes each, so the walk is bounded by the input.
        FUZZ_CHECK(++visited <= int(size / 46) + 1);
        zr_entry_info info;
        FUZZ_CHECK(zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) == ZA_OK);
        std::vector<char> name(info.name_size + 1);
        std::vector<char> extra(info.extra_size + 1);
        std::vector<char> entryComment(info.comment_size + 1);
        const int described = zr_get_entry_info(handle, nullptr, name.data(), uint32_t(name.size()),
                                                extra.data(), uint32_t(extra.size()),
                                                entryComment.data(), uint32_t(entryComment.size()));
        if (described != ZA_OK)
            continue;

        zr_entry_pos pos;
        FUZZ_CHECK(zr_get_entry_pos(handle, &pos) == ZA_OK);

        delivered += readEntry(handle, info, false, nullptr, bound);
        delivered += readEntry(handle, info, true, nullptr, bound);
        delivered += readEntry(handle, info, false, "secret", bound);
        delivered += readEntry(handle, info, true, "secret", bound);
        // Four readings of each entry, so four times the bound.
        FUZZ_CHECK(delivered <= 4 * bound);

        // The first entry's name, looked up from elsewhere in the directory,
        // must land on an entry again; the walk then goes on from where it was.
        if (!located && info.name_size > 0 && info.name_size < ZR_MAX_NAME &&
            memchr(name.data(), '\0', info.name_size) == nullptr) {
            located = true;
            if (zr_locate_entry(handle, name.data(), 1) == ZA_OK) {
                std::vector<char> found(ZR_MAX_NAME + 1);
                if (zr_get_entry_info(handle, nullptr, found.data(), ZR_MAX_NAME, nullptr, 0,
                                      nullptr, 0) == ZA_OK)
                    FUZZ_CHECK(strcmp(found.data(), name.data()) == 0);
            }
            if (zr_go_to_entry_pos(handle, &pos) != ZA_OK)
                break;
        }
    }
    FUZZ_CHECK(zr_close(handle) == ZA_OK);
    FUZZ_CHECK(!device.isOpen());
    return 0;
}
