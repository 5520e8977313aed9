#include <cstring>

#include "codec_method.h"

// Stored data is its own form: both directions copy. The state is only a
// marker that the codec was started.

namespace {

int storedStart(zc_codec *codec, const zc_decode_params *) {
    codec->state = codec;
    return ZC_OK;
}

int storedEncoderStart(zc_codec *codec, const zc_encode_params *) {
    codec->state = codec;
    return ZC_OK;
}

int storedDecoderReset(zc_codec *, const zc_decode_params *) {
    return ZC_OK;
}

int storedEncoderReset(zc_codec *, const zc_encode_params *) {
    return ZC_OK;
}

void copyAcross(zc_buffers *buffers) {
    const uint32_t count =
        buffers->avail_in < buffers->avail_out ? buffers->avail_in : buffers->avail_out;
    // A finish brings no input at all, not even a pointer.
    if (count == 0)
        return;
    memcpy(buffers->next_out, buffers->next_in, count);
    buffers->next_in += count;
    buffers->avail_in -= count;
    buffers->next_out += count;
    buffers->avail_out -= count;
}

// A stored stream has no end of its own: the entry's size ends it.
int storedDecode(zc_codec *, zc_buffers *buffers) {
    copyAcross(buffers);
    return ZC_OK;
}

int storedEncode(zc_codec *, zc_buffers *buffers, int finish) {
    copyAcross(buffers);
    return finish && buffers->avail_in == 0 ? ZC_STREAM_END : ZC_OK;
}

void storedEnd(zc_codec *) {}

} // namespace

const zc_method_ops zc_stored_ops = {
    ZC_METHOD_STORED,
    20,
    0,
    0,
    0,
    {storedStart, storedDecoderReset, storedDecode, storedEnd},
    {storedEncoderStart, storedEncoderReset, storedEncode, storedEnd, nullptr, nullptr},
};
