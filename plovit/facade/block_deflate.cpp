#include "block_deflate.h"

#include <cstring>

#include <zlib.h>

namespace PlovitFacade {

namespace {

// A compressor set up once per thread: starting one allocates a quarter of a
// megabyte, which for a tree of small files costs more than their deflating.
class ThreadDeflater {
public:
    ThreadDeflater() = default;
    ~ThreadDeflater() {
        if (m_ready)
            deflateEnd(&m_stream);
    }
    ThreadDeflater(const ThreadDeflater &) = delete;
    ThreadDeflater &operator=(const ThreadDeflater &) = delete;

    // A call at another level than the last starts the compressor again: one
    // call keeps one level, so this happens once per thread and call at most.
    z_stream *fresh(int level) {
        if (m_ready && level != m_level) {
            deflateEnd(&m_stream);
            m_stream = z_stream();
            m_ready = false;
        }
        if (!m_ready) {
            m_ready = deflateInit2(&m_stream, level, Z_DEFLATED, -MAX_WBITS, 8,
                                   Z_DEFAULT_STRATEGY) == Z_OK;
            m_level = level;
            return m_ready ? &m_stream : nullptr;
        }
        if (deflateReset(&m_stream) != Z_OK)
            return nullptr;
        return &m_stream;
    }

private:
    z_stream m_stream = {};
    bool m_ready = false;
    int m_level = Z_DEFAULT_COMPRESSION;
};

ThreadDeflater &threadDeflater() {
    thread_local ThreadDeflater deflater;
    return deflater;
}

} // namespace

void Bytes::reserve(size_t wanted) {
    if (wanted <= capacity)
        return;
    std::unique_ptr<unsigned char[]> grown(new unsigned char[wanted]);
    if (size > 0)
        memcpy(grown.get(), data.get(), size);
    data = std::move(grown);
    capacity = wanted;
}

qint64 blockCount(qint64 size) {
    return size <= 0 ? 1 : (size + blockSize - 1) / blockSize;
}

bool deflateBlock(int level, const unsigned char *dictionary, size_t dictionaryLength,
                  const unsigned char *input, size_t length, bool last, Bytes *out, int *dataType) {
    z_stream *stream = threadDeflater().fresh(level);
    if (stream == nullptr)
        return false;
    if (dictionaryLength > 0 &&
        deflateSetDictionary(stream, dictionary, uInt(dictionaryLength)) != Z_OK)
        return false;
    // The bound covers a finished stream; a sync flush adds its empty stored
    // block, five bytes, and a few bits of the open block before it.
    out->size = 0;
    out->reserve(size_t(deflateBound(stream, uLong(length))) + 16);
    stream->next_in = const_cast<Bytef *>(input);
    stream->avail_in = uInt(length);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        stream->next_out = out->data.get() + out->size;
        stream->avail_out = uInt(out->capacity - out->size);
        const int status = deflate(stream, flush);
        out->size = out->capacity - stream->avail_out;
        if (status == Z_STREAM_END || (!last && status == Z_OK && stream->avail_out > 0))
            break;
        if (status != Z_OK && status != Z_BUF_ERROR)
            return false;
        out->reserve(out->capacity * 2);
    }
    *dataType = stream->data_type;
    return true;
}

} // namespace PlovitFacade
