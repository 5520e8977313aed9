#ifndef PLOVIT_ENGINE_CODEC_LIBLZMA_H
#define PLOVIT_ENGINE_CODEC_LIBLZMA_H

// What the LZMA and xz codecs share of liblzma: its stream run between the
// codec's windows, and what its results mean to the codec layer.

#include <lzma.h>

#include "codec_method.h"

// Never a codec result: the caller turns it into one.
enum { ZC_LZMA_FAILURE = -1000 };

void zc_lzma_init_stream(lzma_stream *stream);
// One lzma_code call over the windows, which it advances.
lzma_ret zc_lzma_code(lzma_stream *stream, zc_buffers *buffers, lzma_action action);
// ZC_STREAM_END (and *ended set) at the stream's end, ZC_OK for progress or
// none (LZMA_BUF_ERROR: the reader judges a short input), else
// ZC_LZMA_FAILURE: a failure the caller names.
int zc_lzma_progress(lzma_ret result, int *ended);
// An encoder's result: as zc_lzma_progress, failures as ZC_MEM_ERROR or
// ZC_STREAM_ERROR.
int zc_lzma_encoded(lzma_ret result, int *ended);
// A coder that would not start.
int zc_lzma_start_failure(lzma_ret status);
// Gives the codec a state whose stream has just been set up with status:
// kept when it started, else ended and freed. Returns status.
int zc_lzma_adopt(zc_codec *codec, void *state, lzma_stream *stream, int status);

#endif
