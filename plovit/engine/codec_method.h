#ifndef PLOVIT_ENGINE_CODEC_METHOD_H
#define PLOVIT_ENGINE_CODEC_METHOD_H

// What a method's file provides to the codec layer: one table of functions
// per direction. Only zip_codec.cpp and the codec_<method>.cpp files include
// this; the reader and the writer see zip_codec.h alone.

#include <cstdint>

#include "zip_codec.h"

enum { ZC_REASON_SIZE = 160 };

// A method's own state hangs off state; the layer keeps the counters, so a
// method reports only what it consumed and produced through the buffers.
struct zc_codec {
    const struct zc_method_ops *ops;
    int encoding;
    void *state;
    uint64_t total_in;
    uint64_t total_out;
    char reason[ZC_REASON_SIZE];
    // Bytes held from a shared budget, given back when the state ends.
    const zc_memory_budget *budget;
    uint64_t reserved;
    // Set by a decoder whose data holds several frames (zstd) when its last
    // run ended exactly at a frame's end with all of its output given.
    int frame_ended;
};

struct zc_decoder_ops {
    // Sets up codec->state. Null: this build cannot decode the method.
    int (*start)(zc_codec *codec, const zc_decode_params *params);
    // Readies the state for a new stream as start would; null or a failure
    // has the layer end and start instead.
    int (*reset)(zc_codec *codec, const zc_decode_params *params);
    int (*run)(zc_codec *codec, zc_buffers *buffers);
    void (*end)(zc_codec *codec);
};

struct zc_encoder_ops {
    int (*start)(zc_codec *codec, const zc_encode_params *params);
    int (*reset)(zc_codec *codec, const zc_encode_params *params);
    int (*run)(zc_codec *codec, zc_buffers *buffers, int finish);
    void (*end)(zc_codec *codec);
    int (*saw_text)(const zc_codec *codec); // null: never
    // The compressed lengths of the finished stream's independent blocks,
    // as zc_encoder_block_lengths; null: the method never cuts such blocks.
    uint64_t (*block_lengths)(const zc_codec *codec, const uint64_t **lengths);
};

struct zc_method_ops {
    uint32_t method;
    uint16_t version_needed;
    uint16_t encoder_flags;
    int max_level; // 0 when there is no encoder
    int default_level;
    zc_decoder_ops decoder;
    zc_encoder_ops encoder;
};

// Writes a reason into the codec, printf-style, cut to its room.
void zc_set_reason(zc_codec *codec, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A byte count as people read it: "4 GiB", "1.5 MiB", "700 bytes".
void zc_format_bytes(uint64_t bytes, char *out, uint32_t size);
// The limit as given, with its default where it is 0.
uint64_t zc_memory_limit(const zc_limits *limits);
// Takes bytes more from the shared budget of limits (if any) for the codec's
// stream, before the method allocates them: ZC_OK, or ZC_MEMORY_LIMIT (the
// method then sets the reason) when they pass what one decoder may take.
// It never waits while holding bytes: those go back first.
int zc_reserve_memory(zc_codec *codec, const zc_limits *limits, uint64_t bytes);
// Gives back whatever the codec holds; the layer calls it when a state ends.
void zc_release_memory(zc_codec *codec);
uint32_t zc_zstd_window_log_max(const zc_limits *limits);

// The methods' tables; a method whose library the build lacks has none.
extern const zc_method_ops zc_stored_ops;
extern const zc_method_ops zc_deflate_ops;
extern const zc_method_ops zc_deflate64_ops;
#ifdef PLOVIT_HAVE_BZIP2
extern const zc_method_ops zc_bzip2_ops;
#endif
#ifdef PLOVIT_HAVE_LZMA
extern const zc_method_ops zc_lzma_ops;
extern const zc_method_ops zc_xz_ops;
#endif
#ifdef PLOVIT_HAVE_ZSTD
extern const zc_method_ops zc_zstd_ops;
#endif

#endif
