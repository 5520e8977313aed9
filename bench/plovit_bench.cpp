// One benchmark case per run: the library's public calls, and the raw-zlib
// and raw-libdeflate references that mark the limits for archivers built on
// those codecs.
//
//   plovit_bench compress-dir [OPTIONS] ARCHIVE DIR        ZeCompress::compressDir
//   plovit_bench compress-file [OPTIONS] ARCHIVE FILE      ZeCompress::compressFile
//   plovit_bench list ARCHIVE                              ZeCompress::getFileList
//   plovit_bench extract-dir [--threads N] ARCHIVE DEST    ZeCompress::extractDir
//   plovit_bench extract-file ARCHIVE NAME DEST            ZeCompress::extractFile
//   plovit_bench read-entry [--threads N] ARCHIVE NAME OUT
//                                            setCurrentFile + PlovitFile, read into OUT
//   plovit_bench lookup ARCHIVE NAMES        setCurrentFile + PlovitFile per name
//   plovit_bench ref-deflate OUT DIR         reference: every file of DIR, one output
//   plovit_bench ref-inflate IN DEST         reference: every stream of IN, one file each
//   plovit_bench libdeflate-deflate OUT DIR  the same with libdeflate, level 6
//   plovit_bench libdeflate-inflate IN DEST  the same with libdeflate
//   plovit_bench startup                     nothing: the cost of starting the process
//
// The three calls with --threads go through the overloads that take options,
// with nothing set but the thread count (0: the machine's cores); without it
// they run on one thread. The options' other defaults select and write what
// the calls without options do, so one thread measures those calls. The two
// compressing calls also take --method M and --level L (CompressOptions'
// method and level; by default deflate at its default level).

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <plovit/archive.h>
#include <plovit/compress_facade.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_stream.h>

#include <zlib.h>

#ifdef PLOVIT_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every copy moves data in blocks of this size, the library's and the reference's.
const size_t kChunk = 64 * 1024;

int fail(const char *what, const std::string &detail = std::string()) {
    fprintf(stderr, "plovit_bench: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return 1;
}

QString argText(const char *text) {
    return QString::fromLocal8Bit(text);
}

bool writeAll(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        const ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= size_t(done);
    }
    return true;
}

// ---- the library ----------------------------------------------------------

// What the command line asks of a call: its thread count and, for the
// compressing calls, the method and that method's level.
struct CallOptions {
    int threads = 1;
    int method = 8;
    int level = -1;
};

ZeCompress::CompressOptions compressOptions(const CallOptions &call) {
    ZeCompress::CompressOptions options;
    options.threads = call.threads;
    options.method = call.method;
    options.level = call.level;
    return options;
}

int compressDir(const char *archive, const char *dir, const CallOptions &call) {
    QString error;
    if (!ZeCompress::compressDir(argText(archive), argText(dir), compressOptions(call), &error))
        return fail("compressDir failed", error.toStdString());
    return 0;
}

int compressFile(const char *archive, const char *file, const CallOptions &call) {
    QString error;
    if (!ZeCompress::compressFile(argText(archive), argText(file), compressOptions(call), &error))
        return fail("compressFile failed", error.toStdString());
    return 0;
}

int listArchive(const char *archive) {
    const QStringList names = ZeCompress::getFileList(argText(archive));
    if (names.isEmpty())
        return fail("getFileList returned nothing");
    printf("%d entries\n", int(names.size()));
    return 0;
}

int extractDir(const char *archive, const char *dest, int threads) {
    ZeCompress::ExtractOptions options;
    options.threads = threads;
    QString error;
    const QStringList written =
        ZeCompress::extractDir(argText(archive), argText(dest), options, &error);
    if (written.isEmpty())
        return fail("extractDir returned nothing", error.toStdString());
    printf("%d files\n", int(written.size()));
    return 0;
}

// Opens the archive, then selects each name and reads the entry whole, as a
// caller picking files out of a large archive does.
int lookup(const char *archive, const char *namesFile) {
    QFile list(argText(namesFile));
    if (!list.open(QIODevice::ReadOnly))
        return fail("cannot read the names", namesFile);
    QStringList names;
    for (const QByteArray &line : list.readAll().split('\n')) {
        if (!line.isEmpty())
            names.append(QString::fromUtf8(line));
    }

    Plovit zip(argText(archive));
    if (!zip.open(Plovit::mdUnzip))
        return fail("cannot open the archive", archive);
    std::vector<char> buffer(kChunk);
    qint64 total = 0;
    for (const QString &name : names) {
        if (!zip.setCurrentFile(name, Plovit::csSensitive))
            return fail("no such entry", name.toStdString());
        PlovitFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            return fail("cannot open the entry", name.toStdString());
        for (;;) {
            const qint64 count = entry.read(buffer.data(), qint64(kChunk));
            if (count < 0)
                return fail("read failed", name.toStdString());
            if (count == 0)
                break;
            total += count;
        }
        entry.close();
        if (entry.getZipError() != ZA_OK)
            return fail("entry damaged", name.toStdString());
    }
    zip.close();
    printf("%d entries, %lld bytes\n", int(names.size()), static_cast<long long>(total));
    return 0;
}

int extractFile(const char *archive, const char *name, const char *dest) {
    const QString written =
        ZeCompress::extractFile(argText(archive), QString::fromUtf8(name), argText(dest));
    if (written.isEmpty())
        return fail("extractFile returned nothing", name);
    printf("%s\n", written.toLocal8Bit().constData());
    return 0;
}

// Reads one entry through PlovitFile in the reference's blocks and writes
// each block to out as it comes, as the reference writes what it inflates.
int readEntry(const char *archive, const char *name, const char *outPath, int threads) {
    Plovit zip(argText(archive));
    // Threads inflate an indexed entry ahead of the reads; 0 takes every core.
    zip.setReadThreads(threads);
    if (!zip.open(Plovit::mdUnzip))
        return fail("cannot open the archive", archive);
    if (!zip.setCurrentFile(QString::fromUtf8(name), Plovit::csSensitive))
        return fail("no such entry", name);
    PlovitFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        return fail("cannot open the entry", name);
    const int fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fail("cannot create", outPath);
    std::vector<unsigned char> buffer(kChunk);
    qint64 total = 0;
    for (;;) {
        const qint64 count = entry.read(reinterpret_cast<char *>(buffer.data()), qint64(kChunk));
        if (count < 0)
            return fail("read failed", name);
        if (count == 0)
            break;
        if (!writeAll(fd, buffer.data(), size_t(count)))
            return fail("cannot write", outPath);
        total += count;
    }
    entry.close();
    if (close(fd) != 0)
        return fail("cannot write", outPath);
    if (entry.getZipError() != ZA_OK)
        return fail("entry damaged", name);
    zip.close();
    printf("%lld bytes\n", static_cast<long long>(total));
    return 0;
}

// ---- the raw-zlib reference ------------------------------------------------
//
// The container is the simplest that can hold many files: the raw deflate
// streams back to back, then an index (per file: 16-bit name length, name,
// 64-bit offset, compressed size, size, CRC-32), then a trailer (64-bit index
// offset, 32-bit count, magic). One z_stream serves every file, reset between
// them, as the best zlib-based code does.

const char kMagic[8] = {'R', 'E', 'F', 'Z', 'L', 'I', 'B', '1'};

struct RefEntry {
    std::string name;
    uint64_t offset = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t crc = 0;
};

void putLe(std::vector<unsigned char> &out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

uint64_t getLe(const unsigned char *in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// The output is written in whole blocks, as the library's device does.
class BlockWriter {
public:
    explicit BlockWriter(int fd) : fd_(fd), block_(kChunk) {}
    bool put(const unsigned char *data, size_t size) {
        while (size > 0) {
            const size_t room = block_.size() - used_;
            const size_t count = size < room ? size : room;
            memcpy(block_.data() + used_, data, count);
            used_ += count;
            data += count;
            size -= count;
            offset_ += count;
            if (used_ == block_.size() && !flush())
                return false;
        }
        return true;
    }
    bool flush() {
        const bool ok = writeAll(fd_, block_.data(), used_);
        used_ = 0;
        return ok;
    }
    uint64_t offset() const { return offset_; }

private:
    int fd_;
    std::vector<unsigned char> block_;
    size_t used_ = 0;
    uint64_t offset_ = 0;
};

// Appends the index and the trailer after the streams.
bool finishIndex(BlockWriter &out, const std::vector<RefEntry> &index) {
    std::vector<unsigned char> tail;
    const uint64_t indexOffset = out.offset();
    for (const RefEntry &entry : index) {
        putLe(tail, entry.name.size(), 2);
        tail.insert(tail.end(), entry.name.begin(), entry.name.end());
        putLe(tail, entry.offset, 8);
        putLe(tail, entry.compressed, 4);
        putLe(tail, entry.size, 4);
        putLe(tail, entry.crc, 4);
    }
    putLe(tail, indexOffset, 8);
    putLe(tail, index.size(), 4);
    tail.insert(tail.end(), kMagic, kMagic + sizeof kMagic);
    return out.put(tail.data(), tail.size()) && out.flush();
}

class RefDeflater {
public:
    RefDeflater(BlockWriter &out) : out_(out), in_(kChunk), zout_(kChunk) {
        memset(&stream_, 0, sizeof stream_);
        ready_ = deflateInit2(&stream_, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~RefDeflater() {
        if (ready_)
            deflateEnd(&stream_);
    }
    bool ready() const { return ready_; }

    bool addFile(const std::string &path, const std::string &name) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        RefEntry entry;
        entry.name = name;
        entry.offset = out_.offset();
        uLong crc = crc32(0L, Z_NULL, 0);
        deflateReset(&stream_);
        bool ok = true;
        int flush = Z_NO_FLUSH;
        while (ok && flush != Z_FINISH) {
            const ssize_t got = read(fd, in_.data(), in_.size());
            if (got < 0) {
                ok = false;
                break;
            }
            crc = crc32(crc, in_.data(), uInt(got));
            flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
            stream_.next_in = in_.data();
            stream_.avail_in = uInt(got);
            int result = Z_OK;
            do {
                stream_.next_out = zout_.data();
                stream_.avail_out = uInt(zout_.size());
                result = deflate(&stream_, flush);
                ok = result != Z_STREAM_ERROR &&
                     out_.put(zout_.data(), zout_.size() - stream_.avail_out);
            } while (ok && stream_.avail_out == 0);
            ok = ok && (flush != Z_FINISH || result == Z_STREAM_END);
        }
        close(fd);
        entry.compressed = uint32_t(stream_.total_out);
        entry.size = uint32_t(stream_.total_in);
        entry.crc = uint32_t(crc);
        index_.push_back(entry);
        return ok;
    }

    bool finish() { return finishIndex(out_, index_); }

private:
    BlockWriter &out_;
    std::vector<unsigned char> in_;
    std::vector<unsigned char> zout_;
    z_stream stream_;
    bool ready_ = false;
    std::vector<RefEntry> index_;
};

bool isDirectory(const std::string &path, unsigned char type) {
    if (type != DT_UNKNOWN)
        return type == DT_DIR;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegular(const std::string &path, unsigned char type) {
    if (type != DT_UNKNOWN)
        return type == DT_REG;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Hands every regular file below root to packer.addFile, in the system's
// directory order.
template <typename Packer>
bool packTree(Packer &packer, const std::string &root, const std::string &relative) {
    const std::string dirPath = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(dirPath.c_str());
    if (dir == nullptr)
        return false;
    bool ok = true;
    while (ok) {
        const dirent *item = readdir(dir);
        if (item == nullptr)
            break;
        const std::string leaf = item->d_name;
        if (leaf == "." || leaf == "..")
            continue;
        const std::string name = relative.empty() ? leaf : relative + "/" + leaf;
        const std::string path = root + "/" + name;
        if (isDirectory(path, item->d_type))
            ok = packTree(packer, root, name);
        else if (isRegular(path, item->d_type))
            ok = packer.addFile(path, name);
    }
    closedir(dir);
    return ok;
}

// Writes the streams of every file below dir to outPath, then the index.
template <typename Packer> int packTreeInto(const char *outPath, const char *dir) {
    const int fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fail("cannot create", outPath);
    BlockWriter out(fd);
    Packer packer(out);
    const bool ok = packer.ready() && packTree(packer, dir, std::string()) && packer.finish();
    if (close(fd) != 0 || !ok)
        return fail("reference deflate failed");
    return 0;
}

int refDeflate(const char *outPath, const char *dir) {
    return packTreeInto<RefDeflater>(outPath, dir);
}

bool readAt(int fd, unsigned char *buffer, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t got = pread(fd, buffer, size, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= size_t(got);
        offset += uint64_t(got);
    }
    return true;
}

// Creates every missing directory of path.
bool makeDirs(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// Creates the entry's file below root, and its directories unless they are
// those of the entry before (*madeDir); -1 on failure, said on stderr.
int createEntryFile(const std::string &root, const std::string &name, std::string *madeDir) {
    const std::string path = root + "/" + name;
    const std::string parent = path.substr(0, path.rfind('/'));
    if (parent != *madeDir) {
        if (!makeDirs(parent)) {
            fail("cannot make", parent);
            return -1;
        }
        *madeDir = parent;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail("cannot create", path);
    return fd;
}

bool readIndex(int fd, std::vector<RefEntry> &index) {
    struct stat st;
    const size_t trailerSize = 8 + 4 + sizeof kMagic;
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < trailerSize)
        return false;
    unsigned char trailer[8 + 4 + sizeof kMagic];
    if (!readAt(fd, trailer, trailerSize, uint64_t(st.st_size) - trailerSize) ||
        memcmp(trailer + 12, kMagic, sizeof kMagic) != 0)
        return false;
    const uint64_t indexOffset = getLe(trailer, 8);
    const uint64_t count = getLe(trailer + 8, 4);
    std::vector<unsigned char> bytes(size_t(uint64_t(st.st_size) - trailerSize - indexOffset));
    if (!readAt(fd, bytes.data(), bytes.size(), indexOffset))
        return false;
    size_t at = 0;
    index.resize(size_t(count));
    for (RefEntry &entry : index) {
        const size_t length = size_t(getLe(&bytes[at], 2));
        entry.name.assign(reinterpret_cast<const char *>(&bytes[at + 2]), length);
        at += 2 + length;
        entry.offset = getLe(&bytes[at], 8);
        entry.compressed = uint32_t(getLe(&bytes[at + 8], 4));
        entry.size = uint32_t(getLe(&bytes[at + 12], 4));
        entry.crc = uint32_t(getLe(&bytes[at + 16], 4));
        at += 20;
    }
    return true;
}

int refInflate(const char *inPath, const char *dest) {
    const int fd = open(inPath, O_RDONLY);
    if (fd < 0)
        return fail("cannot open", inPath);
    std::vector<RefEntry> index;
    if (!readIndex(fd, index))
        return fail("no reference index in", inPath);

    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return fail("inflateInit2 failed");
    std::vector<unsigned char> in(kChunk);
    std::vector<unsigned char> out(kChunk);
    const std::string root = dest;
    std::string madeDir;
    for (const RefEntry &entry : index) {
        const int outFd = createEntryFile(root, entry.name, &madeDir);
        if (outFd < 0)
            return 1;
        inflateReset(&stream);
        uLong crc = crc32(0L, Z_NULL, 0);
        uint64_t offset = entry.offset;
        uint32_t left = entry.compressed;
        int result = Z_OK;
        while (result != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                const uint32_t count = left < kChunk ? left : uint32_t(kChunk);
                if (count == 0 || !readAt(fd, in.data(), count, offset))
                    return fail("truncated stream", entry.name);
                offset += count;
                left -= count;
                stream.next_in = in.data();
                stream.avail_in = count;
            }
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END)
                return fail("damaged stream", entry.name);
            const size_t produced = out.size() - stream.avail_out;
            crc = crc32(crc, out.data(), uInt(produced));
            if (!writeAll(outFd, out.data(), produced))
                return fail("cannot write", entry.name);
        }
        stream.avail_in = 0;
        if (close(outFd) != 0 || uint32_t(crc) != entry.crc || stream.total_out != entry.size)
            return fail("wrong contents", entry.name);
    }
    inflateEnd(&stream);
    close(fd);
    printf("%d files\n", int(index.size()));
    return 0;
}

// ---- the raw-libdeflate reference -------------------------------------------
//
// The same container, each file deflated whole by libdeflate at level 6 (its
// scale is zlib's, and it works on whole buffers only), with libdeflate's
// CRC-32. Files are read into memory whole and inflated into memory whole:
// the fastest way to use it, bought with memory of the file's size.

#ifdef PLOVIT_BENCH_LIBDEFLATE

// A buffer that only grows, without clearing what it gets: filling megabytes
// of it with zeros first would count in the reference's time.
class GrowingBuffer {
public:
    GrowingBuffer() = default;
    GrowingBuffer(const GrowingBuffer &) = delete;
    GrowingBuffer &operator=(const GrowingBuffer &) = delete;
    ~GrowingBuffer() { free(data_); }
    // Room for at least size bytes (and one, so that the pointer is never null).
    unsigned char *reserve(size_t size) {
        if (size + 1 > capacity_) {
            free(data_);
            capacity_ = size + 1;
            data_ = static_cast<unsigned char *>(malloc(capacity_));
            if (data_ == nullptr)
                capacity_ = 0;
        }
        return data_;
    }

private:
    unsigned char *data_ = nullptr;
    size_t capacity_ = 0;
};

// Reads the whole file at path into buffer; its size goes to *size.
bool readWholeFile(const std::string &path, GrowingBuffer &buffer, unsigned char **data,
                   size_t *size) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    *size = ok ? size_t(st.st_size) : 0;
    *data = ok ? buffer.reserve(*size) : nullptr;
    ok = ok && *data != nullptr && (*size == 0 || readAt(fd, *data, *size, 0));
    close(fd);
    return ok;
}

class LibdeflatePacker {
public:
    explicit LibdeflatePacker(BlockWriter &out)
        : out_(out), compressor_(libdeflate_alloc_compressor(6)) {}
    LibdeflatePacker(const LibdeflatePacker &) = delete;
    LibdeflatePacker &operator=(const LibdeflatePacker &) = delete;
    ~LibdeflatePacker() { libdeflate_free_compressor(compressor_); }
    bool ready() const { return compressor_ != nullptr; }

    bool addFile(const std::string &path, const std::string &name) {
        unsigned char *data = nullptr;
        size_t size = 0;
        if (!readWholeFile(path, input_, &data, &size))
            return false;
        const size_t bound = libdeflate_deflate_compress_bound(compressor_, size);
        unsigned char *packed = output_.reserve(bound);
        if (packed == nullptr)
            return false;
        const size_t written = libdeflate_deflate_compress(compressor_, data, size, packed, bound);
        if (written == 0)
            return false;
        RefEntry entry;
        entry.name = name;
        entry.offset = out_.offset();
        entry.compressed = uint32_t(written);
        entry.size = uint32_t(size);
        entry.crc = libdeflate_crc32(0, data, size);
        index_.push_back(entry);
        return out_.put(packed, written);
    }

    bool finish() { return finishIndex(out_, index_); }

private:
    BlockWriter &out_;
    libdeflate_compressor *compressor_;
    GrowingBuffer input_;
    GrowingBuffer output_;
    std::vector<RefEntry> index_;
};

int libdeflateDeflate(const char *outPath, const char *dir) {
    return packTreeInto<LibdeflatePacker>(outPath, dir);
}

int libdeflateInflate(const char *inPath, const char *dest) {
    const int fd = open(inPath, O_RDONLY);
    if (fd < 0)
        return fail("cannot open", inPath);
    std::vector<RefEntry> index;
    if (!readIndex(fd, index))
        return fail("no reference index in", inPath);
    libdeflate_decompressor *decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr)
        return fail("libdeflate_alloc_decompressor failed");
    GrowingBuffer packed;
    GrowingBuffer plain;
    const std::string root = dest;
    std::string madeDir;
    for (const RefEntry &entry : index) {
        unsigned char *in = packed.reserve(entry.compressed);
        unsigned char *out = plain.reserve(entry.size);
        if (in == nullptr || out == nullptr)
            return fail("out of memory", entry.name);
        if (!readAt(fd, in, entry.compressed, entry.offset))
            return fail("truncated stream", entry.name);
        if (libdeflate_deflate_decompress(decompressor, in, entry.compressed, out, entry.size,
                                          nullptr) != LIBDEFLATE_SUCCESS)
            return fail("damaged stream", entry.name);
        if (libdeflate_crc32(0, out, entry.size) != entry.crc)
            return fail("wrong contents", entry.name);
        const int outFd = createEntryFile(root, entry.name, &madeDir);
        if (outFd < 0)
            return 1;
        const bool written = writeAll(outFd, out, entry.size);
        if (close(outFd) != 0 || !written)
            return fail("cannot write", entry.name);
    }
    libdeflate_free_decompressor(decompressor);
    close(fd);
    printf("%d files\n", int(index.size()));
    return 0;
}

#else

int libdeflateDeflate(const char *, const char *) {
    return fail("built without libdeflate (install libdeflate-dev and configure again)");
}

int libdeflateInflate(const char *, const char *) {
    return libdeflateDeflate(nullptr, nullptr);
}

#endif

int usage() {
    fprintf(stderr, "usage: plovit_bench compress-dir|compress-file|list|extract-dir|"
                    "extract-file|read-entry|lookup|ref-deflate|ref-inflate|libdeflate-deflate|"
                    "libdeflate-inflate|startup ARGS\n"
                    "       (compress-dir, compress-file and extract-dir take --threads N first;\n"
                    "        the first two also --method M and --level L)\n");
    return 2;
}

// Reads the number in text into *value; false unless it is a whole number
// from low to high.
bool takeNumber(const char *text, long low, long high, int *value) {
    char *end = nullptr;
    errno = 0;
    const long number = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high)
        return false;
    *value = int(number);
    return true;
}

// Reads the options at argv[*at] on, in any order, and steps past them;
// false for an unknown one or a bad value. Only the compressing calls take
// --method and --level.
bool takeOptions(char **argv, int argc, int *at, bool compressing, CallOptions *call) {
    while (*at + 1 < argc && strncmp(argv[*at], "--", 2) == 0) {
        const char *name = argv[*at];
        const char *value = argv[*at + 1];
        bool ok = false;
        if (strcmp(name, "--threads") == 0)
            ok = takeNumber(value, 0, 4096, &call->threads);
        else if (compressing && strcmp(name, "--method") == 0)
            ok = takeNumber(value, 0, 65535, &call->method);
        else if (compressing && strcmp(name, "--level") == 0)
            ok = takeNumber(value, -1, 99, &call->level);
        if (!ok)
            return false;
        *at += 2;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "startup")
        return 0;
    if (command == "list" && argc == 3)
        return listArchive(argv[2]);
    if (command == "compress-dir" || command == "compress-file" || command == "extract-dir") {
        int at = 2;
        CallOptions call;
        if (!takeOptions(argv, argc, &at, command != "extract-dir", &call) || argc - at != 2)
            return usage();
        if (command == "compress-dir")
            return compressDir(argv[at], argv[at + 1], call);
        if (command == "compress-file")
            return compressFile(argv[at], argv[at + 1], call);
        return extractDir(argv[at], argv[at + 1], call.threads);
    }
    if (argc == 5 && command == "extract-file")
        return extractFile(argv[2], argv[3], argv[4]);
    if (argc == 5 && command == "read-entry")
        return readEntry(argv[2], argv[3], argv[4], 0);
    if (argc == 7 && command == "read-entry" && std::string(argv[2]) == "--threads")
        return readEntry(argv[4], argv[5], argv[6], atoi(argv[3]));
    if (argc != 4)
        return usage();
    if (command == "lookup")
        return lookup(argv[2], argv[3]);
    if (command == "ref-deflate")
        return refDeflate(argv[2], argv[3]);
    if (command == "ref-inflate")
        return refInflate(argv[2], argv[3]);
    if (command == "libdeflate-deflate")
        return libdeflateDeflate(argv[2], argv[3]);
    if (command == "libdeflate-inflate")
        return libdeflateInflate(argv[2], argv[3]);
    return usage();
}
