#ifndef PLOVIT_FACADE_SEGMENT_INFLATE_H
#define PLOVIT_FACADE_SEGMENT_INFLATE_H

// One large entry inflated on many threads: an entry whose central header
// indexes its independent segments is read in order by the thread that owns
// its file, inflated a segment at a time by that thread and by helpers it
// posts to the pool, and written in order again. Nothing here is exported
// from the library.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <plovit/engine/block_index.h>
#include <plovit/engine/zip_reader.h>

namespace PlovitFacade {

class MemoryBudget;
class NewFile;

// The current entry of a reader, as far as inflating it in segments goes.
struct SegmentedEntry {
    std::vector<unsigned char> extra; // the central extra bytes the segments point into
    zbi_segments segments{};
    uint32_t crc = 0;
    uint64_t compressed = 0;
};

// Entries smaller than this inflate as one stream: their file is written in
// about the time the helpers would take to start.
const qint64 segmentedEntryMinimum = 8 * 1024 * 1024;

// True when the reader's current entry is deflated, not encrypted, of at
// least segmentedEntryMinimum bytes and indexed (the index fits its sizes).
bool findSegments(zr_handle *handle, SegmentedEntry *entry);

struct SegmentCopy {
    zr_handle *handle = nullptr; // at the entry, which is not open yet
    NewFile *file = nullptr;
    int helpers = 0; // threads that may help, beside the caller's
    std::function<void(std::function<void()>)> postHelper; // runs a job on another thread
    MemoryBudget *budget = nullptr;                        // may be null
    const std::atomic<bool> *cancel = nullptr;
    const std::atomic<bool> *stop = nullptr;
};

enum class SegmentOutcome {
    Done,     // every byte written and the CRC checked
    Resume,   // read the entry as one stream from *written bytes on
    Failed,   // writing the file failed
    CrcError, // every segment inflated, but not to the entry's CRC
    Stopped
};
// Inflates the entry into the file, closing the raw read it opens. A segment
// that does not inflate on its own leaves the bytes before it written:
// Resume then, and the stream's decoder tells what is wrong after them.
SegmentOutcome copySegments(const SegmentCopy &copy, const SegmentedEntry &entry, qint64 *written);

} // namespace PlovitFacade

#endif
