#ifndef PLOVIT_ENGINE_CODEC_DEFLATE_H
#define PLOVIT_ENGINE_CODEC_DEFLATE_H

// The implementations of deflate a build may hold: zlib always, ISA-L's
// streaming inflate and libdeflate's compressor where CMake found them.
// codec_deflate.cpp picks among them for the method's table; only the
// codec_* files of deflate include this.

#include "codec_method.h"

int zc_zlib_inflate_start(zc_codec *codec, const zc_decode_params *params);
int zc_zlib_inflate_reset(zc_codec *codec, const zc_decode_params *params);
int zc_zlib_inflate_run(zc_codec *codec, zc_buffers *buffers);
void zc_zlib_inflate_end(zc_codec *codec);

int zc_zlib_deflate_start(zc_codec *codec, const zc_encode_params *params);
int zc_zlib_deflate_reset(zc_codec *codec, const zc_encode_params *params);
int zc_zlib_deflate_run(zc_codec *codec, zc_buffers *buffers, int finish);
void zc_zlib_deflate_end(zc_codec *codec);
int zc_zlib_deflate_saw_text(const zc_codec *codec);

#ifdef PLOVIT_HAVE_ISAL
int zc_isal_inflate_start(zc_codec *codec, const zc_decode_params *params);
int zc_isal_inflate_reset(zc_codec *codec, const zc_decode_params *params);
int zc_isal_inflate_run(zc_codec *codec, zc_buffers *buffers);
void zc_isal_inflate_end(zc_codec *codec);
#endif

#ifdef PLOVIT_HAVE_LIBDEFLATE
// A whole raw stream into room for all its output, as zc_decode_whole.
int zc_libdeflate_inflate_whole(const unsigned char *in, size_t in_size, unsigned char *out,
                                size_t out_size, size_t *consumed, size_t *produced);
#endif

#ifdef PLOVIT_HAVE_LIBDEFLATE
// libdeflate's levels reach 12 (10-12: smallest output, slowest).
enum { ZC_LIBDEFLATE_MAX_LEVEL = 12 };
int zc_libdeflate_deflate_start(zc_codec *codec, const zc_encode_params *params);
int zc_libdeflate_deflate_reset(zc_codec *codec, const zc_encode_params *params);
int zc_libdeflate_deflate_run(zc_codec *codec, zc_buffers *buffers, int finish);
void zc_libdeflate_deflate_end(zc_codec *codec);
int zc_libdeflate_deflate_saw_text(const zc_codec *codec);
uint64_t zc_libdeflate_deflate_block_lengths(const zc_codec *codec, const uint64_t **lengths);
#endif

#endif
