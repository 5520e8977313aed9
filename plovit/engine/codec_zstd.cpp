#include <cstdlib>
#include <cstring>

#include <zstd.h>
#include <zstd_errors.h>

#include "codec_method.h"

// zstd through libzstd's streaming API. Entries hold one or more frames back
// to back (skippable ones too); no frame end tells that no more follow, so
// the entry's size ends the data and the decoder never reports a stream end.
// The encoder writes one frame per entry, without zstd's checksum: ZIP's
// CRC-32 covers the data already.

namespace {

// The longest frame header: magic, descriptor, window, dictionary id, size.
enum { kHeaderKept = 18 };

struct ZstdState {
    ZSTD_DCtx *decoder;
    ZSTD_CCtx *encoder;
    unsigned window_log_max;
    // decoder: the current frame's first bytes, for a refusal's window size
    unsigned char frame_header[kHeaderKept];
    uint32_t header_used;
    uint64_t pledged; // encoder: the size promised to the frame, 0 if none
    int ended;        // encoder: the frame is complete
    // decoder with a shared budget: each frame's header is gathered here
    // first, and its window reserved, before zstd sees it and allocates
    zc_limits limits;
    int awaiting_header;
};

ZstdState *stateOf(const zc_codec *codec) {
    return static_cast<ZstdState *>(codec->state);
}

int failed(size_t result) {
    return ZSTD_isError(result);
}

// ---- decoding ----------------------------------------------------------------

// The window is what a frame makes the decoder allocate: it stays within both
// the window cap and the memory limit, and within what libzstd accepts.
unsigned windowLogMaxFor(const zc_decode_params *params) {
    const ZSTD_bounds bounds = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax);
    const unsigned lowest = bounds.lowerBound > 0 ? unsigned(bounds.lowerBound) : 10u;
    const unsigned highest = unsigned(bounds.upperBound);
    unsigned windowLog = zc_zstd_window_log_max(&params->limits);
    if (windowLog > highest)
        windowLog = highest;
    const uint64_t memory = zc_memory_limit(&params->limits);
    while (windowLog > lowest && (uint64_t(1) << windowLog) > memory)
        --windowLog;
    return windowLog < lowest ? lowest : windowLog;
}

int applyDecoderLimits(ZstdState *state, const zc_decode_params *params) {
    state->window_log_max = windowLogMaxFor(params);
    state->header_used = 0;
    state->limits = params->limits;
    state->awaiting_header = params->limits.budget != nullptr;
    const size_t result =
        ZSTD_DCtx_setParameter(state->decoder, ZSTD_d_windowLogMax, int(state->window_log_max));
    return failed(result) ? ZC_STREAM_ERROR : ZC_OK;
}

int decoderStart(zc_codec *codec, const zc_decode_params *params) {
    ZstdState *state = static_cast<ZstdState *>(calloc(1, sizeof(ZstdState)));
    if (state == nullptr)
        return ZC_MEM_ERROR;
    state->decoder = ZSTD_createDCtx();
    if (state->decoder == nullptr) {
        free(state);
        return ZC_MEM_ERROR;
    }
    codec->state = state;
    return applyDecoderLimits(state, params);
}

// A session reset drops the frame in progress; the limits are set again, as
// they may differ from the last entry's.
int decoderReset(zc_codec *codec, const zc_decode_params *params) {
    ZstdState *state = stateOf(codec);
    if (failed(ZSTD_DCtx_reset(state->decoder, ZSTD_reset_session_and_parameters)))
        return ZC_STREAM_ERROR;
    return applyDecoderLimits(state, params);
}

// Keeps the first bytes zstd took of the current frame.
void keepHeaderBytes(ZstdState *state, const unsigned char *from, const unsigned char *to) {
    while (from < to && state->header_used < kHeaderKept)
        state->frame_header[state->header_used++] = *from++;
}

uint64_t readLe(const unsigned char *bytes, uint32_t count) {
    uint64_t value = 0;
    for (uint32_t i = count; i > 0; --i)
        value = value << 8 | bytes[i - 1];
    return value;
}

// The window a frame header asks for, read from its descriptor: a window
// byte (exponent and eighths), or for a single-segment frame its content
// size. 0 when the bytes kept do not tell.
uint64_t windowOfHeader(const unsigned char *header, uint32_t size) {
    if (size < 6 || readLe(header, 4) != 0xFD2FB528u)
        return 0;
    const unsigned descriptor = header[4];
    if ((descriptor & 0x20) == 0) {
        const uint64_t base = uint64_t(1) << (10 + (header[5] >> 3));
        return base + base / 8 * (header[5] & 7);
    }
    static const uint32_t kDictionaryIdSizes[] = {0, 1, 2, 4};
    static const uint32_t kContentSizeSizes[] = {1, 2, 4, 8};
    const uint32_t at = 5 + kDictionaryIdSizes[descriptor & 3];
    const uint32_t count = kContentSizeSizes[descriptor >> 6];
    if (size < at + count)
        return 0;
    return readLe(header + at, count) + (count == 2 ? 256 : 0);
}

int refuseWindow(zc_codec *codec, const ZstdState *state) {
    char limitText[32];
    zc_format_bytes(uint64_t(1) << state->window_log_max, limitText, sizeof limitText);
    const uint64_t window = windowOfHeader(state->frame_header, state->header_used);
    if (window == 0) {
        zc_set_reason(codec, "the zstd window passes the limit of %s", limitText);
        return ZC_MEMORY_LIMIT;
    }
    char windowText[32];
    zc_format_bytes(window, windowText, sizeof windowText);
    zc_set_reason(codec, "the zstd window of %s passes the limit of %s", windowText, limitText);
    return ZC_MEMORY_LIMIT;
}

int failureOf(zc_codec *codec, const ZstdState *state, size_t result) {
    switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_frameParameter_windowTooLarge:
        return refuseWindow(codec, state);
    case ZSTD_error_memory_allocation:
        zc_set_reason(codec, "zstd ran out of memory");
        return ZC_MEM_ERROR;
    default:
        zc_set_reason(codec, "zstd data is invalid (%s)", ZSTD_getErrorName(result));
        return ZC_DATA_ERROR;
    }
}

// The bytes of the frame header that begins frame_header, as far as the
// bytes kept tell (at least what is needed to know more).
uint32_t frameHeaderSize(const ZstdState *state) {
    if (state->header_used < 5)
        return 5;
    const unsigned char *header = state->frame_header;
    if ((readLe(header, 4) & 0xFFFFFFF0u) == 0x184D2A50u)
        return 8; // a skippable frame: magic and size
    const unsigned descriptor = header[4];
    const bool singleSegment = (descriptor & 0x20) != 0;
    static const uint32_t kDictionaryIdSizes[] = {0, 1, 2, 4};
    static const uint32_t kContentSizeSizes[] = {0, 2, 4, 8};
    uint32_t contentSize = kContentSizeSizes[descriptor >> 6];
    if (contentSize == 0 && singleSegment)
        contentSize = 1;
    return 5 + (singleSegment ? 0 : 1) + kDictionaryIdSizes[descriptor & 3] + contentSize;
}

// Gathers the next frame's header, reserves its window and hands the header
// to zstd. ZC_OK with awaiting_header still set while input is short.
int openFrame(zc_codec *codec, ZstdState *state, zc_buffers *buffers) {
    uint32_t wanted = frameHeaderSize(state);
    while (state->header_used < wanted && buffers->avail_in > 0) {
        state->frame_header[state->header_used++] = *buffers->next_in++;
        --buffers->avail_in;
        wanted = frameHeaderSize(state);
    }
    if (state->header_used < wanted)
        return ZC_OK;
    const uint64_t window = windowOfHeader(state->frame_header, state->header_used);
    if (window > (uint64_t(1) << state->window_log_max))
        return refuseWindow(codec, state);
    if (window > codec->reserved &&
        zc_reserve_memory(codec, &state->limits, window - codec->reserved) != ZC_OK) {
        char windowText[32];
        char limitText[32];
        zc_format_bytes(window, windowText, sizeof windowText);
        zc_format_bytes(zc_memory_limit(&state->limits), limitText, sizeof limitText);
        zc_set_reason(codec, "the zstd window of %s passes the memory limit of %s", windowText,
                      limitText);
        return ZC_MEMORY_LIMIT;
    }
    ZSTD_inBuffer header = {state->frame_header, state->header_used, 0};
    ZSTD_outBuffer none = {buffers->next_out, 0, 0};
    const size_t result = ZSTD_decompressStream(state->decoder, &none, &header);
    if (failed(result))
        return failureOf(codec, state, result);
    if (header.pos != header.size) {
        zc_set_reason(codec, "zstd did not take the frame header whole");
        return ZC_STREAM_ERROR;
    }
    state->awaiting_header = 0;
    return ZC_OK;
}

// A frame's end is ZC_OK like any progress: more frames may follow, and
// input that stops inside one comes out as no progress.
int decoderRun(zc_codec *codec, zc_buffers *buffers) {
    ZstdState *state = stateOf(codec);
    if (state->awaiting_header) {
        const int status = openFrame(codec, state, buffers);
        if (status != ZC_OK || state->awaiting_header)
            return status;
    }
    ZSTD_inBuffer in = {buffers->next_in, buffers->avail_in, 0};
    ZSTD_outBuffer out = {buffers->next_out, buffers->avail_out, 0};
    const size_t result = ZSTD_decompressStream(state->decoder, &out, &in);
    // A failing call may not count what it read: its header bytes are all
    // of what it was given.
    const size_t read = failed(result) ? buffers->avail_in : in.pos;
    if (state->limits.budget == nullptr)
        keepHeaderBytes(state, buffers->next_in, buffers->next_in + read);
    buffers->next_in += in.pos;
    buffers->avail_in -= uint32_t(in.pos);
    buffers->next_out += out.pos;
    buffers->avail_out -= uint32_t(out.pos);
    if (failed(result))
        return failureOf(codec, state, result);
    if (result == 0) {
        codec->frame_ended = 1;
        state->header_used = 0;
        state->awaiting_header = state->limits.budget != nullptr;
    }
    return ZC_OK;
}

void decoderEnd(zc_codec *codec) {
    ZSTD_freeDCtx(stateOf(codec)->decoder);
    free(codec->state);
}

// ---- encoding ----------------------------------------------------------------

// Levels 1-22, 3 the default as the zstd tool. A size hint is pledged, so the
// frame records its content size and zstd sizes its tables to the data; a
// hint that proves wrong fails the frame rather than mislabel it.
int applyEncoderSettings(ZstdState *state, const zc_encode_params *params) {
    // The scale starts at 1; 0 (deflate's "store") means nothing here.
    if (params->level == 0)
        return ZC_STREAM_ERROR;
    ZSTD_CCtx *encoder = state->encoder;
    const int level = params->level < 0 ? ZSTD_CLEVEL_DEFAULT : params->level;
    state->pledged = params->size_hint;
    state->ended = 0;
    if (failed(ZSTD_CCtx_setParameter(encoder, ZSTD_c_compressionLevel, level)) ||
        failed(ZSTD_CCtx_setParameter(encoder, ZSTD_c_checksumFlag, 0)))
        return ZC_STREAM_ERROR;
    // A libzstd built without threads refuses workers: it then works alone.
    if (params->threads > 1)
        ZSTD_CCtx_setParameter(encoder, ZSTD_c_nbWorkers, params->threads);
    if (params->size_hint != 0 &&
        failed(ZSTD_CCtx_setPledgedSrcSize(encoder, (unsigned long long)params->size_hint)))
        return ZC_STREAM_ERROR;
    return ZC_OK;
}

int encoderStart(zc_codec *codec, const zc_encode_params *params) {
    ZstdState *state = static_cast<ZstdState *>(calloc(1, sizeof(ZstdState)));
    if (state == nullptr)
        return ZC_MEM_ERROR;
    state->encoder = ZSTD_createCCtx();
    if (state->encoder == nullptr) {
        free(state);
        return ZC_MEM_ERROR;
    }
    codec->state = state;
    return applyEncoderSettings(state, params);
}

int encoderReset(zc_codec *codec, const zc_encode_params *params) {
    ZstdState *state = stateOf(codec);
    if (failed(ZSTD_CCtx_reset(state->encoder, ZSTD_reset_session_and_parameters)))
        return ZC_STREAM_ERROR;
    return applyEncoderSettings(state, params);
}

int encodeFailure(zc_codec *codec, const ZstdState *state, size_t result) {
    if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
        return ZC_MEM_ERROR;
    if (ZSTD_getErrorCode(result) == ZSTD_error_srcSize_wrong) {
        char pledgedText[32];
        zc_format_bytes(state->pledged, pledgedText, sizeof pledgedText);
        zc_set_reason(codec, "the data's size differs from the %s pledged to the zstd frame",
                      pledgedText);
    } else {
        zc_set_reason(codec, "zstd cannot compress (%s)", ZSTD_getErrorName(result));
    }
    return ZC_STREAM_ERROR;
}

int encoderRun(zc_codec *codec, zc_buffers *buffers, int finish) {
    ZstdState *state = stateOf(codec);
    if (state->ended)
        return ZC_STREAM_END;
    ZSTD_inBuffer in = {buffers->next_in, buffers->avail_in, 0};
    ZSTD_outBuffer out = {buffers->next_out, buffers->avail_out, 0};
    const size_t result =
        ZSTD_compressStream2(state->encoder, &out, &in, finish ? ZSTD_e_end : ZSTD_e_continue);
    buffers->next_in += in.pos;
    buffers->avail_in -= uint32_t(in.pos);
    buffers->next_out += out.pos;
    buffers->avail_out -= uint32_t(out.pos);
    if (failed(result))
        return encodeFailure(codec, state, result);
    if (finish && result == 0 && buffers->avail_in == 0) {
        state->ended = 1;
        return ZC_STREAM_END;
    }
    return ZC_OK;
}

void encoderEnd(zc_codec *codec) {
    ZSTD_freeCCtx(stateOf(codec)->encoder);
    free(codec->state);
}

} // namespace

const zc_method_ops zc_zstd_ops = {
    ZC_METHOD_ZSTD,
    63,
    0,
    22, // ZSTD_maxCLevel() in every libzstd since 1.0
    ZSTD_CLEVEL_DEFAULT,
    {decoderStart, decoderReset, decoderRun, decoderEnd},
    {encoderStart, encoderReset, encoderRun, encoderEnd, nullptr, nullptr},
};
