#include "segment_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <plovit/engine/zip_crc.h>
#include <plovit/engine/zip_records.h>
#include <plovit/engine/zip_status.h>

#include "fs.h"
#include "memory_budget.h"

namespace PlovitFacade {

namespace {

// Segments in flight per thread: one being inflated, about half another
// read or written meanwhile; within a bound on the memory they hold.
const qint64 mostSlotBytes = 96 * 1024 * 1024;

struct Slot {
    enum State { Free, Pending, Inflating, Done };
    std::unique_ptr<unsigned char[]> in;
    size_t inCapacity = 0;
    std::unique_ptr<unsigned char[]> out;
    size_t outCapacity = 0;
    uint32_t segment = 0;
    size_t inLength = 0;
    size_t outLength = 0;
    State state = Free;
    int status = ZA_OK;
    uint32_t crc = 0;
};

// What the owner and its helpers share; helpers that start late, or finish
// after the owner gave up, still find it alive.
struct Run {
    std::mutex mutex;
    std::condition_variable pending; // helpers wait here for a segment
    std::condition_variable done;    // the owner waits here for its next one
    std::vector<Slot> ring;
    uint32_t lastSegment = 0;
    bool finished = false;

    // Takes a pending segment and inflates it with the lock released;
    // false when none is pending.
    bool inflateOne(std::unique_lock<std::mutex> &lock) {
        auto pending = std::find_if(ring.begin(), ring.end(),
                                    [](const Slot &slot) { return slot.state == Slot::Pending; });
        if (pending == ring.end())
            return false;
        Slot &slot = *pending;
        slot.state = Slot::Inflating;
        lock.unlock();
        slot.status =
            zbi_inflate_segment(slot.in.get(), slot.inLength, slot.segment == lastSegment ? 1 : 0,
                                slot.out.get(), slot.outLength);
        slot.crc = slot.status == ZA_OK ? zcrc_update(0, slot.out.get(), slot.outLength) : 0;
        lock.lock();
        slot.state = Slot::Done;
        done.notify_one();
        return true;
    }

    void help() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished) {
            if (!inflateOne(lock))
                pending.wait(lock);
        }
    }
};

bool isSet(const std::atomic<bool> *flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

bool grow(std::unique_ptr<unsigned char[]> *bytes, size_t *capacity, size_t wanted) {
    if (*capacity >= wanted)
        return true;
    bytes->reset(new (std::nothrow) unsigned char[wanted]);
    *capacity = *bytes ? wanted : 0;
    return bool(*bytes);
}

// Reads the next length bytes of the open raw entry; false when the device
// gives fewer.
bool readRaw(zr_handle *handle, unsigned char *bytes, size_t length) {
    while (length > 0) {
        const uint32_t piece = uint32_t(std::min<size_t>(length, 1u << 30));
        const int count = zr_read_entry(handle, bytes, piece);
        if (count <= 0)
            return false;
        bytes += count;
        length -= size_t(count);
    }
    return true;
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

bool findSegments(zr_handle *handle, SegmentedEntry *entry) {
    zr_entry_info info;
    if (zr_get_entry_info(handle, &info, nullptr, 0, nullptr, 0, nullptr, 0) != ZA_OK ||
        info.method != ZIP_METHOD_DEFLATED || (info.flags & 1) != 0 || info.extra_size == 0 ||
        info.uncompressed_size64 < uint64_t(segmentedEntryMinimum))
        return false;
    entry->extra.resize(info.extra_size);
    if (zr_get_entry_info(handle, &info, nullptr, 0, entry->extra.data(), info.extra_size, nullptr,
                          0) != ZA_OK)
        return false;
    entry->crc = info.crc;
    entry->compressed = info.compressed_size64;
    return zbi_find_segments(entry->extra.data(), info.extra_size, info.compressed_size64,
                             info.uncompressed_size64, &entry->segments) == ZA_OK;
}

SegmentOutcome copySegments(const SegmentCopy &copy, const SegmentedEntry &entry, qint64 *written) {
    *written = 0;
    const zbi_segments &segments = entry.segments;
    const size_t inRoom =
        size_t(zbi_largest_segment_input(segments.segment_size)) + ZBI_INPUT_SLACK;
    const size_t slotBytes = inRoom + size_t(segments.segment_size);
    const int threads = copy.helpers + 1;
    const size_t wanted = size_t(threads + threads / 2 + 1);
    const size_t fitting = std::max<size_t>(2, size_t(mostSlotBytes) / slotBytes);
    const size_t slotCount = std::min({wanted, fitting, size_t(segments.count)});
    Reservation reservation;
    if (copy.budget) {
        if (!copy.budget->reserve(uint64_t(slotCount * slotBytes)))
            return SegmentOutcome::Resume;
        reservation.budget = copy.budget;
        reservation.bytes = uint64_t(slotCount * slotBytes);
    }
    int method = 0, level = 0;
    if (zr_open_entry(copy.handle, &method, &level, 1, nullptr) != ZA_OK)
        return SegmentOutcome::Resume;

    // A valid stream makes at most about 1032 bytes of each compressed one:
    // an entry that claims more than that fails before it could fill the room.
    copy.file->preallocate(
        qint64(std::min<uint64_t>(segments.uncompressed, entry.compressed * 1032 + 1024)));
    auto run = std::make_shared<Run>();
    run->ring.resize(slotCount);
    run->lastSegment = segments.count - 1;
    const int helpers = std::min<int>(copy.helpers, int(slotCount) - 1);
    for (int i = 0; i < helpers && copy.postHelper; ++i)
        copy.postHelper([run] { run->help(); });

    SegmentOutcome outcome = SegmentOutcome::Done;
    uint32_t crc = 0;
    uint32_t nextRead = 0;
    bool unread = false;
    for (uint32_t next = 0; next < segments.count && outcome == SegmentOutcome::Done; ++next) {
        // Reading ahead into every free slot keeps the helpers busy.
        while (!unread && nextRead < segments.count && nextRead < next + slotCount) {
            Slot &slot = run->ring[nextRead % slotCount];
            slot.segment = nextRead;
            slot.inLength = size_t(zbi_compressed_length(&segments, nextRead));
            slot.outLength = size_t(zbi_uncompressed_length(&segments, nextRead));
            if (!grow(&slot.in, &slot.inCapacity, slot.inLength + ZBI_INPUT_SLACK) ||
                !grow(&slot.out, &slot.outCapacity, slot.outLength) ||
                !readRaw(copy.handle, slot.in.get(), slot.inLength)) {
                unread = true;
                break;
            }
            std::lock_guard<std::mutex> lock(run->mutex);
            slot.state = Slot::Pending;
            run->pending.notify_one();
            ++nextRead;
        }
        if (nextRead <= next) {
            // What could not be read or held is the stream's to report.
            outcome = SegmentOutcome::Resume;
            break;
        }
        Slot &slot = run->ring[next % slotCount];
        {
            std::unique_lock<std::mutex> lock(run->mutex);
            while (slot.state != Slot::Done) {
                if (!run->inflateOne(lock))
                    run->done.wait(lock);
            }
        }
        if (isSet(copy.cancel) || isSet(copy.stop))
            outcome = SegmentOutcome::Stopped;
        else if (slot.status != ZA_OK)
            outcome = SegmentOutcome::Resume;
        else if (!copy.file->writeAll(reinterpret_cast<const char *>(slot.out.get()),
                                      qint64(slot.outLength)))
            outcome = SegmentOutcome::Failed;
        if (outcome != SegmentOutcome::Done)
            break;
        crc =
            next == 0 ? slot.crc : uint32_t(crc32_combine(crc, slot.crc, z_off_t(slot.outLength)));
        *written += qint64(slot.outLength);
        std::lock_guard<std::mutex> lock(run->mutex);
        slot.state = Slot::Free;
    }
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->finished = true;
        run->pending.notify_all();
    }
    zr_close_entry(copy.handle);
    if (outcome == SegmentOutcome::Done && crc != entry.crc)
        return SegmentOutcome::CrcError;
    return outcome;
}

} // namespace PlovitFacade
