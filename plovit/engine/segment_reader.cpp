/*
 * Inflates a segmented stream on several threads and hands the output to one caller in segment
 * order. Each zsr_next call gives back the slot delivered before, reads compressed segments ahead
 * into a ring of slots on the caller's thread, and waits for the next segment in turn. Posted
 * helpers and the waiting caller both take pending slots. The mutex guards slot states and the
 * helper count, while a reference count keeps the run alive until the caller and the last helper
 * are done.
 */
#include "segment_reader.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include "zip_crc.h"
#include "zip_status.h"

namespace {

const uint64_t kDefaultMemory = 96u * 1024 * 1024;

// A slot goes from Free to Pending, Inflating, Done and back to Free. State changes happen under
// the run's mutex; the buffers are used without it, because the state tells which thread may touch
// them.
struct Slot {
    enum State { Free, Pending, Inflating, Done };
    unsigned char *in = nullptr;
    unsigned char *out = nullptr;
    uint32_t segment = 0;
    size_t in_length = 0;
    size_t out_length = 0;
    State state = Free;
    int status = ZA_OK;
    uint32_t crc = 0;
};

} // namespace

struct zsr_run {
    std::mutex mutex;
    std::condition_variable done; // the caller waits here for its next segment
    std::atomic<int> references{1};
    Slot *slots = nullptr;
    size_t slot_count = 0;
    zbi_segments segments{};
    zsr_settings settings{};
    // Counts helpers from the moment they are posted, so one still waiting in a queue is included.
    int helpers_running = 0;
    uint32_t next_read = 0;
    uint32_t next_out = 0;
    bool read_failed = false;
    bool out_held = false; // the caller holds the slot of next_out - 1
    uint32_t crc = 0;
    uint64_t delivered = 0;
};

namespace {

size_t slotBytes(const zbi_segments *segments) {
    return size_t(zbi_largest_segment_input(segments->segment_size)) + ZBI_INPUT_SLACK +
           size_t(segments->segment_size);
}

size_t slotCountFor(const zbi_segments *segments, const zsr_settings *settings) {
    const uint64_t limit = settings->memory_limit != 0 ? settings->memory_limit : kDefaultMemory;
    const size_t threads = size_t(std::max(0, settings->helpers)) + 1;
    // With 3 helpers there are 4 threads and 4 + 2 + 1 = 7 slots wanted. At least 2 are counted as
    // fitting, even if they exceed the memory limit, and a stream of 5 segments gets no more than
    // 5.
    const size_t wanted = threads + threads / 2 + 1;
    const size_t fitting = std::max<size_t>(2, size_t(limit / slotBytes(segments)));
    return std::min({wanted, fitting, size_t(segments->count)});
}

void release(zsr_run *run) {
    if (run->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    for (size_t i = 0; i < run->slot_count; ++i)
        free(run->slots[i].in);
    delete[] run->slots;
    delete run;
}

// Takes a pending segment and inflates it with the lock released; false
// when none is pending.
bool inflateOne(zsr_run *run, std::unique_lock<std::mutex> &lock) {
    Slot *slot = nullptr;
    for (size_t i = 0; i < run->slot_count && !slot; ++i) {
        if (run->slots[i].state == Slot::Pending)
            slot = &run->slots[i];
    }
    if (!slot)
        return false;
    // Marking the slot before unlocking keeps other threads from taking the same segment.
    slot->state = Slot::Inflating;
    lock.unlock();
    const int last = slot->segment + 1 == run->segments.count ? 1 : 0;
    slot->status =
        zbi_inflate_segment(slot->in, slot->in_length, last, slot->out, slot->out_length);
    slot->crc = slot->status == ZA_OK ? zcrc_update(0, slot->out, slot->out_length) : 0;
    lock.lock();
    slot->state = Slot::Done;
    // Only the caller waits on this condition, so waking one thread is enough.
    run->done.notify_one();
    return true;
}

void help(void *context) {
    zsr_run *run = static_cast<zsr_run *>(context);
    {
        std::unique_lock<std::mutex> lock(run->mutex);
        while (inflateOne(run, lock)) {
        }
        // Finding nothing pending and leaving the count happen under one hold of the lock, so a
        // segment made pending later sees the lower count and can get a new helper.
        --run->helpers_running;
    }
    // The lock's scope has ended by here, since this may delete the run and its mutex.
    release(run);
}

// Posts a helper for a segment just made pending, while fewer run than may.
void callHelper(zsr_run *run, std::unique_lock<std::mutex> &lock) {
    if (!run->settings.post || run->helpers_running >= run->settings.helpers)
        return;
    ++run->helpers_running;
    // The helper's reference is taken before posting, as it may start, or outlive zsr_end, at any
    // time. The lock is dropped so that a post which runs the helper at once does not deadlock.
    run->references.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    run->settings.post(run->settings.post_context, help, run);
    lock.lock();
}

// Reads ahead into every free slot, each read made pending at once.
void readAhead(zsr_run *run, zsr_read read, void *read_context) {
    // Segment n lives in slot n % slot_count. With 4 slots and next_out at 5, segments 5 to 8 may
    // be read, into slots 1, 2, 3 and 0.
    while (!run->read_failed && run->next_read < run->segments.count &&
           run->next_read < run->next_out + run->slot_count) {
        Slot &slot = run->slots[run->next_read % run->slot_count];
        slot.segment = run->next_read;
        slot.in_length = size_t(zbi_compressed_length(&run->segments, run->next_read));
        slot.out_length = size_t(zbi_uncompressed_length(&run->segments, run->next_read));
        if (read(read_context, slot.in, slot.in_length) != ZA_OK) {
            // Segments read before the failure are still delivered; zsr_next reports the error
            // once it reaches the missing one.
            run->read_failed = true;
            return;
        }
        std::unique_lock<std::mutex> lock(run->mutex);
        slot.state = Slot::Pending;
        ++run->next_read;
        callHelper(run, lock);
    }
}

} // namespace

uint64_t zsr_memory_needed(const zbi_segments *segments, const zsr_settings *settings) {
    return uint64_t(slotCountFor(segments, settings)) * slotBytes(segments);
}

zsr_run *zsr_start(const zbi_segments *segments, const zsr_settings *settings) {
    zsr_run *run = new (std::nothrow) zsr_run;
    if (!run)
        return nullptr;
    run->segments = *segments;
    run->settings = *settings;
    run->slot_count = slotCountFor(segments, settings);
    run->slots = new (std::nothrow) Slot[run->slot_count];
    bool ok = run->slots != nullptr;
    if (!ok)
        run->slot_count = 0;
    // One allocation per slot, input then output.
    for (size_t i = 0; ok && i < run->slot_count; ++i) {
        run->slots[i].in = static_cast<unsigned char *>(malloc(slotBytes(segments)));
        run->slots[i].out = run->slots[i].in + slotBytes(segments) - size_t(segments->segment_size);
        ok = run->slots[i].in != nullptr;
    }
    if (!ok) {
        release(run);
        return nullptr;
    }
    return run;
}

int zsr_next(zsr_run *run, zsr_read read, void *read_context, const unsigned char **bytes,
             size_t *length) {
    if (run->out_held) {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->slots[(run->next_out - 1) % run->slot_count].state = Slot::Free;
        run->out_held = false;
    }
    if (run->next_out == run->segments.count)
        return ZA_END_OF_LIST;
    readAhead(run, read, read_context);
    if (run->next_read <= run->next_out)
        return ZA_ERRNO;
    Slot &slot = run->slots[run->next_out % run->slot_count];
    {
        std::unique_lock<std::mutex> lock(run->mutex);
        // The caller inflates pending segments itself, so the run advances even without helpers.
        // It sleeps only when none is pending, which means a helper is working on the awaited
        // slot.
        while (slot.state != Slot::Done) {
            if (!inflateOne(run, lock))
                run->done.wait(lock);
        }
    }
    // next_out stays put here, so a further call returns the same status.
    if (slot.status != ZA_OK)
        return slot.status;
    // Combining needs just the two checksums and the length of the later part, so the delivered
    // bytes are not read again.
    run->crc = run->next_out == 0
                   ? slot.crc
                   : uint32_t(crc32_combine(run->crc, slot.crc, z_off_t(slot.out_length)));
    run->delivered += slot.out_length;
    ++run->next_out;
    run->out_held = true;
    *bytes = slot.out;
    *length = slot.out_length;
    return ZA_OK;
}

uint32_t zsr_crc(const zsr_run *run) {
    return run->crc;
}

uint64_t zsr_delivered(const zsr_run *run) {
    return run->delivered;
}

// Drops only the caller's reference; helpers still at work finish the pending segments, and the
// last one frees the run.
void zsr_end(zsr_run *run) {
    if (run)
        release(run);
}
