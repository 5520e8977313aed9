#include <libdeflate.h>

#include "codec_deflate.h"

// Whole raw deflate streams through libdeflate's decompressor, which wants
// the stream and room for all of its output at once. Each thread keeps one
// decompressor: allocating it costs more than inflating a small entry.

namespace {

struct Decompressor {
    libdeflate_decompressor *handle = nullptr;
    ~Decompressor() { libdeflate_free_decompressor(handle); }
};

libdeflate_decompressor *threadDecompressor() {
    thread_local Decompressor kept;
    if (kept.handle == nullptr)
        kept.handle = libdeflate_alloc_decompressor();
    return kept.handle;
}

} // namespace

int zc_libdeflate_inflate_whole(const unsigned char *in, size_t in_size, unsigned char *out,
                                size_t out_size, size_t *consumed, size_t *produced) {
    libdeflate_decompressor *decompressor = threadDecompressor();
    if (decompressor == nullptr)
        return ZC_MEM_ERROR;
    size_t in_used = 0;
    size_t out_used = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor, in, in_size, out, out_size, &in_used, &out_used);
    switch (result) {
    case LIBDEFLATE_SUCCESS:
        if (consumed != nullptr)
            *consumed = in_used;
        *produced = out_used;
        return ZC_STREAM_END;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return ZC_BUF_ERROR;
    default:
        return ZC_DATA_ERROR;
    }
}
