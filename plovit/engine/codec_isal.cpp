#include <cstdlib>

#include <isa-l/igzip_lib.h>

#include "codec_deflate.h"

// Deflate's streaming decoder through ISA-L's isal_inflate, on raw streams.
// ISA-L keeps up to 64 bits of input read ahead; at the end of the stream the
// whole bytes among them go back to the caller, so that the layer's count of
// input taken ends where the stream does, as zlib's does.

namespace {

struct IsalState {
    inflate_state inflate;
    // A failure sticks, as zlib's does: every later call gives it again.
    int failure;
};

IsalState *stateOf(const zc_codec *codec) {
    return static_cast<IsalState *>(codec->state);
}

void readyForRawStream(IsalState *state) {
    state->inflate.crc_flag = ISAL_DEFLATE;
    state->inflate.hist_bits = 0; // the largest window
    state->failure = ZC_OK;
}

// ISA-L's verdicts in the words zlib uses for the same faults.
const char *reasonFor(int result) {
    switch (result) {
    case ISAL_INVALID_BLOCK:
        return "invalid block";
    case ISAL_INVALID_SYMBOL:
        return "invalid code";
    case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
    default:
        return "invalid compressed data";
    }
}

// Whole bytes still in the read-ahead once the stream ended go back into the
// window as far as this call took them; what an earlier call gave is taken
// off the layer's count instead, since that window is gone.
void giveBackReadAhead(zc_codec *codec, inflate_state *inflate, uint32_t taken) {
    const uint32_t bytes = static_cast<uint32_t>(inflate->read_in_length) / 8;
    if (bytes == 0)
        return;
    const uint32_t back = bytes < taken ? bytes : taken;
    inflate->next_in -= back;
    inflate->avail_in += back;
    const uint32_t earlier = bytes - back;
    codec->total_in -= earlier < codec->total_in ? earlier : codec->total_in;
    inflate->read_in_length -= static_cast<int32_t>(bytes * 8);
    inflate->read_in = 0;
}

} // namespace

int zc_isal_inflate_start(zc_codec *codec, const zc_decode_params *) {
    IsalState *state = static_cast<IsalState *>(malloc(sizeof(IsalState)));
    if (state == nullptr)
        return ZC_MEM_ERROR;
    isal_inflate_init(&state->inflate);
    readyForRawStream(state);
    codec->state = state;
    return ZC_OK;
}

// A reset state decodes as a fresh one: the tables and the window are
// rebuilt from the next stream, so nothing of the last one carries over.
int zc_isal_inflate_reset(zc_codec *codec, const zc_decode_params *) {
    IsalState *state = stateOf(codec);
    isal_inflate_reset(&state->inflate);
    readyForRawStream(state);
    return ZC_OK;
}

int zc_isal_inflate_run(zc_codec *codec, zc_buffers *buffers) {
    IsalState *state = stateOf(codec);
    inflate_state *inflate = &state->inflate;
    if (state->failure != ZC_OK)
        return state->failure;
    if (inflate->block_state == ISAL_BLOCK_FINISH)
        return ZC_STREAM_END;
    inflate->next_in = const_cast<uint8_t *>(buffers->next_in);
    inflate->avail_in = buffers->avail_in;
    inflate->next_out = buffers->next_out;
    inflate->avail_out = buffers->avail_out;
    const int result = isal_inflate(inflate);
    // Once the last block is decoded no more input is read, even while its
    // output still waits for room.
    if (result >= 0 && (inflate->block_state == ISAL_BLOCK_INPUT_DONE ||
                        inflate->block_state == ISAL_BLOCK_FINISH))
        giveBackReadAhead(codec, inflate, buffers->avail_in - inflate->avail_in);
    // After a failure ISA-L may leave its input pointer outside the window
    // (its read-ahead undone); the window's input then counts as not taken.
    if (inflate->avail_in <= buffers->avail_in) {
        buffers->next_in = inflate->next_in;
        buffers->avail_in = inflate->avail_in;
    }
    buffers->next_out = inflate->next_out;
    buffers->avail_out = inflate->avail_out;
    if (result < 0) {
        state->failure = ZC_DATA_ERROR;
        zc_set_reason(codec, "%s", reasonFor(result));
        return ZC_DATA_ERROR;
    }
    return inflate->block_state == ISAL_BLOCK_FINISH ? ZC_STREAM_END : ZC_OK;
}

void zc_isal_inflate_end(zc_codec *codec) {
    free(codec->state);
}
