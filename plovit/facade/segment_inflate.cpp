#include "segment_inflate.h"

#include <algorithm>

#include <plovit/engine/segment_reader.h>
#include <plovit/engine/zip_records.h>
#include <plovit/engine/zip_status.h>

#include "fs.h"
#include "memory_budget.h"

namespace PlovitFacade {

namespace {

void postToPool(void *context, void (*job)(void *), void *jobContext) {
    (*static_cast<const std::function<void(std::function<void()>)> *>(context))(
        [job, jobContext] { job(jobContext); });
}

bool isSet(const std::atomic<bool> *flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

// Holds a reservation from the call's budget for as long as it lives.
struct Reservation {
    MemoryBudget *budget = nullptr;
    uint64_t bytes = 0;
    ~Reservation() {
        if (budget)
            budget->release(bytes);
    }
};

} // namespace

SegmentOutcome copySegments(const SegmentCopy &copy, const PlovitSegmentedEntry &entry,
                            qint64 *written) {
    *written = 0;
    zsr_settings settings{};
    settings.helpers = copy.helpers;
    settings.post = copy.postHelper ? postToPool : nullptr;
    settings.post_context =
        const_cast<std::function<void(std::function<void()>)> *>(&copy.postHelper);
    Reservation reservation;
    if (copy.budget) {
        const uint64_t bytes = zsr_memory_needed(&entry.segments, &settings);
        if (!copy.budget->reserve(bytes))
            return SegmentOutcome::Resume;
        reservation.budget = copy.budget;
        reservation.bytes = bytes;
    }
    int method = 0, level = 0;
    if (zr_open_entry(copy.handle, &method, &level, 1, nullptr) != ZA_OK)
        return SegmentOutcome::Resume;
    zsr_run *run = zsr_start(&entry.segments, &settings);
    if (!run) {
        zr_close_entry(copy.handle);
        return SegmentOutcome::Resume;
    }
    // A valid stream makes at most about 1032 bytes of each compressed one:
    // an entry that claims more than that fails before it could fill the room.
    copy.file->preallocate(
        qint64(std::min<uint64_t>(entry.segments.uncompressed, entry.compressed * 1032 + 1024)));
    SegmentOutcome outcome = SegmentOutcome::Done;
    for (;;) {
        const unsigned char *bytes = nullptr;
        size_t length = 0;
        const int status = zsr_next(run, plovitReadRawEntry, copy.handle, &bytes, &length);
        if (status == ZA_END_OF_LIST)
            break;
        if (isSet(copy.cancel) || isSet(copy.stop))
            outcome = SegmentOutcome::Stopped;
        else if (status != ZA_OK)
            outcome = SegmentOutcome::Resume;
        else if (!copy.file->writeAll(reinterpret_cast<const char *>(bytes), qint64(length)))
            outcome = SegmentOutcome::Failed;
        if (outcome != SegmentOutcome::Done)
            break;
        if (copy.counting)
            copy.counting->reach(qint64(zsr_delivered(run)));
    }
    *written = qint64(zsr_delivered(run));
    const uint32_t crc = zsr_crc(run);
    zsr_end(run);
    zr_close_entry(copy.handle);
    // The stream reads the entry once more for its verdict, writing nothing:
    // a CRC error, or zlib's words where a lenient decoder took bad codes.
    if (outcome == SegmentOutcome::Done && crc != entry.crc)
        return SegmentOutcome::Resume;
    return outcome;
}

} // namespace PlovitFacade
