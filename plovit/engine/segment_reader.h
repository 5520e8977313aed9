#ifndef PLOVIT_ENGINE_SEGMENT_READER_H
#define PLOVIT_ENGINE_SEGMENT_READER_H

#include <cstddef>
#include <cstdint>

#include "block_index.h"

// An indexed entry inflated a segment at a time on several threads and
// handed back in order. The caller's thread reads the compressed segments
// (through its own device, which no other thread touches), posts helpers
// through a function it is given, and inflates a segment itself whenever the
// next one it needs is not done yet; so the run finishes even when no helper
// ever starts. Helpers take what is waiting and return: none blocks a thread
// while the caller is busy elsewhere.

// Runs job(job_context) on another thread, soon; it must not be dropped.
typedef void (*zsr_post)(void *context, void (*job)(void *), void *job_context);
// Reads the next length compressed bytes of the entry: ZA_OK when all came.
typedef int (*zsr_read)(void *context, unsigned char *bytes, size_t length);

struct zsr_settings {
    int helpers;   // threads that may help beside the caller's; 0: none
    zsr_post post; // null: none
    void *post_context;
    uint64_t memory_limit; // bytes the run's buffers may take; 0: 96 MiB
};

struct zsr_run;

// The run's buffers' size for these settings, before it starts (for a
// caller that reserves memory).
uint64_t zsr_memory_needed(const zbi_segments *segments, const zsr_settings *settings);
// Starts a run over the segments, which must stay valid until zsr_end; null
// when memory is out.
zsr_run *zsr_start(const zbi_segments *segments, const zsr_settings *settings);
// The next segment's bytes: ZA_OK with *bytes and *length, valid until the
// next call; ZA_END_OF_LIST after the last. Z_DATA_ERROR when the segment
// does not stand alone and ZA_ERRNO when read failed: the bytes handed out
// before it are right, and the caller reads the entry as one stream from
// there, which tells what is wrong. ZA_INTERNAL_ERROR when memory is out.
int zsr_next(zsr_run *run, zsr_read read, void *read_context, const unsigned char **bytes,
             size_t *length);
// The CRC-32 of every byte handed out so far, and their count.
uint32_t zsr_crc(const zsr_run *run);
uint64_t zsr_delivered(const zsr_run *run);
// Ends the run; helpers still inflating finish on their own memory.
void zsr_end(zsr_run *run);

#endif
