#include "codec_deflate.h"

// Deflate's table: the fastest implementation of each direction this build
// has. Every one reads and writes the same standard raw streams, so the
// choice changes speed (and, for the encoder, which valid stream comes out),
// never what can be read.

#ifdef PLOVIT_HAVE_ISAL
#define PLOVIT_INFLATER(step) zc_isal_inflate_##step
#else
#define PLOVIT_INFLATER(step) zc_zlib_inflate_##step
#endif

#ifdef PLOVIT_HAVE_LIBDEFLATE
#define PLOVIT_DEFLATER(step) zc_libdeflate_deflate_##step
#define PLOVIT_DEFLATE_MAX_LEVEL ZC_LIBDEFLATE_MAX_LEVEL
#define PLOVIT_DEFLATE_INDEX zc_libdeflate_deflate_block_lengths
#else
// zlib's blocks lean on the data before them: they have no index.
#define PLOVIT_DEFLATER(step) zc_zlib_deflate_##step
#define PLOVIT_DEFLATE_MAX_LEVEL 9
#define PLOVIT_DEFLATE_INDEX nullptr
#endif

const zc_method_ops zc_deflate_ops = {
    ZC_METHOD_DEFLATED,
    20,
    0,
    PLOVIT_DEFLATE_MAX_LEVEL,
    6,
    {PLOVIT_INFLATER(start), PLOVIT_INFLATER(reset), PLOVIT_INFLATER(run), PLOVIT_INFLATER(end)},
    {PLOVIT_DEFLATER(start), PLOVIT_DEFLATER(reset), PLOVIT_DEFLATER(run), PLOVIT_DEFLATER(end),
     PLOVIT_DEFLATER(saw_text), PLOVIT_DEFLATE_INDEX},
};
