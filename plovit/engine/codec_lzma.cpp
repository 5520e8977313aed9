#include <cstdlib>
#include <cstring>

#include "codec_liblzma.h"

// LZMA as ZIP keeps it: a 4-byte header (the writer's LZMA SDK version, then
// the properties' length, 5, little-endian), the 5 property bytes (lc/lp/pb
// and the dictionary size), then raw LZMA1 data. General-purpose flag bit 1
// says an end marker ends the data; without it the entry's size does.

namespace {

enum {
    kVersionSize = 2,
    kPropertiesSize = 5,
    kHeaderSize = 9,
    kEndMarkerFlag = 0x0002,
};

struct LzmaState {
    lzma_stream stream;
    unsigned char header[kHeaderSize];
    uint32_t header_used; // decoder: bytes of the header read; encoder: bytes written
    int running;          // the raw coder is set up (after the header)
    int ended;
    uint32_t flags;             // decoder: the entry's flags
    uint64_t uncompressed_size; // decoder: the declared size
    uint64_t memory_limit;
    zc_limits limits; // decoder: the caps and the budget its memory comes from
};

LzmaState *stateOf(const zc_codec *codec) {
    return static_cast<LzmaState *>(codec->state);
}

LzmaState *newState() {
    LzmaState *state = static_cast<LzmaState *>(calloc(1, sizeof(LzmaState)));
    if (state != nullptr) {
        zc_lzma_init_stream(&state->stream);
    }
    return state;
}

uint32_t readLe32(const unsigned char *bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

// ---- decoding ----------------------------------------------------------------

void prepareDecoder(LzmaState *state, const zc_decode_params *params) {
    state->header_used = 0;
    state->running = 0;
    state->ended = 0;
    state->flags = params->flags;
    state->uncompressed_size = params->uncompressed_size;
    state->memory_limit = zc_memory_limit(&params->limits);
    state->limits = params->limits;
}

int decoderStart(zc_codec *codec, const zc_decode_params *params) {
    LzmaState *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    prepareDecoder(state, params);
    codec->state = state;
    return ZC_OK;
}

// The raw decoder is set up anew from the next header; liblzma keeps its
// memory when the new dictionary fits.
int decoderReset(zc_codec *codec, const zc_decode_params *params) {
    prepareDecoder(stateOf(codec), params);
    return ZC_OK;
}

void takeHeaderBytes(LzmaState *state, zc_buffers *buffers) {
    while (state->header_used < kHeaderSize && buffers->avail_in > 0) {
        state->header[state->header_used++] = *buffers->next_in++;
        --buffers->avail_in;
    }
}

// lc, lp and pb from the first property byte; liblzma decodes lc + lp up to 4.
int readProperties(zc_codec *codec, const unsigned char *properties, lzma_options_lzma *options) {
    unsigned value = properties[0];
    if (value >= 9 * 5 * 5) {
        zc_set_reason(codec, "the LZMA properties byte 0x%02X is invalid", value);
        return ZC_DATA_ERROR;
    }
    memset(options, 0, sizeof *options);
    options->lc = value % 9;
    value /= 9;
    options->lp = value % 5;
    options->pb = value / 5;
    if (options->lc + options->lp > LZMA_LCLP_MAX) {
        zc_set_reason(codec, "the LZMA literal bits (lc %u, lp %u) pass 4 together", options->lc,
                      options->lp);
        return ZC_DATA_ERROR;
    }
    // Smaller dictionaries decode within the smallest liblzma keeps.
    options->dict_size = readLe32(properties + 1);
    if (options->dict_size < LZMA_DICT_SIZE_MIN)
        options->dict_size = LZMA_DICT_SIZE_MIN;
    return ZC_OK;
}

// The decoder keeps its dictionary in 16-byte steps: 0xFFFFFFFF takes 4 GiB.
uint64_t dictionaryBytes(uint32_t dictSize) {
    return (uint64_t(dictSize) + 15) & ~uint64_t(15);
}

int refuseDictionary(zc_codec *codec, uint64_t dictionary, uint64_t limit) {
    char dictionaryText[32];
    char limitText[32];
    zc_format_bytes(dictionary, dictionaryText, sizeof dictionaryText);
    zc_format_bytes(limit, limitText, sizeof limitText);
    zc_set_reason(codec, "the LZMA dictionary of %s passes the memory limit of %s", dictionaryText,
                  limitText);
    return ZC_MEMORY_LIMIT;
}

// The dictionary fits, but not with the decoder's own tables beside it.
int refuseDecoder(zc_codec *codec, uint64_t needed, uint64_t limit) {
    char neededText[32];
    char limitText[32];
    zc_format_bytes(needed, neededText, sizeof neededText);
    zc_format_bytes(limit, limitText, sizeof limitText);
    zc_set_reason(codec, "the LZMA decoder needs %s of memory, past the memory limit of %s",
                  neededText, limitText);
    return ZC_MEMORY_LIMIT;
}

// Where the entry's size ends the data, liblzma stops there and takes an end
// marker in that place too; with flag bit 1 the marker must come.
void chooseEnd(const LzmaState *state, lzma_filter *filter, lzma_options_lzma *options) {
#ifdef LZMA_FILTER_LZMA1EXT
    filter->id = LZMA_FILTER_LZMA1EXT;
    if (state->flags & kEndMarkerFlag) {
        lzma_set_ext_size(*options, UINT64_MAX);
    } else {
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(*options, state->uncompressed_size);
    }
#else
    // Older liblzma knows no sizes: the reader's room, cut to the entry's
    // size, ends data without a marker.
    (void)state;
    (void)options;
    filter->id = LZMA_FILTER_LZMA1;
#endif
}

int startRawDecoder(zc_codec *codec, LzmaState *state) {
    const unsigned char *header = state->header;
    const unsigned propertiesSize = header[kVersionSize] | unsigned(header[kVersionSize + 1]) << 8;
    if (propertiesSize != kPropertiesSize) {
        zc_set_reason(codec, "the LZMA properties take %u bytes, not 5", propertiesSize);
        return ZC_DATA_ERROR;
    }
    lzma_options_lzma options;
    int status = readProperties(codec, header + 4, &options);
    if (status != ZC_OK)
        return status;
    if (dictionaryBytes(options.dict_size) > state->memory_limit)
        return refuseDictionary(codec, dictionaryBytes(options.dict_size), state->memory_limit);
    lzma_filter filters[2];
    filters[0].options = &options;
    chooseEnd(state, &filters[0], &options);
    filters[1].id = LZMA_VLI_UNKNOWN;
    filters[1].options = nullptr;
    const uint64_t needed = lzma_raw_decoder_memusage(filters);
    if (needed == UINT64_MAX) {
        zc_set_reason(codec, "the LZMA properties are not ones liblzma decodes");
        return ZC_DATA_ERROR;
    }
    if (needed > state->memory_limit || zc_reserve_memory(codec, &state->limits, needed) != ZC_OK)
        return refuseDecoder(codec, needed, state->memory_limit);
    const lzma_ret started = lzma_raw_decoder(&state->stream, filters);
    if (started == LZMA_MEM_ERROR)
        return ZC_MEM_ERROR;
    if (started != LZMA_OK) {
        zc_set_reason(codec, "the LZMA properties are not ones liblzma decodes");
        return ZC_DATA_ERROR;
    }
    state->running = 1;
    return ZC_OK;
}

int failureOf(zc_codec *codec, lzma_ret status) {
    switch (status) {
    case LZMA_MEM_ERROR:
        zc_set_reason(codec, "liblzma ran out of memory (LZMA_MEM_ERROR)");
        return ZC_MEM_ERROR;
    case LZMA_OPTIONS_ERROR:
        zc_set_reason(codec, "LZMA data uses options liblzma cannot decode (LZMA_OPTIONS_ERROR)");
        return ZC_DATA_ERROR;
    default:
        zc_set_reason(codec, "LZMA data is invalid (LZMA_DATA_ERROR)");
        return ZC_DATA_ERROR;
    }
}

int decoderRun(zc_codec *codec, zc_buffers *buffers) {
    LzmaState *state = stateOf(codec);
    if (state->ended)
        return ZC_STREAM_END;
    if (!state->running) {
        takeHeaderBytes(state, buffers);
        // A header cut short waits for more input, as any stream does.
        if (state->header_used < kHeaderSize)
            return ZC_OK;
        const int status = startRawDecoder(codec, state);
        if (status != ZC_OK)
            return status;
    }
    const lzma_ret result = zc_lzma_code(&state->stream, buffers, LZMA_RUN);
    const int progress = zc_lzma_progress(result, &state->ended);
    return progress != ZC_LZMA_FAILURE ? progress : failureOf(codec, result);
}

void coderEnd(zc_codec *codec) {
    lzma_end(&stateOf(codec)->stream);
    free(codec->state);
}

// ---- encoding ----------------------------------------------------------------

// The header goes out first; the properties come from the preset's options
// as liblzma encodes them, so they always match the data.
int startRawEncoder(LzmaState *state, const zc_encode_params *params) {
    // The scale starts at 1; 0 (deflate's "store") means nothing here.
    if (params->level == 0)
        return ZC_STREAM_ERROR;
    const uint32_t preset = params->level < 0 ? 6u : uint32_t(params->level);
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, preset))
        return ZC_STREAM_ERROR;
    lzma_filter filters[2];
    filters[0].id = LZMA_FILTER_LZMA1;
    filters[0].options = &options;
    filters[1].id = LZMA_VLI_UNKNOWN;
    filters[1].options = nullptr;
    state->header[0] = LZMA_VERSION_MAJOR;
    state->header[1] = LZMA_VERSION_MINOR;
    state->header[2] = kPropertiesSize;
    state->header[3] = 0;
    if (lzma_properties_encode(&filters[0], state->header + 4) != LZMA_OK)
        return ZC_STREAM_ERROR;
    // LZMA1 through the raw encoder always ends in the marker.
    const lzma_ret started = lzma_raw_encoder(&state->stream, filters);
    if (started != LZMA_OK)
        return started == LZMA_MEM_ERROR ? ZC_MEM_ERROR : ZC_STREAM_ERROR;
    state->header_used = 0;
    state->ended = 0;
    return ZC_OK;
}

int encoderStart(zc_codec *codec, const zc_encode_params *params) {
    LzmaState *state = newState();
    if (state == nullptr)
        return ZC_MEM_ERROR;
    return zc_lzma_adopt(codec, state, &state->stream, startRawEncoder(state, params));
}

// liblzma sets a stream up again in place, keeping what memory it can.
int encoderReset(zc_codec *codec, const zc_encode_params *params) {
    return startRawEncoder(stateOf(codec), params);
}

void putHeaderBytes(LzmaState *state, zc_buffers *buffers) {
    while (state->header_used < kHeaderSize && buffers->avail_out > 0) {
        *buffers->next_out++ = state->header[state->header_used++];
        --buffers->avail_out;
    }
}

int encoderRun(zc_codec *codec, zc_buffers *buffers, int finish) {
    LzmaState *state = stateOf(codec);
    if (state->ended)
        return ZC_STREAM_END;
    putHeaderBytes(state, buffers);
    if (state->header_used < kHeaderSize)
        return ZC_OK;
    const lzma_ret result = zc_lzma_code(&state->stream, buffers, finish ? LZMA_FINISH : LZMA_RUN);
    return zc_lzma_encoded(result, &state->ended);
}

} // namespace

const zc_method_ops zc_lzma_ops = {
    ZC_METHOD_LZMA,
    63,
    kEndMarkerFlag,
    9,
    6,
    {decoderStart, decoderReset, decoderRun, coderEnd},
    {encoderStart, encoderReset, encoderRun, coderEnd, nullptr, nullptr},
};
