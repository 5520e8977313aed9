#include <cstdlib>

#include <bzlib.h>

#include "codec_method.h"

// bzip2 through libbz2: an entry holds one complete stream ("BZh..."). The
// library has no reset, so a reset ends and starts the stream in place; its
// memory is small and fixed by the block size, so no limit applies.

namespace {

struct Bzip2State {
    bz_stream stream;
    int block_size; // encoder: the level, in 100 KB blocks
    int finishing;  // encoder: BZ_FINISH given, which every later call must repeat
    int ended;      // the stream end was reached; the library takes no more calls
};

Bzip2State *stateOf(const zc_codec *codec) {
    return static_cast<Bzip2State *>(codec->state);
}

Bzip2State *newState() {
    // Zeroed: null bzalloc, bzfree and opaque take libbz2's malloc and free.
    return static_cast<Bzip2State *>(calloc(1, sizeof(Bzip2State)));
}

void attach(const zc_buffers *buffers, bz_stream *stream) {
    stream->next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(buffers->next_in));
    stream->avail_in = buffers->avail_in;
    stream->next_out = reinterpret_cast<char *>(buffers->next_out);
    stream->avail_out = buffers->avail_out;
}

void detach(zc_buffers *buffers, const bz_stream *stream) {
    buffers->next_in = reinterpret_cast<const unsigned char *>(stream->next_in);
    buffers->avail_in = stream->avail_in;
    buffers->next_out = reinterpret_cast<unsigned char *>(stream->next_out);
    buffers->avail_out = stream->avail_out;
}

int failureOf(int status) {
    return status == BZ_MEM_ERROR ? ZC_MEM_ERROR : ZC_STREAM_ERROR;
}

// ---- decoding ----------------------------------------------------------------

int openDecoder(Bzip2State *state) {
    state->ended = 0;
    return BZ2_bzDecompressInit(&state->stream, 0, 0);
}

// What libbz2 takes to decode the largest blocks: 100 kB and four bytes per
// byte of a 900 kB block. It is small, yet drawn from a shared budget too.
const uint64_t kDecoderMemory = 100000 + 4 * 900000;

int reserveDecoderMemory(zc_codec *codec, const zc_decode_params *params) {
    if (zc_reserve_memory(codec, &params->limits, kDecoderMemory) == ZC_OK)
        return ZC_OK;
    char limitText[32];
    zc_format_bytes(zc_memory_limit(&params->limits), limitText, sizeof limitText);
    zc_set_reason(codec, "the bzip2 decoder needs 3.6 MiB of memory, past the memory limit of %s",
                  limitText);
    return ZC_MEMORY_LIMIT;
}

int decoderStart(zc_codec *codec, const zc_decode_params *params) {
    const int reserved = reserveDecoderMemory(codec, params);
    if (reserved != ZC_OK)
        return reserved;
    Bzip2State *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    const int status = openDecoder(state);
    if (status != BZ_OK) {
        free(state);
        return failureOf(status);
    }
    codec->state = state;
    return ZC_OK;
}

int decoderReset(zc_codec *codec, const zc_decode_params *params) {
    if (reserveDecoderMemory(codec, params) != ZC_OK)
        return ZC_MEMORY_LIMIT;
    Bzip2State *state = stateOf(codec);
    BZ2_bzDecompressEnd(&state->stream);
    const int status = openDecoder(state);
    // A failed start leaves nothing to end: the layer starts afresh.
    if (status != BZ_OK) {
        free(state);
        codec->state = nullptr;
        return failureOf(status);
    }
    return ZC_OK;
}

void noteDataError(zc_codec *codec, int status) {
    if (status == BZ_DATA_ERROR_MAGIC)
        zc_set_reason(codec, "bzip2 data does not start with a bzip2 signature "
                             "(BZ_DATA_ERROR_MAGIC)");
    else
        zc_set_reason(codec, "bzip2 data is invalid (BZ_DATA_ERROR)");
}

// Whatever follows the stream's end is left unread.
int decoderRun(zc_codec *codec, zc_buffers *buffers) {
    Bzip2State *state = stateOf(codec);
    if (state->ended)
        return ZC_STREAM_END;
    attach(buffers, &state->stream);
    const int status = BZ2_bzDecompress(&state->stream);
    detach(buffers, &state->stream);
    switch (status) {
    case BZ_OK:
        return ZC_OK;
    case BZ_STREAM_END:
        state->ended = 1;
        return ZC_STREAM_END;
    case BZ_DATA_ERROR:
    case BZ_DATA_ERROR_MAGIC:
        noteDataError(codec, status);
        return ZC_DATA_ERROR;
    case BZ_MEM_ERROR:
        zc_set_reason(codec, "bzip2 ran out of memory (BZ_MEM_ERROR)");
        return ZC_MEM_ERROR;
    default:
        return ZC_STREAM_ERROR;
    }
}

void decoderEnd(zc_codec *codec) {
    BZ2_bzDecompressEnd(&stateOf(codec)->stream);
    free(codec->state);
}

// ---- encoding ----------------------------------------------------------------

// As the bzip2 tool: the level is the block size, and 9 the default.
int blockSizeOf(const zc_encode_params *params) {
    return params->level < 0 ? 9 : params->level;
}

int openEncoder(Bzip2State *state, int blockSize) {
    state->block_size = blockSize;
    state->finishing = 0;
    state->ended = 0;
    return BZ2_bzCompressInit(&state->stream, blockSize, 0, 0);
}

int encoderStart(zc_codec *codec, const zc_encode_params *params) {
    // The scale starts at 1; 0 (deflate's "store") is no block size.
    if (params->level == 0)
        return ZC_STREAM_ERROR;
    Bzip2State *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    const int status = openEncoder(state, blockSizeOf(params));
    if (status != BZ_OK) {
        free(state);
        return failureOf(status);
    }
    codec->state = state;
    return ZC_OK;
}

int encoderReset(zc_codec *codec, const zc_encode_params *params) {
    if (params->level == 0)
        return ZC_STREAM_ERROR;
    Bzip2State *state = stateOf(codec);
    BZ2_bzCompressEnd(&state->stream);
    const int status = openEncoder(state, blockSizeOf(params));
    if (status != BZ_OK) {
        free(state);
        codec->state = nullptr;
        return failureOf(status);
    }
    return ZC_OK;
}

int encoderRun(zc_codec *codec, zc_buffers *buffers, int finish) {
    Bzip2State *state = stateOf(codec);
    if (state->ended)
        return ZC_STREAM_END;
    // libbz2 calls a run that can make no progress a parameter error.
    if (buffers->avail_out == 0 || (!finish && !state->finishing && buffers->avail_in == 0))
        return ZC_OK;
    if (finish)
        state->finishing = 1;
    attach(buffers, &state->stream);
    const int status = BZ2_bzCompress(&state->stream, state->finishing ? BZ_FINISH : BZ_RUN);
    detach(buffers, &state->stream);
    switch (status) {
    case BZ_RUN_OK:
    case BZ_FINISH_OK:
        return ZC_OK;
    case BZ_STREAM_END:
        state->ended = 1;
        return ZC_STREAM_END;
    case BZ_MEM_ERROR:
        return ZC_MEM_ERROR;
    default:
        // New input after the finish began: libbz2 takes none.
        return ZC_STREAM_ERROR;
    }
}

void encoderEnd(zc_codec *codec) {
    BZ2_bzCompressEnd(&stateOf(codec)->stream);
    free(codec->state);
}

} // namespace

const zc_method_ops zc_bzip2_ops = {
    ZC_METHOD_BZIP2,
    46,
    0,
    9,
    9,
    {decoderStart, decoderReset, decoderRun, decoderEnd},
    {encoderStart, encoderReset, encoderRun, encoderEnd, nullptr, nullptr},
};
