/*
 * Puts one streaming interface in front of several compression methods, each described by a table
 * of function pointers. A start call finds the table, places a codec in the caller's slot, and
 * resets or starts the method's own state; a codec already there is reused when its table and
 * direction match. zc_decode and zc_encode then pass buffers through that state and count the
 * bytes, refusing a codec of the other direction or one without state. The slot can serve many
 * streams in turn until zc_end frees it. Inflating a whole buffer in one call takes a separate
 * path that uses no codec.
 */
#include "zip_codec.h"

#include <cstdlib>
#include <cstring>

#include "codec_deflate.h"
#include "codec_method.h"

namespace {

// Every method this build knows, in ascending order of number; zstd answers
// to its early number too.
const zc_method_ops *const kMethods[] = {
    &zc_stored_ops, &zc_deflate_ops, &zc_deflate64_ops,
#ifdef PLOVIT_HAVE_BZIP2
    &zc_bzip2_ops,
#endif
#ifdef PLOVIT_HAVE_LZMA
    &zc_lzma_ops,
#endif
#ifdef PLOVIT_HAVE_ZSTD
    &zc_zstd_ops,
#endif
#ifdef PLOVIT_HAVE_LZMA
    &zc_xz_ops,
#endif
};

// Null means the method is not built in. Zstd's early number is mapped before the search, so both
// numbers share one table, a codec started with one can be reused for the other, and zc_method
// reports ZC_METHOD_ZSTD for either.
const zc_method_ops *opsFor(uint32_t method) {
#ifdef PLOVIT_HAVE_ZSTD
    if (method == ZC_METHOD_ZSTD_EARLY)
        method = ZC_METHOD_ZSTD;
#endif
    for (const zc_method_ops *ops : kMethods)
        if (ops->method == method)
            return ops;
    return nullptr;
}

zc_codec *newCodec(const zc_method_ops *ops, int encoding) {
    // Zeroed memory matters: a null state is how the other functions know that the method has not
    // been started yet.
    zc_codec *codec = static_cast<zc_codec *>(calloc(1, sizeof(zc_codec)));
    if (codec != nullptr) {
        codec->ops = ops;
        codec->encoding = encoding;
    }
    return codec;
}

// Leaves the codec itself allocated, ready for another start. The direction selects which end
// function understands the state, and clearing the pointer afterwards keeps a second call from
// ending it twice and makes zc_decode and zc_encode refuse the codec.
void endState(zc_codec *codec) {
    zc_release_memory(codec);
    if (codec->state == nullptr)
        return;
    if (codec->encoding)
        codec->ops->encoder.end(codec);
    else
        codec->ops->decoder.end(codec);
    codec->state = nullptr;
}

void clearCounters(zc_codec *codec) {
    codec->total_in = 0;
    codec->total_out = 0;
    codec->reason[0] = '\0';
}

// The codec in *slot, ready for a start: kept when it holds the same method
// and direction, else replaced. Null when memory is out.
zc_codec *codecFor(zc_codec **slot, const zc_method_ops *ops, int encoding) {
    // Tables are compared by address, not by method number, so a Deflate codec pinned to one
    // inflater is not taken for one using the general Deflate table.
    zc_codec *codec = *slot;
    if (codec != nullptr && (codec->ops != ops || codec->encoding != encoding)) {
        zc_end(codec);
        codec = nullptr;
    }
    if (codec == nullptr)
        codec = newCodec(ops, encoding);
    *slot = codec;
    // The slot was overwritten even when allocation failed, so it holds null then and not the
    // codec just freed.
    return codec;
}

// Counts what a call consumed and produced.
void countProgress(zc_codec *codec, const zc_buffers *before, const zc_buffers *after) {
    // The run functions lower the avail fields as they work: avail_in going from 100 to 40 adds 60
    // to total_in.
    codec->total_in += before->avail_in - after->avail_in;
    codec->total_out += before->avail_out - after->avail_out;
}

// Deflate's table with one inflater pinned, for zc_inflater_start.
const zc_method_ops kZlibInflater = {
    ZC_METHOD_DEFLATED,
    20,
    0,
    0,
    6,
    {zc_zlib_inflate_start, zc_zlib_inflate_reset, zc_zlib_inflate_run, zc_zlib_inflate_end},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
#ifdef PLOVIT_HAVE_ISAL
// Has the same method number as the zlib table but is a separate object, so switching inflaters on
// a slot replaces the codec instead of handing one library's state to the other. The null encoder
// half is never reached, because this table is used only for decoding.
const zc_method_ops kIsalInflater = {
    ZC_METHOD_DEFLATED,
    20,
    0,
    0,
    6,
    {zc_isal_inflate_start, zc_isal_inflate_reset, zc_isal_inflate_run, zc_isal_inflate_end},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};
#endif

const zc_method_ops *inflaterOps(int inflater) {
    switch (inflater) {
    case ZC_INFLATER_ZLIB:
        return &kZlibInflater;
#ifdef PLOVIT_HAVE_ISAL
    case ZC_INFLATER_ISAL:
        return &kIsalInflater;
#endif
    default:
        return nullptr;
    }
}

// Common to zc_decoder_start and zc_inflater_start, which have checked the slot, the params and
// the table by now.
int startDecoder(zc_codec **slot, const zc_method_ops *ops, const zc_decode_params *params) {
    zc_codec *codec = codecFor(slot, ops, 0);
    if (codec == nullptr)
        return ZC_MEM_ERROR;
    clearCounters(codec);
    // A new stream reserves its own needs; the last one's go back first.
    zc_release_memory(codec);
    // Resetting the existing state is tried first, to spare a full start. A missing or failing
    // reset is not an error: the old state is ended and a new one is started below, and that
    // start's result is what the caller sees.
    if (codec->state != nullptr && ops->decoder.reset != nullptr &&
        ops->decoder.reset(codec, params) == ZC_OK)
        return ZC_OK;
    endState(codec);
    return ops->decoder.start(codec, params);
}

} // namespace

int zc_can_decode(uint32_t method) {
    const zc_method_ops *ops = opsFor(method);
    // A null start function marks a direction the method does not offer in this build.
    return ops != nullptr && ops->decoder.start != nullptr;
}

int zc_can_encode(uint32_t method) {
    const zc_method_ops *ops = opsFor(method);
    return ops != nullptr && ops->encoder.start != nullptr;
}

int zc_max_level(uint32_t method) {
    const zc_method_ops *ops = opsFor(method);
    return ops != nullptr && ops->encoder.start != nullptr ? ops->max_level : 0;
}

int zc_default_level(uint32_t method) {
    const zc_method_ops *ops = opsFor(method);
    return ops != nullptr ? ops->default_level : 0;
}

uint16_t zc_version_needed(uint32_t method) {
    const zc_method_ops *ops = opsFor(method);
    return ops != nullptr ? ops->version_needed : 20;
}

uint16_t zc_encoder_flags(uint32_t method) {
    const zc_method_ops *ops = opsFor(method);
    return ops != nullptr ? ops->encoder_flags : 0;
}

int zc_list_methods(int encode, uint32_t *methods, int capacity) {
    int count = 0;
    for (const zc_method_ops *ops : kMethods) {
        const bool can = encode ? ops->encoder.start != nullptr : ops->decoder.start != nullptr;
        if (!can)
            continue;
        // The count goes on past capacity, so the return value is the number of usable methods,
        // not of those stored. With three usable and a capacity of 2, two are stored and 3 is
        // returned; a null array just asks for the count.
        if (count < capacity && methods != nullptr)
            methods[count] = ops->method;
        ++count;
    }
    return count;
}

int zc_decoder_start(zc_codec **slot, uint32_t method, const zc_decode_params *params) {
    const zc_method_ops *ops = opsFor(method);
    if (slot == nullptr || params == nullptr)
        return ZC_STREAM_ERROR;
    if (ops == nullptr || ops->decoder.start == nullptr)
        return ZC_UNSUPPORTED;
    return startDecoder(slot, ops, params);
}

int zc_inflater_supported(int inflater) {
    return inflaterOps(inflater) != nullptr ? 1 : 0;
}

int zc_inflater_start(zc_codec **slot, int inflater, const zc_decode_params *params) {
    const zc_method_ops *ops = inflaterOps(inflater);
    if (slot == nullptr || params == nullptr)
        return ZC_STREAM_ERROR;
    if (ops == nullptr)
        return ZC_UNSUPPORTED;
    return startDecoder(slot, ops, params);
}

int zc_can_decode_whole(uint32_t method) {
#ifdef PLOVIT_HAVE_LIBDEFLATE
    // Only Deflate has a whole-buffer decoder, and only when libdeflate is built in; callers must
    // stream otherwise.
    return method == ZC_METHOD_DEFLATED ? 1 : 0;
#else
    (void)method;
    return 0;
#endif
}

int zc_decode_whole(uint32_t method, const unsigned char *in, size_t in_size, unsigned char *out,
                    size_t out_size, size_t *consumed, size_t *produced) {
    // A null buffer is accepted only together with a size of 0.
    if (produced == nullptr || (in == nullptr && in_size > 0) || (out == nullptr && out_size > 0))
        return ZC_STREAM_ERROR;
    if (!zc_can_decode_whole(method))
        return ZC_UNSUPPORTED;
#ifdef PLOVIT_HAVE_LIBDEFLATE
    return zc_libdeflate_inflate_whole(in, in_size, out, out_size, consumed, produced);
#else
    (void)consumed;
    return ZC_UNSUPPORTED;
#endif
}

int zc_decode(zc_codec *codec, zc_buffers *buffers) {
    if (codec == nullptr || codec->encoding || codec->state == nullptr)
        return ZC_STREAM_ERROR;
    // The run changes buffers in place, so the counts need this copy from before the call.
    const zc_buffers before = *buffers;
    // Cleared before each run, so zc_decoder_frame_ended speaks for the latest call alone.
    codec->frame_ended = 0;
    const int result = codec->ops->decoder.run(codec, buffers);
    // Counted whatever the result, so the totals also include what a failing call consumed and
    // produced.
    countProgress(codec, &before, buffers);
    return result;
}

// The arguments are checked before the slot is touched, so a refused request leaves an earlier
// codec intact. With a max_level of 9, levels -1 to 9 pass while -2 and 10 give ZC_STREAM_ERROR.
int zc_encoder_start(zc_codec **slot, uint32_t method, const zc_encode_params *params) {
    const zc_method_ops *ops = opsFor(method);
    if (slot == nullptr || params == nullptr)
        return ZC_STREAM_ERROR;
    if (ops == nullptr || ops->encoder.start == nullptr)
        return ZC_UNSUPPORTED;
    // Stored data has no levels, so it takes any.
    if (ops->max_level > 0 && (params->level < -1 || params->level > ops->max_level))
        return ZC_STREAM_ERROR;
    zc_codec *codec = codecFor(slot, ops, 1);
    if (codec == nullptr)
        return ZC_MEM_ERROR;
    clearCounters(codec);
    // As in startDecoder, a failed reset falls back to ending the state and starting afresh.
    if (codec->state != nullptr && ops->encoder.reset != nullptr &&
        ops->encoder.reset(codec, params) == ZC_OK)
        return ZC_OK;
    endState(codec);
    return ops->encoder.start(codec, params);
}

int zc_encode(zc_codec *codec, zc_buffers *buffers, int finish) {
    if (codec == nullptr || !codec->encoding || codec->state == nullptr)
        return ZC_STREAM_ERROR;
    const zc_buffers before = *buffers;
    const int result = codec->ops->encoder.run(codec, buffers, finish);
    countProgress(codec, &before, buffers);
    return result;
}

int zc_encoder_saw_text(const zc_codec *codec) {
    // The saw_text function is optional in a method's table; without one the answer is 0, the same
    // as for no text seen.
    if (codec == nullptr || !codec->encoding || codec->state == nullptr ||
        codec->ops->encoder.saw_text == nullptr)
        return 0;
    return codec->ops->encoder.saw_text(codec);
}

uint64_t zc_encoder_block_lengths(const zc_codec *codec, const uint64_t **lengths) {
    // On a return of 0 from here, *lengths is not set, so the caller must look at the count first.
    if (codec == nullptr || !codec->encoding || codec->state == nullptr ||
        codec->ops->encoder.block_lengths == nullptr)
        return 0;
    return codec->ops->encoder.block_lengths(codec, lengths);
}

uint64_t zc_total_in(const zc_codec *codec) {
    return codec != nullptr ? codec->total_in : 0;
}

uint64_t zc_total_out(const zc_codec *codec) {
    return codec != nullptr ? codec->total_out : 0;
}

const char *zc_reason(const zc_codec *codec) {
    // The text lies inside the codec: the next start empties it and zc_end frees it, so copy it to
    // keep it longer.
    return codec != nullptr ? codec->reason : "";
}

uint64_t zc_reserved(const zc_codec *codec) {
    return codec != nullptr ? codec->reserved : 0;
}

int zc_decoder_frame_ended(const zc_codec *codec) {
    return codec != nullptr ? codec->frame_ended : 0;
}

uint32_t zc_method(const zc_codec *codec) {
    return codec != nullptr ? codec->ops->method : 0;
}

// Accepts null. The caller's own pointer is not cleared, so a slot must be set to null before it
// is passed to a start function again, which would otherwise read the freed codec.
void zc_end(zc_codec *codec) {
    if (codec == nullptr)
        return;
    // Must come before free, because the method's end function and the memory release both need
    // the codec.
    endState(codec);
    free(codec);
}
