#ifndef PLOVIT_ENGINE_ZIP_CODEC_H
#define PLOVIT_ENGINE_ZIP_CODEC_H

#include <cstddef>
#include <cstdint>

// One interface over every compression method: the reader's entry loader and
// the writer's entry encoder hold a codec and never call a compression
// library themselves. A codec moves bytes from an input window to an output
// window; each method lives in a file of its own (codec_<method>.cpp) behind
// the table in zip_codec.cpp, so a build without a library simply lacks the
// methods it serves.

enum {
    ZC_METHOD_STORED = 0,
    ZC_METHOD_DEFLATED = 8,
    ZC_METHOD_DEFLATE64 = 9,
    ZC_METHOD_BZIP2 = 12,
    ZC_METHOD_LZMA = 14,
    // Early zstd writers used 20 before 93 was assigned.
    ZC_METHOD_ZSTD_EARLY = 20,
    ZC_METHOD_ZSTD = 93,
    ZC_METHOD_XZ = 95
};

// Results of zc_decode and zc_encode. Failures keep zlib's numbers, which the
// engine's statuses have always passed through.
enum {
    ZC_OK = 0,         // progress made; call again with more input or room
    ZC_STREAM_END = 1, // the stream is complete: nothing more comes out
    ZC_STREAM_ERROR = -2,
    ZC_DATA_ERROR = -3,     // the compressed data is invalid
    ZC_MEM_ERROR = -4,      // out of memory
    ZC_BUF_ERROR = -5,      // the compressed data ends before its stream does
    ZC_MEMORY_LIMIT = -109, // the stream would need more memory than the limit allows
    ZC_UNSUPPORTED = -110   // this build has no codec for the method (or direction)
};

// Memory that several decoders share (the workers of one call): a decoder
// reserves what its stream needs before it allocates, and gives it back when
// it ends. reserve returns 1 once the bytes are granted (it may wait for
// others to give theirs back), 0 when they can never be (more than the whole).
struct zc_memory_budget {
    int (*reserve)(void *context, uint64_t bytes);
    void (*release)(void *context, uint64_t bytes);
    void *context;
};

// Whatever a decoder allocates comes from these caps, never from a value the
// data declares; 0 in a field takes its default.
struct zc_limits {
    uint64_t memory;                // bytes one decoder may take (default 1 GiB)
    uint32_t zstd_window_log_max;   // largest zstd window, as a power of two (default 27)
    const zc_memory_budget *budget; // null: none shared
};
enum : uint64_t { ZC_DEFAULT_MEMORY_LIMIT = uint64_t(1) << 30 };
enum { ZC_DEFAULT_ZSTD_WINDOW_LOG_MAX = 27 };

struct zc_decode_params {
    uint32_t flags;             // the entry's general-purpose flags (LZMA: bit 1, end marker)
    uint64_t uncompressed_size; // declared size (LZMA without end marker stops there)
    zc_limits limits;
};

struct zc_encode_params {
    int level; // -1: the method's default; 1 up to zc_max_level()
    // deflate alone: zlib's tuning, as zw_entry_params carries it (zlib's
    // defaults: 15 or -15, 8, 0)
    int window_bits;
    int mem_level;
    int strategy;
    int threads;        // xz: encoder threads within the one stream (0 or 1: one)
    uint64_t size_hint; // the input's size when known, else 0
};

// The input and output windows; a call advances both.
struct zc_buffers {
    const unsigned char *next_in;
    uint32_t avail_in;
    unsigned char *next_out;
    uint32_t avail_out;
};

struct zc_codec;

// What this build does with a method: 1 or 0.
int zc_can_decode(uint32_t method);
int zc_can_encode(uint32_t method);
// The method's own level scale (0 if it cannot encode) and its default level.
int zc_max_level(uint32_t method);
int zc_default_level(uint32_t method);
// The version a reader needs for the method's data (20 for stored and deflate).
uint16_t zc_version_needed(uint32_t method);
// General-purpose flag bits an encoder's output needs (LZMA: its end marker).
uint16_t zc_encoder_flags(uint32_t method);
// The methods this build decodes (encode 0) or encodes (encode 1), ascending,
// into methods (up to capacity); returns how many there are.
int zc_list_methods(int encode, uint32_t *methods, int capacity);

// Starts a decoder for method in *codec. A codec already there is reused when
// it holds the same method and direction (a reset costs less than a start,
// which dominates small entries), else ended first. ZC_OK, ZC_UNSUPPORTED,
// ZC_MEM_ERROR or ZC_MEMORY_LIMIT (the reason then says which limit).
int zc_decoder_start(zc_codec **codec, uint32_t method, const zc_decode_params *params);
// Decodes from buffers->next_in into buffers->next_out: ZC_OK, ZC_STREAM_END
// or a failure (the reason then says what went wrong, where the method
// knows). Input that ends before the stream does is ZC_OK with no progress.
int zc_decode(zc_codec *codec, zc_buffers *buffers);

// Decodes a whole stream held in memory into room for all of its output, in
// one call with no state kept: for entries small enough to hold whole, where
// a library that wants the whole stream is faster than the streaming one.
// ZC_STREAM_END once the stream ended within in (*produced bytes out,
// *consumed in, when not null), ZC_BUF_ERROR when its output passes out_size,
// ZC_DATA_ERROR when it is invalid or cut short (the streaming decoder tells
// which, and why), ZC_MEM_ERROR, or ZC_UNSUPPORTED where this build has no
// such decoder for the method (zc_can_decode_whole says so beforehand).
int zc_can_decode_whole(uint32_t method);
int zc_decode_whole(uint32_t method, const unsigned char *in, size_t in_size, unsigned char *out,
                    size_t out_size, size_t *consumed, size_t *produced);

// Deflate's streaming decoders, named so tests can check each on a build
// that would only pick the fastest, and so the reader can ask for zlib's
// verdict where the faster decoders are more lenient.
#define ZC_INFLATER_ZLIB 0
#define ZC_INFLATER_ISAL 1
// 1 if this build has the inflater, else 0.
int zc_inflater_supported(int inflater);
// zc_decoder_start for deflate through the given inflater: ZC_UNSUPPORTED
// where the build lacks it.
int zc_inflater_start(zc_codec **codec, int inflater, const zc_decode_params *params);

// Starts an encoder for method in *codec, reused as zc_decoder_start does.
// ZC_OK, ZC_UNSUPPORTED, ZC_STREAM_ERROR for a level out of range, ZC_MEM_ERROR.
int zc_encoder_start(zc_codec **codec, uint32_t method, const zc_encode_params *params);
// Encodes input; with finish, also ends the stream: ZC_STREAM_END once every
// byte is out, ZC_OK while output room is wanted.
int zc_encode(zc_codec *codec, zc_buffers *buffers, int finish);
// Whether the input looked like text (deflate tells; other methods never).
int zc_encoder_saw_text(const zc_codec *codec);
// Where the finished stream is made of blocks of ZDB_BLOCK_SIZE input that
// stand alone, points *lengths at their compressed lengths (valid until the
// codec's next stream) and returns how many there are; 0 otherwise.
uint64_t zc_encoder_block_lengths(const zc_codec *codec, const uint64_t **lengths);

// 1 when the last zc_decode ended exactly where a frame of the data ends and
// gave all of its output, for a method whose data is frames back to back
// with no end of its own (zstd, which never reports ZC_STREAM_END); 0 else.
// Whoever cannot rely on the entry's size looks at what follows to tell
// whether another frame comes.
int zc_decoder_frame_ended(const zc_codec *codec);

// Bytes taken in and given out since the start.
uint64_t zc_total_in(const zc_codec *codec);
uint64_t zc_total_out(const zc_codec *codec);
// Why the last call failed, in words ("the LZMA dictionary of 4 GiB passes
// the memory limit of 1 GiB"); empty when the method gave no reason.
const char *zc_reason(const zc_codec *codec);
uint32_t zc_method(const zc_codec *codec);
// Bytes the codec holds from a shared budget: a codec that holds any is
// ended rather than kept between entries, so that others may have them.
uint64_t zc_reserved(const zc_codec *codec);
// Releases the codec; null is accepted.
void zc_end(zc_codec *codec);

#endif
