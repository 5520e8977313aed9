// Cuts a raw deflate stream into segments where the input's first bytes say
// and inflates each alone, as a reader of the block index does. Whenever
// every segment passes, zlib inflating the whole stream must give the same
// bytes and end exactly where the last segment does: no index, true or
// false, may make the segments read other bytes than the stream holds.
// Input: a count c (its low 3 bits), c cut offsets of 2 bytes each (little
// endian, taken modulo the stream's length), then the stream.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

#include <plovit/engine/block_index.h>
#include <plovit/engine/zip_status.h>

#include "fuzz_common.h"

namespace {

// Output past this is not followed: the segment is given up.
const size_t kOutputCap = size_t(1) << 20;

// What zlib inflates from bytes as a whole raw stream: -1 when it is not
// one, or not within the cap; else the output, with *consumed.
long inflateWhole(const unsigned char *bytes, size_t length, size_t cap,
                  std::vector<unsigned char> *out, size_t *consumed) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return -1;
    out->resize(cap);
    stream.next_in = const_cast<unsigned char *>(bytes);
    stream.avail_in = uInt(length);
    stream.next_out = out->data();
    stream.avail_out = uInt(cap);
    const int status = inflate(&stream, Z_FINISH);
    const long produced = long(cap - stream.avail_out);
    *consumed = length - stream.avail_in;
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return -1;
    out->resize(size_t(produced));
    return produced;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const size_t cuts = data[0] & 7;
    const size_t header = 1 + 2 * cuts;
    if (size <= header)
        return 0;
    const unsigned char *stream = data + header;
    const size_t length = size - header;
    std::vector<size_t> bounds = {0, length};
    for (size_t i = 0; i < cuts; ++i) {
        const size_t at = (size_t(data[1 + 2 * i]) | size_t(data[2 + 2 * i]) << 8) % length;
        if (at > 0)
            bounds.push_back(at);
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    std::vector<unsigned char> joined;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
        const size_t start = bounds[i], end = bounds[i + 1];
        const int last = end == length ? 1 : 0;
        std::vector<unsigned char> in(end - start + ZBI_INPUT_SLACK);
        memcpy(in.data(), stream + start, end - start);
        // The segment's length of output, as an index would give it.
        std::vector<unsigned char> trial = in;
        trial[end - start] = 0x03;
        trial[end - start + 1] = 0x00;
        std::vector<unsigned char> expected;
        size_t consumed = 0;
        const long produced = inflateWhole(trial.data(), end - start + (last ? 0 : 2), kOutputCap,
                                           &expected, &consumed);
        if (produced < 0)
            return 0;
        std::vector<unsigned char> out(size_t(produced) + 1);
        if (zbi_inflate_segment(in.data(), end - start, last, out.data(), size_t(produced)) !=
            ZA_OK)
            return 0;
        joined.insert(joined.end(), out.begin(), out.begin() + produced);
    }
    std::vector<unsigned char> whole;
    size_t consumed = 0;
    const long produced = inflateWhole(stream, length, joined.size() + 1, &whole, &consumed);
    FUZZ_CHECK(produced >= 0);
    FUZZ_CHECK(consumed == length);
    FUZZ_CHECK(whole == joined);
    return 0;
}
