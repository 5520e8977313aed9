#include "codec_deflate.h"

// Placeholder until libdeflate's compressor is wired: zlib's.
int zc_libdeflate_deflate_start(zc_codec *codec, const zc_encode_params *params) {
    return zc_zlib_deflate_start(codec, params);
}
int zc_libdeflate_deflate_reset(zc_codec *codec, const zc_encode_params *params) {
    return zc_zlib_deflate_reset(codec, params);
}
int zc_libdeflate_deflate_run(zc_codec *codec, zc_buffers *buffers, int finish) {
    return zc_zlib_deflate_run(codec, buffers, finish);
}
void zc_libdeflate_deflate_end(zc_codec *codec) {
    zc_zlib_deflate_end(codec);
}
int zc_libdeflate_deflate_saw_text(const zc_codec *codec) {
    return zc_zlib_deflate_saw_text(codec);
}
