#include <cstdlib>
#include <cstring>

#include "codec_deflate.h"
#include "deflate_blocks.h"

// Deflate's encoder through libdeflate, which compresses whole buffers only.
// Input gathers into blocks of ZDB_BLOCK_SIZE, each compressed on its own and
// joined as the facade joins its blocks, so an entry written here has the
// facade's bytes for the same input and level, and an open entry holds about
// one block of input and its bound of output. Levels are libdeflate's, -1
// (6) and 0 to 12. zlib's tuning (window bits, memory level, strategy) means
// nothing to libdeflate and is ignored: the window is always 32 KiB. Values
// zlib would refuse are refused all the same, so a caller's mistake shows in
// every build.

namespace {

struct BlockEncoder {
    zdb_compressor *compressor;
    int level;
    unsigned char *input;
    size_t input_capacity;
    size_t filled;
    unsigned char *output;
    size_t output_capacity;
    size_t output_size;
    size_t output_taken;
    int blocks; // compressed so far
    int text;   // the first block's guess, as the facade records it
    int finished;
    // Each block's compressed length, for the stream's index.
    uint64_t *lengths;
    size_t lengths_capacity;
};

BlockEncoder *stateOf(const zc_codec *codec) {
    return static_cast<BlockEncoder *>(codec->state);
}

int levelOf(const zc_encode_params *params) {
    return params->level < 0 ? 6 : params->level;
}

void clearStream(BlockEncoder *state) {
    state->filled = 0;
    state->output_size = 0;
    state->output_taken = 0;
    state->blocks = 0;
    state->text = 0;
    state->finished = 0;
}

// Grows a buffer to hold at least wanted bytes, keeping what it holds.
bool growBuffer(unsigned char **buffer, size_t *capacity, size_t wanted) {
    if (wanted <= *capacity)
        return true;
    unsigned char *grown = static_cast<unsigned char *>(realloc(*buffer, wanted));
    if (grown == nullptr)
        return false;
    *buffer = grown;
    *capacity = wanted;
    return true;
}

// Input room grows by doubling up to a block, so a small entry stays small.
bool roomForInput(BlockEncoder *state, size_t wanted) {
    if (wanted <= state->input_capacity)
        return true;
    size_t grown = state->input_capacity < 64 * 1024 ? 64 * 1024 : state->input_capacity * 2;
    if (grown < wanted)
        grown = wanted;
    if (grown > ZDB_BLOCK_SIZE)
        grown = ZDB_BLOCK_SIZE;
    return growBuffer(&state->input, &state->input_capacity, grown);
}

bool takeInput(BlockEncoder *state, zc_buffers *buffers) {
    size_t count = ZDB_BLOCK_SIZE - state->filled;
    if (count > buffers->avail_in)
        count = buffers->avail_in;
    if (count == 0)
        return true;
    if (!roomForInput(state, state->filled + count))
        return false;
    memcpy(state->input + state->filled, buffers->next_in, count);
    state->filled += count;
    buffers->next_in += count;
    buffers->avail_in -= uint32_t(count);
    return true;
}

void giveOutput(BlockEncoder *state, zc_buffers *buffers) {
    size_t count = state->output_size - state->output_taken;
    if (count > buffers->avail_out)
        count = buffers->avail_out;
    if (count == 0)
        return;
    memcpy(buffers->next_out, state->output + state->output_taken, count);
    state->output_taken += count;
    buffers->next_out += count;
    buffers->avail_out -= uint32_t(count);
}

bool noteLength(BlockEncoder *state, size_t length) {
    if (size_t(state->blocks) == state->lengths_capacity) {
        const size_t grown = state->lengths_capacity == 0 ? 64 : state->lengths_capacity * 2;
        uint64_t *lengths =
            static_cast<uint64_t *>(realloc(state->lengths, grown * sizeof *lengths));
        if (lengths == nullptr)
            return false;
        state->lengths = lengths;
        state->lengths_capacity = grown;
    }
    state->lengths[state->blocks] = length;
    return true;
}

int compressBlock(BlockEncoder *state, int last) {
    const size_t bound = zdb_compress_bound(state->compressor, state->filled);
    if (!growBuffer(&state->output, &state->output_capacity, bound))
        return ZC_MEM_ERROR;
    size_t written = 0;
    int text = 0;
    const int status =
        zdb_compress_block(state->compressor, nullptr, 0, state->input, state->filled, last,
                           state->output, state->output_capacity, &written, &text);
    if (status != ZDB_OK)
        return status == ZDB_MEM_ERROR ? ZC_MEM_ERROR : ZC_STREAM_ERROR;
    if (state->blocks == 0)
        state->text = text;
    if (!noteLength(state, written))
        return ZC_MEM_ERROR;
    ++state->blocks;
    state->filled = 0;
    state->output_size = written;
    state->output_taken = 0;
    state->finished = last;
    return ZC_OK;
}

// What deflateInit2 accepts for a raw stream: 8 to 15 window bits of either
// sign, memory levels 1 to 9, strategies 0 (default) to 4 (fixed).
bool zlibWouldAccept(const zc_encode_params *params) {
    const int bits = params->window_bits < 0 ? -params->window_bits : params->window_bits;
    return bits >= 8 && bits <= 15 && params->mem_level >= 1 && params->mem_level <= 9 &&
           params->strategy >= 0 && params->strategy <= 4;
}

} // namespace

int zc_libdeflate_deflate_start(zc_codec *codec, const zc_encode_params *params) {
    if (!zlibWouldAccept(params))
        return ZC_STREAM_ERROR;
    BlockEncoder *state = static_cast<BlockEncoder *>(calloc(1, sizeof(BlockEncoder)));
    if (state == nullptr)
        return ZC_MEM_ERROR;
    state->level = levelOf(params);
    state->compressor = zdb_compressor_new(state->level);
    if (state->compressor == nullptr) {
        free(state);
        return ZC_MEM_ERROR;
    }
    codec->state = state;
    return ZC_OK;
}

// A reset keeps the buffers, and the compressor when the level is the same:
// libdeflate's at the top levels costs more to set up than a small entry.
int zc_libdeflate_deflate_reset(zc_codec *codec, const zc_encode_params *params) {
    BlockEncoder *state = stateOf(codec);
    if (!zlibWouldAccept(params))
        return ZC_STREAM_ERROR;
    if (state->level != levelOf(params)) {
        zdb_compressor *compressor = zdb_compressor_new(levelOf(params));
        if (compressor == nullptr)
            return ZC_MEM_ERROR;
        zdb_compressor_free(state->compressor);
        state->compressor = compressor;
        state->level = levelOf(params);
    }
    clearStream(state);
    return ZC_OK;
}

// A full block is compressed once more input shows it is not the last, so
// the blocks are cut where the facade cuts them; finish compresses the rest
// as the last. Output waits in the state until the caller has room.
int zc_libdeflate_deflate_run(zc_codec *codec, zc_buffers *buffers, int finish) {
    BlockEncoder *state = stateOf(codec);
    for (;;) {
        giveOutput(state, buffers);
        if (state->output_taken < state->output_size)
            return ZC_OK;
        if (state->finished)
            return ZC_STREAM_END;
        if (!takeInput(state, buffers))
            return ZC_MEM_ERROR;
        int status = ZC_OK;
        if (state->filled == ZDB_BLOCK_SIZE && buffers->avail_in > 0)
            status = compressBlock(state, 0);
        else if (finish && buffers->avail_in == 0)
            status = compressBlock(state, 1);
        else
            return ZC_OK;
        if (status != ZC_OK)
            return status;
    }
}

void zc_libdeflate_deflate_end(zc_codec *codec) {
    BlockEncoder *state = stateOf(codec);
    zdb_compressor_free(state->compressor);
    free(state->input);
    free(state->output);
    free(state->lengths);
    free(state);
}

int zc_libdeflate_deflate_saw_text(const zc_codec *codec) {
    return stateOf(codec)->text;
}

uint64_t zc_libdeflate_deflate_block_lengths(const zc_codec *codec, const uint64_t **lengths) {
    const BlockEncoder *state = stateOf(codec);
    if (!state->finished)
        return 0;
    *lengths = state->lengths;
    return uint64_t(state->blocks);
}
