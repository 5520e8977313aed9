/*
 * Inflates a large indexed entry on several threads while handing its bytes out in order, and
 * falls back to the engine's ordinary stream when a segment fails. The reader's current entry is
 * first checked for a usable index, then opened raw, so that the segment run takes compressed
 * bytes through plovitReadRawEntry. Reads copy from the run's current piece and count what was
 * delivered; that count tells a fallback how much to skip and tells close whether the CRC can be
 * judged. The reader handle stays the caller's and must stay on this entry until close.
 */
#include "entry_segments_p.h"

#include <algorithm>
#include <cstring>

#include <plovit/engine/zip_records.h>
#include <plovit/engine/zip_status.h>

#include "worker_pool_p.h"

namespace {

// Read-ahead one entry holds at most: enough segments in flight for every
// core, within a bound a program reading many entries can afford.
const quint64 kMostReadAhead = 64u * 1024 * 1024;

void postToSharedPool(void *, void (*job)(void *), void *context) {
    PlovitThreads::sharedPool().post([job, context] { job(context); });
}

} // namespace

// Works in two passes: the first fetches the fixed fields, which rule out unsuitable entries
// cheaply and give the extra field's size, and the second fetches the extra bytes themselves.
bool plovitFindSegments(zr_handle *handle, PlovitSegmentedEntry *entry) {
    zr_entry_info info;
    if (zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != ZA_OK ||
        info.method != ZIP_METHOD_DEFLATED || (info.flags & 1) != 0 || info.extra_size == 0 ||
        info.uncompressed_size64 < quint64(plovitSegmentedMinimum))
        return false;
    // The segments found below point into this buffer, so it must not be resized or freed while
    // they are in use.
    entry->extra.resize(info.extra_size);
    if (zr_get_entry_info(handle, &info, nullptr, 0, entry->extra.data(), info.extra_size, nullptr,
                          0) != ZA_OK)
        return false;
    entry->crc = info.crc;
    entry->compressed = info.compressed_size64;
    return zbi_find_segments(entry->extra.data(), info.extra_size, info.compressed_size64,
                             info.uncompressed_size64, &entry->segments) == ZA_OK;
}

// Succeeds only when the full length was read; an early end of the data counts as a failure just
// as a read error does.
int plovitReadRawEntry(void *handle, unsigned char *bytes, size_t length) {
    while (length > 0) {
        // Pieces of at most 1 GiB keep the count within a signed int.
        const uint32_t piece = uint32_t(std::min<size_t>(length, 1u << 30));
        const int count = zr_read_entry(static_cast<zr_handle *>(handle), bytes, piece);
        if (count <= 0)
            return ZA_ERRNO;
        bytes += count;
        length -= size_t(count);
    }
    return ZA_OK;
}

// A null result leaves the entry closed, so the caller can open it the usual way.
std::unique_ptr<PlovitSegmentedRead> PlovitSegmentedRead::open(zr_handle *handle, int threads,
                                                               quint64 memoryLimit) {
    if (threads <= 0)
        threads = PlovitThreads::threadCount(0);
    std::unique_ptr<PlovitSegmentedRead> read(new PlovitSegmentedRead);
    if (threads <= 1 || !plovitFindSegments(handle, &read->m_entry))
        return nullptr;
    zsr_settings settings{};
    // The calling thread is one of the threads: 8 threads mean 7 helpers.
    settings.helpers = threads - 1;
    settings.post = postToSharedPool;
    settings.memory_limit = std::min(kMostReadAhead, memoryLimit);
    int method = 0, level = 0;
    if (zr_open_entry(handle, &method, &level, 1, nullptr) != ZA_OK)
        return nullptr;
    read->m_handle = handle;
    // The run is given the address of the segments inside the heap object, which stays put when
    // the unique_ptr is moved.
    read->m_run = zsr_start(&read->m_entry.segments, &settings);
    if (!read->m_run) {
        zr_close_entry(handle);
        return nullptr;
    }
    return read;
}

// Ends the run only; the engine's entry is closed by close(), not here.
PlovitSegmentedRead::~PlovitSegmentedRead() {
    zsr_end(m_run);
}

// The bytes handed out so far are right; the stream picks up behind them.
int PlovitSegmentedRead::resumeAsStream() {
    zsr_end(m_run);
    m_run = nullptr;
    m_streaming = true;
    // The entry is open raw, so it is closed and reopened for inflating, which starts again at its
    // first byte.
    zr_close_entry(m_handle);
    int status = zr_open_entry(m_handle, nullptr, nullptr, 0, nullptr);
    std::vector<char> skipped(size_t(std::min<quint64>(m_delivered, 1u << 20)));
    // Inflates and discards what the caller already has, in steps of at most 1 MiB: 2.5 MiB
    // delivered takes at least three reads. A stream that ends before that point contradicts the
    // delivered bytes and is reported as a CRC error.
    for (quint64 left = m_delivered; status == ZA_OK && left > 0;) {
        const int count = zr_read_entry(m_handle, skipped.data(),
                                        uint32_t(std::min<quint64>(left, skipped.size())));
        if (count < 0)
            status = count;
        else if (count == 0)
            status = ZA_CRC_ERROR;
        else
            left -= quint64(count);
    }
    return status;
}

qint64 PlovitSegmentedRead::read(char *data, qint64 maxSize) {
    qint64 copied = 0;
    while (!m_streaming && copied < maxSize) {
        if (m_left == 0) {
            const int status = zsr_next(m_run, plovitReadRawEntry, m_handle, &m_bytes, &m_left);
            if (status == ZA_END_OF_LIST)
                return copied;
            if (status != ZA_OK) {
                // What came before is delivered first; the stream takes over.
                if (copied > 0) {
                    // With nothing left over, the next call asks the run again, and a failure met
                    // before any byte is copied then switches to the stream.
                    m_left = 0;
                    return copied;
                }
                const int resumed = resumeAsStream();
                if (resumed != ZA_OK)
                    return resumed;
                break;
            }
        }
        // A piece may outlast the request: with 100 bytes left and room for 30, 30 are copied and
        // 70 wait for the next call.
        const size_t take = size_t(std::min<quint64>(m_left, quint64(maxSize - copied)));
        memcpy(data + copied, m_bytes, take);
        m_bytes += take;
        m_left -= take;
        copied += qint64(take);
        m_delivered += take;
    }
    if (copied > 0 || !m_streaming)
        return copied;
    // Reached only in streaming mode with nothing copied, so the data starts at the front of the
    // buffer.
    const int count =
        zr_read_entry(m_handle, data, uint32_t(std::min<qint64>(maxSize, 0x7FFFFFFF)));
    if (count > 0)
        m_delivered += quint64(count);
    return count;
}

bool PlovitSegmentedRead::atEnd() const {
    if (m_streaming)
        return zr_entry_eof(m_handle) != 0;
    return m_delivered >= m_entry.segments.uncompressed;
}

int PlovitSegmentedRead::close() {
    // An entry read only in part has no complete CRC to compare, so it closes without that check.
    const bool whole = !m_streaming && m_delivered == m_entry.segments.uncompressed;
    if (whole && zsr_crc(m_run) != m_entry.crc) {
        // The stream reads the entry once more for its verdict: a CRC error,
        // or zlib's words where a lenient decoder took bad codes.
        const int status = resumeAsStream();
        if (status != ZA_OK) {
            // The entry is closed all the same, but the status that explains the failure is the
            // one returned.
            zr_close_entry(m_handle);
            return status;
        }
    }
    if (m_streaming)
        return zr_close_entry(m_handle);
    zsr_end(m_run);
    // Cleared so that the destructor does not end the same run a second time.
    m_run = nullptr;
    return zr_close_entry(m_handle);
}
