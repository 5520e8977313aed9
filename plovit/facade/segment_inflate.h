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

#include <plovit/entry_segments_p.h>

#include "progress_meter.h"

namespace PlovitFacade {

class MemoryBudget;
class NewFile;

struct SegmentCopy {
    zr_handle *handle = nullptr; // at the entry, which is not open yet
    NewFile *file = nullptr;
    int helpers = 0; // threads that may help, beside the caller's
    std::function<void(std::function<void()>)> postHelper; // runs a job on another thread
    MemoryBudget *budget = nullptr;                        // may be null
    const std::atomic<bool> *cancel = nullptr;
    const std::atomic<bool> *stop = nullptr;
    ProgressMeter::Entry *counting = nullptr; // told of the bytes written (may be null)
};

enum class SegmentOutcome {
    Done,   // every byte written and the CRC checked
    Resume, // read the entry as one stream from *written bytes on
    Failed, // writing the file failed
    Stopped
};
// Inflates the entry (plovitFindSegments found it) into the file, closing
// the raw read it opens. A segment that does not inflate on its own leaves
// the bytes before it written: Resume then, and the stream's decoder tells
// what is wrong after them; so does a CRC that the bytes do not match, when
// all of them are written (the stream then reads them again for its verdict).
SegmentOutcome copySegments(const SegmentCopy &copy, const PlovitSegmentedEntry &entry,
                            qint64 *written);

} // namespace PlovitFacade

#endif
