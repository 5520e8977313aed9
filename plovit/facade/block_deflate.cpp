#include "block_deflate.h"

#include <cstring>

#include <zlib.h>

namespace PlovitFacade {

namespace {

// A compressor set up once per thread: starting one costs more than a small
// file's deflating (zlib allocates a quarter of a megabyte, libdeflate more
// at its top levels).
class ThreadCompressor {
public:
    ThreadCompressor() = default;
    ~ThreadCompressor() { zdb_compressor_free(m_compressor); }
    ThreadCompressor(const ThreadCompressor &) = delete;
    ThreadCompressor &operator=(const ThreadCompressor &) = delete;

    // A call at another level than the last starts the compressor again: one
    // call keeps one level, so this happens once per thread and call at most.
    zdb_compressor *at(int level) {
        if (m_compressor != nullptr && level != m_level) {
            zdb_compressor_free(m_compressor);
            m_compressor = nullptr;
        }
        if (m_compressor == nullptr) {
            m_compressor = zdb_compressor_new(level);
            m_level = level;
        }
        return m_compressor;
    }

private:
    zdb_compressor *m_compressor = nullptr;
    int m_level = -1;
};

ThreadCompressor &threadCompressor() {
    thread_local ThreadCompressor compressor;
    return compressor;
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

qint64 dictionarySize() {
    return qint64(zdb_dictionary_size());
}

bool deflateBlock(int level, const unsigned char *dictionary, size_t dictionaryLength,
                  const unsigned char *input, size_t length, bool last, Bytes *out, int *dataType) {
    zdb_compressor *compressor = threadCompressor().at(level);
    if (compressor == nullptr)
        return false;
    out->size = 0;
    out->reserve(zdb_compress_bound(compressor, length));
    for (;;) {
        size_t written = 0;
        int text = 0;
        const int status =
            zdb_compress_block(compressor, dictionary, dictionaryLength, input, length,
                               last ? 1 : 0, out->data.get(), out->capacity, &written, &text);
        if (status == ZDB_OK) {
            out->size = written;
            *dataType = text ? Z_TEXT : Z_BINARY;
            return true;
        }
        if (status != ZDB_BUF_ERROR)
            return false;
        // The bound is not expected to fall short; if it does, more room.
        out->reserve(out->capacity * 2);
    }
}

} // namespace PlovitFacade
