/*
 * Fits liblzma's stream calls to the codec layer: set-up results pass through zc_lzma_adopt, and
 * each later zc_lzma_code result is translated by zc_lzma_progress or zc_lzma_encoded.
 */
#include "codec_liblzma.h"

#include <cstdlib>

void zc_lzma_init_stream(lzma_stream *stream) {
    // LZMA_STREAM_INIT is a brace initializer, valid in a declaration but not in an assignment,
    // hence the copy.
    const lzma_stream fresh = LZMA_STREAM_INIT;
    *stream = fresh;
}

lzma_ret zc_lzma_code(lzma_stream *stream, zc_buffers *buffers, lzma_action action) {
    stream->next_in = buffers->next_in;
    stream->avail_in = buffers->avail_in;
    stream->next_out = buffers->next_out;
    stream->avail_out = buffers->avail_out;
    const lzma_ret result = lzma_code(stream, action);
    buffers->next_in = stream->next_in;
    // The narrowing loses nothing: the count began as a uint32_t and lzma_code only lowers it.
    buffers->avail_in = static_cast<uint32_t>(stream->avail_in);
    buffers->next_out = stream->next_out;
    buffers->avail_out = static_cast<uint32_t>(stream->avail_out);
    return result;
}

int zc_lzma_progress(lzma_ret result, int *ended) {
    // Other results leave *ended alone, so the caller clears it before a new stream.
    if (result == LZMA_STREAM_END) {
        *ended = 1;
        return ZC_STREAM_END;
    }
    if (result == LZMA_OK || result == LZMA_BUF_ERROR)
        return ZC_OK;
    return ZC_LZMA_FAILURE;
}

int zc_lzma_encoded(lzma_ret result, int *ended) {
    const int progress = zc_lzma_progress(result, ended);
    if (progress != ZC_LZMA_FAILURE)
        return progress;
    return result == LZMA_MEM_ERROR ? ZC_MEM_ERROR : ZC_STREAM_ERROR;
}

int zc_lzma_start_failure(lzma_ret status) {
    return status == LZMA_MEM_ERROR ? ZC_MEM_ERROR : ZC_STREAM_ERROR;
}

int zc_lzma_adopt(zc_codec *codec, void *state, lzma_stream *stream, int status) {
    if (status != ZC_OK) {
        // The stream may lie inside state, so it is ended before the free; codec->state stays
        // unset.
        lzma_end(stream);
        free(state);
        return status;
    }
    codec->state = state;
    return ZC_OK;
}
