#include "codec_deflate.h"

// Placeholder until ISA-L's inflate is wired: zlib's.
int zc_isal_inflate_start(zc_codec *codec, const zc_decode_params *params) {
    return zc_zlib_inflate_start(codec, params);
}
int zc_isal_inflate_reset(zc_codec *codec, const zc_decode_params *params) {
    return zc_zlib_inflate_reset(codec, params);
}
int zc_isal_inflate_run(zc_codec *codec, zc_buffers *buffers) {
    return zc_zlib_inflate_run(codec, buffers);
}
void zc_isal_inflate_end(zc_codec *codec) {
    zc_zlib_inflate_end(codec);
}
