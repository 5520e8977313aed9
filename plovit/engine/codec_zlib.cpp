#include <cstdlib>

#include <zlib.h>

#include "codec_deflate.h"

// Deflate through zlib, as raw streams (no zlib header), the form ZIP keeps:
// the implementation every build has.
static_assert(ZC_DATA_ERROR == Z_DATA_ERROR && ZC_BUF_ERROR == Z_BUF_ERROR &&
                  ZC_MEM_ERROR == Z_MEM_ERROR && ZC_STREAM_ERROR == Z_STREAM_ERROR,
              "codec failures keep zlib's numbers");

namespace {

// The encoder remembers its parameters: a reset keeps zlib's state only for
// the same ones.
struct DeflateState {
    z_stream stream;
    int level;
    int window_bits;
    int mem_level;
    int strategy;
};

DeflateState *stateOf(const zc_codec *codec) {
    return static_cast<DeflateState *>(codec->state);
}

DeflateState *newState() {
    DeflateState *state = static_cast<DeflateState *>(calloc(1, sizeof(DeflateState)));
    if (state != nullptr) {
        state->stream.zalloc = Z_NULL;
        state->stream.zfree = Z_NULL;
        state->stream.opaque = Z_NULL;
    }
    return state;
}

void attach(zc_buffers *buffers, z_stream *stream) {
    stream->next_in = const_cast<Bytef *>(buffers->next_in);
    stream->avail_in = buffers->avail_in;
    stream->next_out = buffers->next_out;
    stream->avail_out = buffers->avail_out;
}

void detach(zc_buffers *buffers, const z_stream *stream) {
    buffers->next_in = stream->next_in;
    buffers->avail_in = stream->avail_in;
    buffers->next_out = stream->next_out;
    buffers->avail_out = stream->avail_out;
}

} // namespace

// ---- decoding ----------------------------------------------------------------

int zc_zlib_inflate_start(zc_codec *codec, const zc_decode_params *) {
    DeflateState *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    const int status = inflateInit2(&state->stream, -MAX_WBITS);
    if (status != Z_OK) {
        free(state);
        return status == Z_MEM_ERROR ? ZC_MEM_ERROR : ZC_STREAM_ERROR;
    }
    codec->state = state;
    return ZC_OK;
}

// A reset inflater inflates exactly as a fresh one, without the set-up that
// dominates small entries.
int zc_zlib_inflate_reset(zc_codec *codec, const zc_decode_params *) {
    return inflateReset(&stateOf(codec)->stream) == Z_OK ? ZC_OK : ZC_STREAM_ERROR;
}

int zc_zlib_inflate_run(zc_codec *codec, zc_buffers *buffers) {
    z_stream *stream = &stateOf(codec)->stream;
    attach(buffers, stream);
    int result = inflate(stream, Z_SYNC_FLUSH);
    detach(buffers, stream);
    if (result >= 0 && stream->msg != nullptr)
        result = Z_DATA_ERROR;
    // A raw stream never asks for a dictionary; if it does, the data is bad.
    if (result == Z_NEED_DICT)
        result = Z_DATA_ERROR;
    if (result == Z_STREAM_END)
        return ZC_STREAM_END;
    // No progress for want of input is the caller's to judge (more may come).
    if (result == Z_BUF_ERROR)
        return ZC_OK;
    if (result == Z_DATA_ERROR && stream->msg != nullptr)
        zc_set_reason(codec, "%s", stream->msg);
    return result == Z_OK ? ZC_OK : result;
}

void zc_zlib_inflate_end(zc_codec *codec) {
    inflateEnd(&stateOf(codec)->stream);
    free(codec->state);
}

// ---- encoding ----------------------------------------------------------------

namespace {

int levelOf(const zc_encode_params *params) {
    return params->level < 0 ? Z_DEFAULT_COMPRESSION : params->level;
}

// ZIP keeps raw streams, whichever sign the caller gave the window.
int rawWindowBits(const zc_encode_params *params) {
    return params->window_bits > 0 ? -params->window_bits : params->window_bits;
}

int memLevelOf(const zc_encode_params *params) {
    return params->mem_level;
}

bool sameSettings(const DeflateState *state, const zc_encode_params *params) {
    return state->level == levelOf(params) && state->window_bits == rawWindowBits(params) &&
           state->mem_level == memLevelOf(params) && state->strategy == params->strategy;
}

} // namespace

int zc_zlib_deflate_start(zc_codec *codec, const zc_encode_params *params) {
    DeflateState *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    state->level = levelOf(params);
    state->window_bits = rawWindowBits(params);
    state->mem_level = memLevelOf(params);
    state->strategy = params->strategy;
    const int status = deflateInit2(&state->stream, state->level, Z_DEFLATED, state->window_bits,
                                    state->mem_level, state->strategy);
    if (status != Z_OK) {
        free(state);
        return status == Z_MEM_ERROR ? ZC_MEM_ERROR : ZC_STREAM_ERROR;
    }
    codec->state = state;
    return ZC_OK;
}

// A reset stream compresses exactly as a new one with the same parameters,
// without allocating and clearing its state again.
int zc_zlib_deflate_reset(zc_codec *codec, const zc_encode_params *params) {
    DeflateState *state = stateOf(codec);
    if (!sameSettings(state, params))
        return ZC_STREAM_ERROR;
    return deflateReset(&state->stream) == Z_OK ? ZC_OK : ZC_STREAM_ERROR;
}

int zc_zlib_deflate_run(zc_codec *codec, zc_buffers *buffers, int finish) {
    z_stream *stream = &stateOf(codec)->stream;
    attach(buffers, stream);
    const int result = deflate(stream, finish ? Z_FINISH : Z_NO_FLUSH);
    detach(buffers, stream);
    if (result == Z_STREAM_END)
        return ZC_STREAM_END;
    // Z_BUF_ERROR is only "no progress possible": no room, or no input.
    return result == Z_OK || result == Z_BUF_ERROR ? ZC_OK : result;
}

void zc_zlib_deflate_end(zc_codec *codec) {
    deflateEnd(&stateOf(codec)->stream);
    free(codec->state);
}

int zc_zlib_deflate_saw_text(const zc_codec *codec) {
    return stateOf(codec)->stream.data_type == Z_TEXT;
}
