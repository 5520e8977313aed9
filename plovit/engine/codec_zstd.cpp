#include "codec_method.h"

// Not yet built: the table says the method is known and neither decoded nor encoded.
const zc_method_ops zc_zstd_ops = {
    ZC_METHOD_ZSTD,
    63,
    0,
    0,
    0,
    {nullptr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
