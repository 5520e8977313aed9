// What every method's file shares: reasons in words, and the limits' defaults.

#include <cstdarg>
#include <cstdio>

#include "codec_method.h"

void zc_set_reason(zc_codec *codec, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(codec->reason, sizeof codec->reason, format, args);
    va_end(args);
}

void zc_format_bytes(uint64_t bytes, char *out, uint32_t size) {
    static const char *const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        snprintf(out, size, "%llu bytes", static_cast<unsigned long long>(bytes));
        return;
    }
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    // Whole numbers stay whole: limits are usually powers of two.
    if (value == static_cast<double>(static_cast<uint64_t>(value)))
        snprintf(out, size, "%llu %s", static_cast<unsigned long long>(value), kUnits[unit]);
    else
        snprintf(out, size, "%.1f %s", value, kUnits[unit]);
}

uint64_t zc_memory_limit(const zc_limits *limits) {
    return limits != nullptr && limits->memory != 0 ? limits->memory : ZC_DEFAULT_MEMORY_LIMIT;
}

uint32_t zc_zstd_window_log_max(const zc_limits *limits) {
    return limits != nullptr && limits->zstd_window_log_max != 0
               ? limits->zstd_window_log_max
               : static_cast<uint32_t>(ZC_DEFAULT_ZSTD_WINDOW_LOG_MAX);
}

int zc_reserve_memory(zc_codec *codec, const zc_limits *limits, uint64_t bytes) {
    if (codec->reserved + bytes > zc_memory_limit(limits))
        return ZC_MEMORY_LIMIT;
    const zc_memory_budget *budget = limits->budget;
    if (budget == nullptr || bytes == 0)
        return ZC_OK;
    // A stream that needs more gives back what it holds and asks for the
    // whole again: one that held bytes while it waited could wait forever
    // on another doing the same.
    uint64_t total = bytes;
    if (codec->budget == budget)
        total += codec->reserved;
    zc_release_memory(codec);
    if (!budget->reserve(budget->context, total))
        return ZC_MEMORY_LIMIT;
    codec->budget = budget;
    codec->reserved = total;
    return ZC_OK;
}

void zc_release_memory(zc_codec *codec) {
    if (codec->budget != nullptr && codec->reserved > 0)
        codec->budget->release(codec->budget->context, codec->reserved);
    codec->budget = nullptr;
    codec->reserved = 0;
}
