// Feeds the input as a raw deflate stream to every decoder the build has:
// zlib's (the reference), ISA-L's streaming one (all at once and in small
// windows) and libdeflate's whole-buffer one, through the codec layer. Any
// difference in verdict (valid or not), in the bytes of a valid stream or in
// where it ends is a finding, but for the kinds of invalid stream each is
// known to take (ISA-L incomplete codes; libdeflate surplus code lengths,
// code-length repeats past their table and the two unused length symbols):
// a small entry read whole sends those on to zlib when its CRC fails, and
// they stand as fixed cases in tests/tst_engine_inflate.cpp.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <plovit/engine/zip_codec.h>

#include "fuzz_common.h"

namespace {

// Output past this is not compared: every decoder is stopped there.
const size_t kOutputCap = size_t(1) << 20;

enum Outcome { kValid, kInvalid, kRanOut, kCapped };

struct Verdict {
    Outcome outcome = kInvalid;
    std::vector<unsigned char> out;
    uint64_t used = 0;
    std::string reason; // zlib's words for an invalid stream
};

bool reasonIsOneOf(const Verdict &verdict, std::initializer_list<const char *> reasons) {
    if (verdict.outcome != kInvalid)
        return false;
    for (const char *reason : reasons)
        if (verdict.reason == reason)
            return true;
    return false;
}

// What each faster decoder is known to take where zlib refuses.
bool isalKnownToTake(const Verdict &reference) {
    return reasonIsOneOf(reference, {"invalid literal/lengths set", "invalid distances set",
                                     "invalid code lengths set"});
}

bool libdeflateKnownToTake(const Verdict &reference) {
    return reasonIsOneOf(reference, {"too many length or distance symbols",
                                     "invalid bit length repeat", "invalid literal/length code",
                                     "invalid literal/lengths set", "invalid distances set"});
}

Verdict streamThrough(zc_codec **codec, int inflater, const uint8_t *data, size_t size,
                      size_t window) {
    Verdict verdict;
    zc_decode_params params = {};
    FUZZ_CHECK(zc_inflater_start(codec, inflater, &params) == ZC_OK);
    std::vector<unsigned char> room(window);
    zc_buffers buffers = {data, 0, nullptr, 0};
    size_t given = 0;
    for (;;) {
        if (buffers.avail_in == 0 && given < size) {
            const size_t count = size - given < window ? size - given : window;
            buffers.next_in = data + given;
            buffers.avail_in = uint32_t(count);
            given += count;
        }
        if (verdict.out.size() >= kOutputCap) {
            verdict.outcome = kCapped;
            break;
        }
        buffers.next_out = room.data();
        buffers.avail_out = uint32_t(window);
        const uint32_t inBefore = buffers.avail_in;
        const int status = zc_decode(*codec, &buffers);
        const size_t produced = window - buffers.avail_out;
        verdict.out.insert(verdict.out.end(), room.begin(), room.begin() + long(produced));
        if (status == ZC_STREAM_END) {
            verdict.outcome = kValid;
            break;
        }
        if (status != ZC_OK) {
            FUZZ_CHECK(status == ZC_DATA_ERROR);
            verdict.outcome = kInvalid;
            verdict.reason = zc_reason(*codec);
            break;
        }
        if (produced == 0 && inBefore == buffers.avail_in) {
            // No progress with input and room left would be a decoder fault.
            FUZZ_CHECK(buffers.avail_in == 0 && given == size);
            verdict.outcome = kRanOut;
            break;
        }
    }
    verdict.used = zc_total_in(*codec);
    FUZZ_CHECK(verdict.used <= size);
    return verdict;
}

void checkSame(const Verdict &reference, const Verdict &other, const char *which) {
    if (reference.outcome == kCapped || other.outcome == kCapped) {
        // Past the cap nothing is known (one may have ended just behind it,
        // in a larger window); up to it, both gave the same bytes.
        if (reference.outcome == kCapped && other.outcome == kCapped)
            FUZZ_CHECK(memcmp(reference.out.data(), other.out.data(), kOutputCap) == 0);
        return;
    }
    if (other.outcome == kValid && isalKnownToTake(reference))
        return;
    // Data that ends inside a bad dynamic header: each judges the header at
    // its own point, so one may run out where the other has already failed.
    if ((other.outcome == kRanOut && reference.outcome == kInvalid) ||
        (other.outcome == kInvalid && reference.outcome == kRanOut))
        return;
    if (reference.outcome != other.outcome) {
        fprintf(stderr, "%s: zlib says %d, it says %d\n", which, int(reference.outcome),
                int(other.outcome));
        FUZZ_CHECK(reference.outcome == other.outcome);
    }
    if (reference.outcome == kValid) {
        FUZZ_CHECK(reference.out == other.out);
        FUZZ_CHECK(reference.used == other.used);
    }
}

void checkWhole(const Verdict &reference, const uint8_t *data, size_t size) {
    if (!zc_can_decode_whole(ZC_METHOD_DEFLATED) || reference.outcome == kCapped)
        return;
    // The reader asks for the declared size exactly: the reference's when it
    // has one, else as much as the cap.
    const size_t room = reference.outcome == kValid ? reference.out.size() : kOutputCap;
    std::vector<unsigned char> out(room + 1);
    size_t consumed = 0;
    size_t produced = 0;
    const int status =
        zc_decode_whole(ZC_METHOD_DEFLATED, data, size, out.data(), room, &consumed, &produced);
    if (reference.outcome == kValid) {
        // A refusal only sends the reader down the streaming path, but it is
        // a difference all the same.
        FUZZ_CHECK(status == ZC_STREAM_END);
        FUZZ_CHECK(produced == room);
        FUZZ_CHECK(room == 0 || memcmp(out.data(), reference.out.data(), room) == 0);
        FUZZ_CHECK(consumed == reference.used);
        return;
    }
    if (status == ZC_STREAM_END && libdeflateKnownToTake(reference))
        return;
    if (status == ZC_STREAM_END)
        fprintf(stderr, "libdeflate accepts what zlib calls %s (%zu bytes out)\n",
                reference.outcome == kInvalid ? "invalid" : "cut short", produced);
    FUZZ_CHECK(status != ZC_STREAM_END);
}

// Each thread's codecs stay for the next input, as the reader keeps them.
zc_codec *g_zlib = nullptr;
zc_codec *g_isal = nullptr;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Verdict reference = streamThrough(&g_zlib, ZC_INFLATER_ZLIB, data, size, 65536);
    if (zc_inflater_supported(ZC_INFLATER_ISAL)) {
        checkSame(reference, streamThrough(&g_isal, ZC_INFLATER_ISAL, data, size, 65536),
                  "isal/65536");
        // A small window, from the input itself, so each input is one case.
        const size_t window = 1 + (size > 0 ? data[size - 1] % 23 : 0);
        if (reference.out.size() < 200000)
            checkSame(reference, streamThrough(&g_isal, ZC_INFLATER_ISAL, data, size, window),
                      "isal/small window");
    }
    checkWhole(reference, data, size);
    return 0;
}
