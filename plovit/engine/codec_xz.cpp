#include <cstdlib>

#include "codec_liblzma.h"

// xz through liblzma: an entry holds one complete .xz stream, whose own
// integrity check liblzma verifies on the way (where it knows the check).

namespace {

struct XzState {
    lzma_stream stream;
    uint64_t memory_limit; // decoder: the cap liblzma enforces
    // decoder: the caps, whose shared budget the stream draws on as liblzma
    // asks for more, before it allocates
    zc_limits limits;
    int ended;
};

XzState *stateOf(const zc_codec *codec) {
    return static_cast<XzState *>(codec->state);
}

XzState *newState() {
    XzState *state = static_cast<XzState *>(calloc(1, sizeof(XzState)));
    if (state != nullptr) {
        zc_lzma_init_stream(&state->stream);
    }
    return state;
}

// ---- decoding ----------------------------------------------------------------

// One stream, not LZMA_CONCATENATED: what follows its end is left unread.
// With a shared budget liblzma starts from a small cap and stops at each
// block that needs more; the stream takes that from the budget and goes on.
const uint64_t kFirstBudgetCap = uint64_t(1) << 20;

int openDecoder(XzState *state, const zc_decode_params *params) {
    state->memory_limit = zc_memory_limit(&params->limits);
    state->limits = params->limits;
    state->ended = 0;
    const uint64_t cap = state->limits.budget != nullptr && kFirstBudgetCap < state->memory_limit
                             ? kFirstBudgetCap
                             : state->memory_limit;
    const lzma_ret status = lzma_stream_decoder(&state->stream, cap, 0);
    return status == LZMA_OK ? ZC_OK : zc_lzma_start_failure(status);
}

// The stream needs more than its cap: from the budget, up to the limit.
bool raiseCap(zc_codec *codec, XzState *state) {
    const uint64_t needed = lzma_memusage(&state->stream);
    if (state->limits.budget == nullptr || needed > state->memory_limit)
        return false;
    const uint64_t held = codec->reserved;
    if (needed > held && zc_reserve_memory(codec, &state->limits, needed - held) != ZC_OK)
        return false;
    return lzma_memlimit_set(&state->stream, needed) == LZMA_OK;
}

int decoderStart(zc_codec *codec, const zc_decode_params *params) {
    XzState *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    return zc_lzma_adopt(codec, state, &state->stream, openDecoder(state, params));
}

// liblzma sets a stream up again in place, keeping what memory it can.
int decoderReset(zc_codec *codec, const zc_decode_params *params) {
    return openDecoder(stateOf(codec), params);
}

int refuseMemory(zc_codec *codec, const XzState *state) {
    char neededText[32];
    char limitText[32];
    zc_format_bytes(lzma_memusage(&state->stream), neededText, sizeof neededText);
    zc_format_bytes(state->memory_limit, limitText, sizeof limitText);
    zc_set_reason(codec, "the xz stream needs %s of memory, past the memory limit of %s",
                  neededText, limitText);
    return ZC_MEMORY_LIMIT;
}

int failureOf(zc_codec *codec, const XzState *state, lzma_ret status) {
    switch (status) {
    case LZMA_MEMLIMIT_ERROR:
        return refuseMemory(codec, state);
    case LZMA_MEM_ERROR:
        zc_set_reason(codec, "liblzma ran out of memory (LZMA_MEM_ERROR)");
        return ZC_MEM_ERROR;
    case LZMA_FORMAT_ERROR:
        zc_set_reason(codec, "the data is not an xz stream (LZMA_FORMAT_ERROR)");
        return ZC_DATA_ERROR;
    case LZMA_OPTIONS_ERROR:
        zc_set_reason(codec, "the xz stream uses options liblzma cannot decode "
                             "(LZMA_OPTIONS_ERROR)");
        return ZC_DATA_ERROR;
    default:
        zc_set_reason(codec, "xz data is invalid (LZMA_DATA_ERROR)");
        return ZC_DATA_ERROR;
    }
}

int decoderRun(zc_codec *codec, zc_buffers *buffers) {
    XzState *state = stateOf(codec);
    if (state->ended)
        return ZC_STREAM_END;
    lzma_ret result = zc_lzma_code(&state->stream, buffers, LZMA_RUN);
    while (result == LZMA_MEMLIMIT_ERROR && raiseCap(codec, state))
        result = zc_lzma_code(&state->stream, buffers, LZMA_RUN);
    const int progress = zc_lzma_progress(result, &state->ended);
    return progress != ZC_LZMA_FAILURE ? progress : failureOf(codec, state, result);
}

void coderEnd(zc_codec *codec) {
    lzma_end(&stateOf(codec)->stream);
    free(codec->state);
}

// ---- encoding ----------------------------------------------------------------

// Presets 1-9 (6 the default) with CRC64, as the xz tool writes; threads
// split the stream into blocks of the preset's default size.
int openEncoder(XzState *state, const zc_encode_params *params) {
    // The scale starts at 1; 0 (deflate's "store") means nothing here.
    if (params->level == 0)
        return ZC_STREAM_ERROR;
    const uint32_t preset = params->level < 0 ? 6u : uint32_t(params->level);
    state->ended = 0;
    lzma_ret status;
    if (params->threads > 1) {
        lzma_mt options = {};
        options.threads = uint32_t(params->threads);
        options.preset = preset;
        options.check = LZMA_CHECK_CRC64;
        status = lzma_stream_encoder_mt(&state->stream, &options);
    } else {
        status = lzma_easy_encoder(&state->stream, preset, LZMA_CHECK_CRC64);
    }
    return status == LZMA_OK ? ZC_OK : zc_lzma_start_failure(status);
}

int encoderStart(zc_codec *codec, const zc_encode_params *params) {
    XzState *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    return zc_lzma_adopt(codec, state, &state->stream, openEncoder(state, params));
}

int encoderReset(zc_codec *codec, const zc_encode_params *params) {
    return openEncoder(stateOf(codec), params);
}

int encoderRun(zc_codec *codec, zc_buffers *buffers, int finish) {
    XzState *state = stateOf(codec);
    if (state->ended)
        return ZC_STREAM_END;
    const lzma_ret result = zc_lzma_code(&state->stream, buffers, finish ? LZMA_FINISH : LZMA_RUN);
    return zc_lzma_encoded(result, &state->ended);
}

} // namespace

const zc_method_ops zc_xz_ops = {
    ZC_METHOD_XZ,
    63,
    0,
    9,
    6,
    {decoderStart, decoderReset, decoderRun, coderEnd},
    {encoderStart, encoderReset, encoderRun, coderEnd, nullptr, nullptr},
};
