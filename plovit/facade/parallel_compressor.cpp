#include "parallel_compressor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <zlib.h>

#include <plovit/archive.h>
#include <plovit/engine/block_index.h>
#include <plovit/engine/zip_codec.h>
#include <plovit/engine/zip_crc.h>
#include <plovit/engine/zip_status.h>
#include <plovit/engine/zip_writer.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>
#include <plovit/worker_pool_p.h>

#include "block_deflate.h"
#include "fs.h"
#include "progress_meter.h"

namespace PlovitFacade {

using PlovitThreads::threadCount;
using PlovitThreads::WorkerPool;

namespace {

// The CRC and sizes of data known before it is written go into the local
// header: on a sequential device the entry then needs no descriptor, which
// stream readers want of stored entries. Elsewhere the bytes are the same.
void knowSizes(PlovitNewInfo *info, quint32 crc, qint64 size, qint64 compressed) {
    info->knownSizes = true;
    info->knownCrc = crc;
    info->knownSize = quint64(size);
    info->knownCompressedSize = quint64(compressed);
}

// The archive is written front to back: nothing written can be taken back.
bool isStreamed(Plovit *archive) {
    return zw_is_streamed(static_cast<const zw_handle *>(archive->getZipFile())) != 0;
}

// A directory's own entry: stored, no data, with the directory's time and mode.
bool addDirectoryEntry(Plovit *archive, const QString &dirPath, const QString &entryName) {
    PlovitNewInfo info(entryName, dirPath);
    info.setFilePermissions(dirPath);
    knowSizes(&info, 0, 0, 0);
    PlovitFile entry(archive);
    if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, 0, 0, false, -15, 8, 0))
        return false;
    entry.close();
    return entry.getZipError() == ZA_OK;
}

// The local header is written before the data: a file that needs ZIP64 sizes
// must say so first. Smaller files stay readable by every tool.
bool needsZip64(qint64 size) {
    return size >= qint64(0xFFFFFFFFu);
}

// One file on its way into the archive, shared by the jobs of its blocks.
struct FileState {
    // The record starts as a copy of the call's stamp: a record made anew
    // asks for the current local time, a time-zone lookup for every file.
    FileState(const QString &path, const PlovitNewInfo &stamp) : file(path), info(stamp) {}
    SourceFile file;
    PlovitNewInfo info;
    qint64 size = 0;
    qint64 blocks = 1;
    // Too large to hold whole in a method that cannot be cut into blocks: the
    // writer compresses it as it reads it, in its turn.
    bool streamed = false;
    // Blocks not read yet; the last read closes the file.
    std::atomic<qint64> unread{1};
};

// One block of a file (or a directory's entry, which has no job), filled in
// by its job and written by the calling thread.
struct Unit {
    enum Outcome { Pending, Done, Unreadable, Changed, NoMemory, Skipped };
    int source = 0;
    qint64 block = 0;
    qint64 length = 0; // input bytes the block was scheduled with
    // Input bytes read: the length, or what a file that reported no size held.
    qint64 dataLength = 0;
    std::shared_ptr<FileState> state; // null for a directory
    Bytes out;
    // The block's input after the dictionary before it; a whole file whose
    // deflated form was not smaller is written from here, stored.
    bool store = false;
    Bytes input;
    qint64 inputStart = 0;
    quint32 crc = 0;
    int dataType = Z_UNKNOWN;
    Outcome outcome = Pending;
    bool posted = false;   // handed to a worker; the writer's own record
    bool streamed = false; // no job: the writer compresses the file itself

    // Ready for another block, with the buffers kept for it.
    void clear() {
        source = 0;
        block = length = dataLength = inputStart = 0;
        state.reset();
        out.size = input.size = 0;
        store = false;
        crc = 0;
        dataType = Z_UNKNOWN;
        outcome = Pending;
        posted = false;
        streamed = false;
    }
};

// Units written are kept for the next files when their buffers are this
// small: for a tree of small files their allocations cost as much as the
// headers. Larger ones go, so that the spares stay a few megabytes at most.
const size_t spareBufferBytes = 16 * 1024;
const size_t spareUnits = 64;

// Deflate blocks join into one stream, and zstd frames into one zstd stream;
// the other methods' streams are written whole, by one compressor each.
bool cutsIntoBlocks(int method) {
    return method == ZC_METHOD_DEFLATED || method == ZC_METHOD_ZSTD;
}

// A file of a method that cannot be cut is compressed whole by a worker up to
// this size; past it the writer compresses it as it reads, in bounded memory.
const qint64 wholeFileLimit = 8 * blockSize;

qint64 blocksOf(int method, qint64 size) {
    return cutsIntoBlocks(method) ? blockCount(size) : 1;
}

// The level a raw entry is opened with carries its flag bits 1-2: LZMA's end
// marker (bit 1) reads as the maximum level class.
int rawLevelFor(int method) {
    switch (zc_encoder_flags(uint32_t(method)) & 6) {
    case 2:
        return 9;
    case 4:
        return 2;
    case 6:
        return 1;
    default:
        return -1;
    }
}

// Compressors of the call's method, taken by whichever thread compresses
// next: starting one costs more than a small file does.
class CodecPool {
public:
    CodecPool() = default;
    ~CodecPool() {
        for (zc_codec *codec : m_codecs)
            zc_end(codec);
    }
    CodecPool(const CodecPool &) = delete;
    CodecPool &operator=(const CodecPool &) = delete;

    zc_codec *take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_codecs.empty())
            return nullptr;
        zc_codec *codec = m_codecs.back();
        m_codecs.pop_back();
        return codec;
    }
    void give(zc_codec *codec) {
        if (!codec)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codecs.push_back(codec);
    }

private:
    std::mutex m_mutex;
    std::vector<zc_codec *> m_codecs;
};

zc_encode_params encodeParams(int level, qint64 size) {
    zc_encode_params params = {};
    params.level = level;
    params.window_bits = -15;
    params.mem_level = 8;
    params.strategy = 0;
    // No encoder threads: their streams would differ with the call's thread count.
    params.threads = 0;
    params.size_hint = uint64_t(size > 0 ? size : 0);
    return params;
}

// Feeds input to a started codec, appending what comes out to out (grown as
// needed); with finish, until the stream has ended. False on a codec failure.
bool encodeInto(zc_codec *codec, const unsigned char *input, size_t length, bool finish,
                Bytes *out) {
    zc_buffers buffers = {input, uint32_t(length), nullptr, 0};
    for (;;) {
        if (out->size == out->capacity)
            out->reserve(qMax(out->capacity * 2, size_t(64 * 1024)));
        buffers.next_out = out->data.get() + out->size;
        buffers.avail_out = uint32_t(qMin(out->capacity - out->size, size_t(1) << 30));
        const uint32_t room = buffers.avail_out;
        const int status = zc_encode(codec, &buffers, finish ? 1 : 0);
        out->size += room - buffers.avail_out;
        if (status == ZC_STREAM_END)
            return true;
        if (status != ZC_OK)
            return false;
        if (!finish && buffers.avail_in == 0 && buffers.avail_out > 0)
            return true;
    }
}

// Compresses one block or whole file in method into out, as one stream (a
// zstd frame of its own for a block).
bool encodeBlock(CodecPool &pool, int method, int level, const unsigned char *input, size_t length,
                 Bytes *out) {
    zc_codec *codec = pool.take();
    const zc_encode_params params = encodeParams(level, qint64(length));
    out->size = 0;
    // Most input shrinks: half its size is a first guess that rarely grows twice.
    out->reserve(length / 2 + 1024);
    const bool done = zc_encoder_start(&codec, uint32_t(method), &params) == ZC_OK &&
                      encodeInto(codec, input, length, true, out);
    pool.give(codec);
    return done;
}

// The method files are compressed with: stored files are deflate's level 0,
// which stores every file as it is.
int callMethod(const ZeCompress::CompressOptions &options) {
    return options.method == 0 || options.level == 0 ? int(ZC_METHOD_DEFLATED) : options.method;
}

int callLevel(const ZeCompress::CompressOptions &options) {
    if (options.method == 0)
        return 0;
    // Deflate takes a level off its scale to the nearest end: 9, or 12 where
    // libdeflate compresses.
    const int most = zc_max_level(ZC_METHOD_DEFLATED);
    return options.method == ZC_METHOD_DEFLATED ? qBound(-1, options.level, most) : options.level;
}

// The threads a call runs with: as asked, but no more than a call of a few
// files has blocks, since starting a thread costs more than a small file.
int workersFor(const QVector<Source> &sources, const ZeCompress::CompressOptions &options,
               int method) {
    const int asked = threadCount(options.threads);
    if (options.usePassword)
        return 1;
    if (sources.size() >= asked)
        return asked;
    qint64 blocks = 0;
    for (const Source &source : sources)
        blocks += source.directory ? 0 : blocksOf(method, sizeOfFile(source.path));
    return int(qBound(qint64(1), blocks, qint64(asked)));
}

// A batch of small files ends at this many input bytes or files.
const qint64 batchBytes = 256 * 1024;
const size_t batchFiles = 64;

// Bytes of a stored rewrite moved per read.
const qint64 copyChunk = 1024 * 1024;

class Pipeline {
public:
    Pipeline(Plovit *archive, const QVector<Source> &sources,
             const ZeCompress::CompressOptions &options, QString *error)
        : m_archive(archive), m_sources(sources), m_options(options), m_error(error),
          m_meter(options.progressWithinEntries && bool(options.onProgress)),
          m_workers(workersFor(sources, options, callMethod(options))),
          m_pool(m_workers > 1 ? m_workers : 0) {
        // A fixed number of blocks per worker is in flight at once, so that
        // memory does not grow with the files; small files are many to a block.
        // Four a worker: with two, workers sat idle behind a slow block the
        // writer waited for, a third of a large file's time on 15 threads.
        m_maxUnits = size_t(64 * m_workers);
        m_maxBytes = 4 * qint64(m_workers) * blockSize;
        m_stamp.encryption = options.encryption;
        m_method = callMethod(options);
        m_level = callLevel(options);
        m_streamed = isStreamed(archive);
    }
    ~Pipeline() {
        // Jobs still queued learn that nothing waits for them any more.
        m_stopping.store(true);
        // A file of several blocks cut short is taken back, not finished
        // with a CRC that does not match it (see finishLargeEntry).
        if (m_entry && m_entry->isOpen())
            zw_abandon_entry(static_cast<zw_handle *>(m_archive->getZipFile()));
    }

    bool run();
    bool runSerial();

private:
    bool fail(const QString &sentence) {
        m_stopping.store(true);
        if (m_error && m_error->isEmpty())
            *m_error = sentence;
        return false;
    }
    bool cannotWrite(const QString &entryName) {
        return fail(QStringLiteral("cannot write \"%1\" into the archive").arg(entryName));
    }
    bool cancelled() const { return m_options.cancel && m_options.cancel->load(); }
    void startProgress();
    void tick();
    void countEntry(const Source &source, qint64 size);
    void finishedEntry(const Source &source, qint64 size);
    bool schedule();
    void postBatch();
    void runUnits(const std::vector<Unit *> &units);
    bool writeUnit(Unit &unit);
    bool writeWhole(const Source &source, PlovitNewInfo info, int method, quint32 crc, qint64 size,
                    const unsigned char *bytes, size_t length);
    bool writeWholeWith(PlovitFile &entry, const Source &source, PlovitNewInfo info, int method,
                        quint32 crc, qint64 size, const unsigned char *bytes, size_t length);
    bool finishLargeEntry(const Source &source, FileState &state);
    void addBlockIndex(zw_handle *writer) const;
    bool rewriteStored(const Source &source, FileState &state);
    bool readPiece(const Source &source, FileState &state, qint64 offset, char *buffer,
                   qint64 length);
    bool streamLarge(const Source &source, FileState &state);
    bool storeKnown(const Source &source, FileState &state);
    bool streamFile(const Source &source, const char *password);
    std::unique_ptr<Unit> newUnit();
    void recycle(std::unique_ptr<Unit> unit);

    Plovit *m_archive;
    const QVector<Source> &m_sources;
    const ZeCompress::CompressOptions &m_options;
    QString *m_error;
    PlovitNewInfo m_stamp{QString()};
    ZeCompress::Progress m_progress;
    std::vector<qint64> m_expectedSizes;
    // Reports inside a large file, all made on the calling thread: the file
    // being written counts its bytes as its blocks go into the archive.
    ProgressMeter m_meter;
    std::unique_ptr<ProgressMeter::Entry> m_counting;
    qint64 m_toldBytes = 0;

    // Scheduling: the next source, and the file whose blocks are being posted.
    int m_nextSource = 0;
    qint64 m_nextBlock = 0;
    std::shared_ptr<FileState> m_scheduling;
    size_t m_maxUnits = 0;
    qint64 m_maxBytes = 0;
    qint64 m_outstandingBytes = 0;
    std::vector<Unit *> m_batch;
    qint64 m_batchBytes = 0;

    // Writing a file of several blocks: its entry, CRC and compressed size so far.
    std::unique_ptr<PlovitFile> m_entry;
    // The stream small files are written through, one after another.
    std::unique_ptr<PlovitFile> m_whole;
    // On one thread, the directory the files are opened in.
    SourceDirectory m_directory;
    quint32 m_crc = 0;
    qint64 m_compressed = 0;
    // The compressed length of each block of the entry being written, for its index.
    std::vector<uint64_t> m_blockLengths;

    // Shared with the jobs: they publish their units under the mutex.
    std::mutex m_mutex;
    std::condition_variable m_finished;
    const Unit *m_awaited = nullptr; // the unit the writer waits for
    std::atomic<bool> m_stopping{false};
    std::deque<std::unique_ptr<Unit>> m_units;
    std::vector<std::unique_ptr<Unit>> m_spares; // the writer's alone
    int m_workers;
    int m_method = ZC_METHOD_DEFLATED;
    int m_level = -1;
    // The archive goes to a sequential device.
    bool m_streamed = false;
    CodecPool m_codecs;
    // Last, so that it is destroyed first: its destructor waits for every job.
    WorkerPool m_pool;
};

void Pipeline::startProgress() {
    m_progress.entriesTotal = m_sources.size();
    if (!m_options.onProgress)
        return;
    m_expectedSizes.assign(size_t(m_sources.size()), 0);
    for (int i = 0; i < m_sources.size(); ++i) {
        if (!m_sources.at(i).directory) {
            m_expectedSizes[size_t(i)] = sizeOfFile(m_sources.at(i).path);
            m_progress.bytesTotal += m_expectedSizes[size_t(i)];
        }
    }
}

// Between blocks and while the writer waits: the caller's report inside a
// large file, when one is due.
void Pipeline::tick() {
    pollCallWatch();
    tellDueReports(m_meter, m_progress, &m_toldBytes, m_options.onProgress);
}

// The file whose blocks are written next counts them, when it is large.
void Pipeline::countEntry(const Source &source, qint64 size) {
    if (m_meter.counts(size))
        m_counting.reset(new ProgressMeter::Entry(&m_meter, source.entryName, size));
}

void Pipeline::finishedEntry(const Source &source, qint64 size) {
    m_counting.reset();
    ++m_progress.entriesDone;
    m_progress.bytesDone += size;
    if (!m_options.onProgress)
        return;
    m_progress.entry = source.entryName;
    m_toldBytes = qMax(m_toldBytes, m_progress.bytesDone);
    m_options.onProgress(m_progress);
}

// Posts jobs in the order their entries are written until the limits are reached.
bool Pipeline::schedule() {
    while (m_units.size() < m_maxUnits && m_outstandingBytes < m_maxBytes) {
        if (!m_scheduling) {
            if (m_nextSource == m_sources.size())
                break;
            const Source &source = m_sources.at(m_nextSource);
            std::unique_ptr<Unit> unit = newUnit();
            unit->source = m_nextSource;
            if (source.directory) {
                unit->outcome = Unit::Done;
                m_units.push_back(std::move(unit));
                ++m_nextSource;
                continue;
            }
            auto state = std::make_shared<FileState>(source.path, m_stamp);
            // On one thread files are read as soon as they are listed, so the
            // descriptor is opened here once instead of the path resolved twice.
            const bool found =
                m_workers == 1 ? state->file.openIn(&m_directory) : state->file.inspect(false);
            if (!found)
                return fail(QStringLiteral("cannot read \"%1\"").arg(source.path));
            state->info.name = source.entryName;
            state->file.stamp(&state->info);
            state->info.encryption = m_stamp.encryption;
            state->size = state->file.size();
            state->blocks = blocksOf(m_method, state->size);
            // On a stream a large stored file is read twice by the writer:
            // for its CRC, then into the entry whose header holds it.
            state->streamed = (!cutsIntoBlocks(m_method) && state->size > wholeFileLimit) ||
                              (m_streamed && m_level == 0 && state->blocks > 1);
            state->unread.store(state->blocks);
            state->info.largeFile = needsZip64(state->size);
            if (!m_expectedSizes.empty())
                m_progress.bytesTotal += state->size - m_expectedSizes[size_t(m_nextSource)];
            m_scheduling = state;
            m_nextBlock = 0;
        }
        std::unique_ptr<Unit> unit = newUnit();
        unit->source = m_nextSource;
        unit->block = m_nextBlock;
        unit->state = m_scheduling;
        const qint64 offset = m_nextBlock * blockSize;
        unit->length = m_scheduling->blocks == 1 ? m_scheduling->size
                                                 : qMin(blockSize, m_scheduling->size - offset);
        if (m_scheduling->streamed) {
            // Read by the writer in its turn: it holds no memory until then.
            unit->streamed = true;
            unit->outcome = Unit::Done;
            m_units.push_back(std::move(unit));
            m_scheduling.reset();
            ++m_nextSource;
            continue;
        }
        Unit *posted = unit.get();
        m_units.push_back(std::move(unit));
        // A file that reports no size is read to its end, as far as a block.
        m_outstandingBytes += posted->length > 0 ? posted->length : blockSize;
        const bool whole = m_scheduling->blocks == 1;
        if (++m_nextBlock == m_scheduling->blocks) {
            m_scheduling.reset();
            ++m_nextSource;
        }
        if (!whole) {
            postBatch();
            posted->posted = true;
            m_pool.post([this, posted] { runUnits({posted}); });
            continue;
        }
        m_batch.push_back(posted);
        m_batchBytes += posted->length;
        if (m_batchBytes >= batchBytes || m_batch.size() >= batchFiles)
            postBatch();
    }
    if (m_nextSource == m_sources.size())
        postBatch();
    return true;
}

std::unique_ptr<Unit> Pipeline::newUnit() {
    if (m_spares.empty())
        return std::unique_ptr<Unit>(new Unit);
    std::unique_ptr<Unit> unit = std::move(m_spares.back());
    m_spares.pop_back();
    return unit;
}

void Pipeline::recycle(std::unique_ptr<Unit> unit) {
    if (m_spares.size() >= spareUnits || unit->out.capacity > spareBufferBytes ||
        unit->input.capacity > spareBufferBytes)
        return;
    unit->clear();
    m_spares.push_back(std::move(unit));
}

// Small files go to the workers in batches: one job per file would cost the
// pool's lock and a wake-up for a few microseconds of work. A batch waits to
// be full unless the writer needs its first unit.
void Pipeline::postBatch() {
    if (m_batch.empty())
        return;
    std::vector<Unit *> batch;
    batch.swap(m_batch);
    m_batchBytes = 0;
    for (Unit *unit : batch)
        unit->posted = true;
    m_pool.post([this, batch] { runUnits(batch); });
}

// Reads a block with the primed bytes before it into the unit's input, and
// its CRC; Done when it was read whole.
Unit::Outcome readBlock(Unit *unit, qint64 offset, qint64 primed) {
    FileState &state = *unit->state;
    Bytes &input = unit->input;
    input.size = 0;
    if (state.size == 0) {
        // Files such as those of /proc report no size but may hold bytes, or
        // fail to be read; what they hold counts, up to a block. The buffer
        // grows as they fill it: most such files are simply empty.
        const size_t most = size_t(blockSize + 1);
        input.reserve(qMin(most, spareBufferBytes));
        for (;;) {
            if (input.size == input.capacity)
                input.reserve(qMin(most, input.capacity * 2));
            const qint64 count =
                state.file.read(reinterpret_cast<char *>(input.data.get()) + input.size,
                                qint64(input.capacity - input.size));
            if (count < 0)
                return Unit::Unreadable;
            if (count == 0)
                break;
            input.size += size_t(count);
            unit->dataLength = qint64(input.size);
            if (unit->dataLength > blockSize)
                return Unit::Changed;
        }
    } else {
        unit->dataLength = unit->length;
        input.reserve(size_t(primed + unit->length));
        const SourceFile::Outcome read = state.file.readAt(
            offset - primed, reinterpret_cast<char *>(input.data.get()), primed + unit->length);
        if (read != SourceFile::Whole)
            return read == SourceFile::Ended ? Unit::Changed : Unit::Unreadable;
    }
    // A large file that turns out not to pay is read again, and opens again then.
    if (--state.unread == 0)
        state.file.close();
    input.size = size_t(primed + unit->dataLength);
    unit->inputStart = primed;
    unit->crc = zcrc_update(0, input.data.get() + primed, size_t(unit->dataLength));
    return Unit::Done;
}

// A whole file that did not come out smaller is stored from its input;
// otherwise the input is done with, and a large buffer goes now, not when
// the unit is written.
Unit::Outcome settleCompressed(Unit *unit) {
    if (unit->state->blocks == 1 && qint64(unit->out.size) >= unit->dataLength)
        unit->store = true;
    else if (unit->input.capacity > spareBufferBytes)
        unit->input = Bytes();
    return Unit::Done;
}

// Reads a block with the window before it and deflates it.
Unit::Outcome deflateUnit(Unit *unit, int level) {
    FileState &state = *unit->state;
    const qint64 offset = unit->block * blockSize;
    const qint64 primed = qMin(offset, dictionarySize());
    const Unit::Outcome read = readBlock(unit, offset, primed);
    if (read != Unit::Done)
        return read;
    Bytes &input = unit->input;
    const unsigned char *data = input.data.get() + primed;
    const bool last = unit->block + 1 == state.blocks;
    // Level 0 stores a whole file without deflating it; the blocks of a large
    // one go through deflate's stored blocks, which never pay and are written again.
    if (level == 0 && state.blocks == 1) {
        unit->store = true;
        return Unit::Done;
    }
    if (!deflateBlock(level, input.data.get(), size_t(primed), data, size_t(unit->dataLength), last,
                      &unit->out, &unit->dataType))
        return Unit::NoMemory;
    return settleCompressed(unit);
}

// Reads a whole file, or a zstd frame's block, and compresses it in method;
// a whole file that does not come out smaller is stored.
Unit::Outcome encodeUnit(Unit *unit, CodecPool &codecs, int method, int level) {
    const Unit::Outcome read = readBlock(unit, unit->block * blockSize, 0);
    if (read != Unit::Done)
        return read;
    Bytes &input = unit->input;
    if (!encodeBlock(codecs, method, level, input.data.get(), size_t(unit->dataLength), &unit->out))
        return Unit::NoMemory;
    return settleCompressed(unit);
}

// On a worker: the units of one job, published together so that the writer
// wakes once for them.
void Pipeline::runUnits(const std::vector<Unit *> &units) {
    std::vector<Unit::Outcome> outcomes(units.size(), Unit::Skipped);
    for (size_t i = 0; i < units.size(); ++i) {
        if (!m_stopping.load() && !cancelled())
            outcomes[i] = m_method == ZC_METHOD_DEFLATED
                              ? deflateUnit(units[i], m_level)
                              : encodeUnit(units[i], m_codecs, m_method, m_level);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    bool awaited = false;
    for (size_t i = 0; i < units.size(); ++i) {
        units[i]->outcome = outcomes[i];
        awaited = awaited || units[i] == m_awaited;
    }
    if (awaited)
        m_finished.notify_one();
}

// A stream serves file after file: making one costs a QIODevice, as much as
// a small file's headers. One that failed goes at once, as a stream of its
// own would, its destructor closing what it left open.
bool Pipeline::writeWhole(const Source &source, PlovitNewInfo info, int method, quint32 crc,
                          qint64 size, const unsigned char *bytes, size_t length) {
    if (!m_whole)
        m_whole.reset(new PlovitFile(m_archive));
    if (writeWholeWith(*m_whole, source, std::move(info), method, crc, size, bytes, length))
        return true;
    m_whole.reset();
    return false;
}

bool Pipeline::writeWholeWith(PlovitFile &entry, const Source &source, PlovitNewInfo info,
                              int method, quint32 crc, qint64 size, const unsigned char *bytes,
                              size_t length) {
    info.uncompressedSize = quint32(size);
    knowSizes(&info, crc, size, qint64(length));
    const int level = method == 0 ? 0 : method == ZC_METHOD_DEFLATED ? -1 : rawLevelFor(method);
    if (!entry.open(QIODevice::WriteOnly, info, nullptr, crc, method, level, true, -15, 8, 0))
        return cannotWrite(source.entryName);
    if (length > 0 &&
        entry.write(reinterpret_cast<const char *>(bytes), qint64(length)) != qint64(length))
        return cannotWrite(source.entryName);
    entry.close();
    return entry.getZipError() == ZA_OK || cannotWrite(source.entryName);
}

bool Pipeline::writeUnit(Unit &unit) {
    const Source &source = m_sources.at(unit.source);
    if (source.directory) {
        if (!addDirectoryEntry(m_archive, source.path, source.entryName))
            return cannotWrite(source.entryName);
        finishedEntry(source, 0);
        return true;
    }
    switch (unit.outcome) {
    case Unit::Unreadable:
        return fail(QStringLiteral("cannot read \"%1\"").arg(source.path));
    case Unit::Changed:
        return fail(QStringLiteral("\"%1\" changed while it was read").arg(source.path));
    case Unit::NoMemory:
        return fail(QStringLiteral("out of memory compressing \"%1\"").arg(source.path));
    case Unit::Skipped:
        return fail(cancelled() ? cancelledSentence()
                                : QStringLiteral("cannot read \"%1\"").arg(source.path));
    default:
        break;
    }
    FileState &state = *unit.state;
    if (unit.streamed) {
        if (!(m_level == 0 ? storeKnown(source, state) : streamLarge(source, state)))
            return false;
        finishedEntry(source, state.size);
        return true;
    }
    if (state.blocks == 1) {
        // Deflating that did not pay leaves the data as it is, as Info-ZIP does.
        PlovitNewInfo info = state.info;
        const bool stored = unit.store;
        if (!stored && unit.dataType == Z_TEXT)
            info.internalAttr |= 1;
        const unsigned char *bytes =
            stored ? unit.input.data.get() + unit.inputStart : unit.out.data.get();
        const size_t length = stored ? size_t(unit.dataLength) : unit.out.size;
        if (!writeWhole(source, info, stored ? 0 : m_method, unit.crc, unit.dataLength, bytes,
                        length))
            return false;
        if (!m_expectedSizes.empty())
            m_progress.bytesTotal += unit.dataLength - state.size;
        finishedEntry(source, unit.dataLength);
        return true;
    }
    if (unit.block == 0) {
        PlovitNewInfo info = state.info;
        if (unit.dataType == Z_TEXT)
            info.internalAttr |= 1;
        info.uncompressedSize = quint32(state.size);
        info.uncompressedSize64 = quint64(state.size);
        m_entry.reset(new PlovitFile(m_archive));
        // The CRC is known only once every block is done; it is given at the finish.
        const int level = m_method == ZC_METHOD_DEFLATED ? -1 : rawLevelFor(m_method);
        if (!m_entry->open(QIODevice::WriteOnly, info, nullptr, 0, m_method, level, true, -15, 8,
                           0))
            return cannotWrite(source.entryName);
        m_crc = 0;
        m_compressed = 0;
        m_blockLengths.clear();
        countEntry(source, state.size);
    }
    const qint64 length = qint64(unit.out.size);
    if (m_entry->write(reinterpret_cast<const char *>(unit.out.data.get()), length) != length)
        return cannotWrite(source.entryName);
    if (m_counting) {
        m_counting->reach(unit.block * blockSize + unit.length);
        tick();
    }
    m_crc = unit.block == 0 ? unit.crc : quint32(crc32_combine(m_crc, unit.crc, unit.length));
    m_compressed += length;
    m_blockLengths.push_back(uint64_t(length));
    if (unit.block + 1 < state.blocks)
        return true;
    if (!finishLargeEntry(source, state))
        return false;
    finishedEntry(source, state.size);
    return true;
}

// Deflate blocks that stand alone are listed in the entry's central header,
// so that a reader can inflate them on many threads. An entry left without
// its index (no room beside the caller's extras) reads as one stream.
void Pipeline::addBlockIndex(zw_handle *writer) const {
    if (m_method != ZC_METHOD_DEFLATED || dictionarySize() != 0)
        return;
    const uint32_t room = zw_central_extra_room(writer);
    std::unique_ptr<unsigned char[]> field(new unsigned char[room]);
    const uint32_t length =
        zbi_store_index(field.get(), room, m_blockLengths.data(), m_blockLengths.size());
    if (length > 0)
        zw_append_central_extra(writer, field.get(), length);
}

// Finishes a file of several blocks with the CRC of all of them; one whose
// deflated form came out no smaller is taken back and written again stored.
bool Pipeline::finishLargeEntry(const Source &source, FileState &state) {
    zw_handle *writer = static_cast<zw_handle *>(m_archive->getZipFile());
    // An entry past 4 GiB that deflating does not shrink cannot fit the
    // archive stored either; it stays as it is and meets the writer's limits.
    // On a stream its bytes are gone already, and it stays compressed.
    if (m_compressed < state.size || state.info.largeFile || m_streamed) {
        addBlockIndex(writer);
        const int status = zw_close_entry_raw64(writer, quint64(state.size), m_crc);
        // The stream's own close would find no entry open and change nothing.
        m_entry.reset();
        return status == ZA_OK || cannotWrite(source.entryName);
    }
    // The next entry is written where this one's local header began.
    const int status = zw_abandon_entry(writer);
    m_entry.reset();
    if (status != ZA_OK)
        return cannotWrite(source.entryName);
    return rewriteStored(source, state);
}

// Writes the file stored, read again in pieces so that memory stays bounded;
// its CRC must come out as the deflating pass found it.
bool Pipeline::rewriteStored(const Source &source, FileState &state) {
    PlovitNewInfo info = state.info;
    info.uncompressedSize = quint32(state.size);
    knowSizes(&info, m_crc, state.size, state.size);
    PlovitFile entry(m_archive);
    if (!entry.open(QIODevice::WriteOnly, info, nullptr, m_crc, 0, 0, true, -15, 8, 0))
        return cannotWrite(source.entryName);
    std::vector<char> buffer(size_t(qMin(copyChunk, state.size)));
    quint32 crc = 0;
    for (qint64 offset = 0; offset < state.size; offset += copyChunk) {
        tick();
        if (cancelled())
            return fail(cancelledSentence());
        const qint64 length = qMin(copyChunk, state.size - offset);
        if (!readPiece(source, state, offset, buffer.data(), length))
            return false;
        crc = zcrc_update(crc, reinterpret_cast<const unsigned char *>(buffer.data()),
                          size_t(length));
        if (entry.write(buffer.data(), length) != length)
            return cannotWrite(source.entryName);
    }
    if (crc != m_crc)
        return fail(QStringLiteral("\"%1\" changed while it was read").arg(source.path));
    entry.close();
    return entry.getZipError() == ZA_OK || cannotWrite(source.entryName);
}

// A large file of a method that cannot be cut, compressed by the writer as
// it reads it: one compressor and a chunk of input and output in memory.
bool Pipeline::streamLarge(const Source &source, FileState &state) {
    PlovitNewInfo info = state.info;
    info.uncompressedSize = quint32(state.size);
    info.uncompressedSize64 = quint64(state.size);
    m_entry.reset(new PlovitFile(m_archive));
    if (!m_entry->open(QIODevice::WriteOnly, info, nullptr, 0, m_method, rawLevelFor(m_method),
                       true, -15, 8, 0))
        return cannotWrite(source.entryName);
    m_crc = 0;
    m_compressed = 0;
    const zc_encode_params params = encodeParams(m_level, state.size);
    struct Held {
        CodecPool &pool;
        zc_codec *codec;
        ~Held() { pool.give(codec); }
    } held{m_codecs, m_codecs.take()};
    if (zc_encoder_start(&held.codec, uint32_t(m_method), &params) != ZC_OK)
        return fail(QStringLiteral("out of memory compressing \"%1\"").arg(source.path));
    Bytes input;
    input.reserve(size_t(qMin(copyChunk, state.size)));
    Bytes out;
    countEntry(source, state.size);
    for (qint64 offset = 0; offset <= state.size; offset += copyChunk) {
        if (m_counting) {
            m_counting->reach(offset);
            tick();
        }
        if (cancelled())
            return fail(cancelledSentence());
        const qint64 length = qMin(copyChunk, state.size - offset);
        if (length > 0) {
            if (!readPiece(source, state, offset, reinterpret_cast<char *>(input.data.get()),
                           length))
                return false;
            m_crc = zcrc_update(m_crc, input.data.get(), size_t(length));
        }
        const bool last = offset + copyChunk >= state.size;
        out.size = 0;
        if (!encodeInto(held.codec, input.data.get(), size_t(length), last, &out))
            return fail(QStringLiteral("out of memory compressing \"%1\"").arg(source.path));
        if (out.size > 0 && m_entry->write(reinterpret_cast<const char *>(out.data.get()),
                                           qint64(out.size)) != qint64(out.size))
            return cannotWrite(source.entryName);
        m_compressed += qint64(out.size);
        if (last)
            break;
    }
    state.file.close();
    return finishLargeEntry(source, state);
}

// A piece of a file read again, whole, or the call fails saying why.
bool Pipeline::readPiece(const Source &source, FileState &state, qint64 offset, char *buffer,
                         qint64 length) {
    const SourceFile::Outcome read = state.file.readAt(offset, buffer, length);
    if (read == SourceFile::Whole)
        return true;
    return fail(read == SourceFile::Ended
                    ? QStringLiteral("\"%1\" changed while it was read").arg(source.path)
                    : QStringLiteral("cannot read \"%1\"").arg(source.path));
}

// A large file stored on a stream: its CRC first, from a read of its own, so
// that the header holds it and the entry needs no descriptor.
bool Pipeline::storeKnown(const Source &source, FileState &state) {
    std::vector<char> buffer(size_t(qMin(copyChunk, state.size)));
    m_crc = 0;
    for (qint64 offset = 0; offset < state.size; offset += copyChunk) {
        if (cancelled())
            return fail(cancelledSentence());
        const qint64 length = qMin(copyChunk, state.size - offset);
        if (!readPiece(source, state, offset, buffer.data(), length))
            return false;
        m_crc = zcrc_update(m_crc, reinterpret_cast<const unsigned char *>(buffer.data()),
                            size_t(length));
    }
    return rewriteStored(source, state);
}

bool Pipeline::run() {
    followTimeZone();
    startProgress();
    for (;;) {
        pollCallWatch();
        if (cancelled())
            return fail(cancelledSentence());
        if (!schedule())
            return false;
        if (m_units.empty())
            return true;
        Unit &unit = *m_units.front();
        if (!unit.posted && unit.outcome == Unit::Pending)
            postBatch();
        {
            // Woken at least every interval, for the reports inside a large
            // file and a watch's poll.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_awaited = &unit;
            while (!m_finished.wait_for(lock, progressInterval,
                                        [&unit] { return unit.outcome != Unit::Pending; })) {
                lock.unlock();
                tick();
                lock.lock();
            }
            m_awaited = nullptr;
        }
        if (!writeUnit(unit))
            return false;
        if (!unit.streamed)
            m_outstandingBytes -= unit.length > 0 ? unit.length : blockSize;
        std::unique_ptr<Unit> written = std::move(m_units.front());
        m_units.pop_front();
        recycle(std::move(written));
    }
}

// Deflates and encrypts one file as it is read, through the entry stream.
bool Pipeline::streamFile(const Source &source, const char *password) {
    SourceFile file(source.path);
    if (!file.open())
        return fail(QStringLiteral("cannot read \"%1\"").arg(source.path));
    PlovitNewInfo info = m_stamp;
    info.name = source.entryName;
    file.stamp(&info);
    info.encryption = m_stamp.encryption;
    info.largeFile = needsZip64(file.size());
    if (!m_expectedSizes.empty())
        m_progress.bytesTotal += file.size() - m_expectedSizes[size_t(&source - m_sources.data())];
    PlovitFile entry(m_archive);
    const int method = m_level == 0 ? 0 : m_method;
    if (!entry.open(QIODevice::WriteOnly, info, password, 0, method, m_level, false, -15, 8, 0))
        return cannotWrite(source.entryName);
    std::vector<char> buffer(64 * 1024);
    qint64 total = 0;
    countEntry(source, file.size());
    for (;;) {
        if (m_counting) {
            m_counting->reach(total);
            tick();
        }
        if (cancelled())
            return fail(cancelledSentence());
        const qint64 count = file.read(buffer.data(), qint64(buffer.size()));
        // A read error is not the end of the file: a truncated copy must not
        // be archived as if it were whole.
        if (count < 0)
            return fail(QStringLiteral("cannot read \"%1\"").arg(source.path));
        if (count == 0)
            break;
        if (entry.write(buffer.data(), count) != count)
            return cannotWrite(source.entryName);
        total += count;
    }
    entry.close();
    if (entry.getZipError() != ZA_OK)
        return cannotWrite(source.entryName);
    if (!m_expectedSizes.empty())
        m_progress.bytesTotal += total - file.size();
    finishedEntry(source, total);
    return true;
}

// Encrypted entries: their cipher runs inside the writer as the data arrives,
// so each file is deflated on the calling thread as it is written.
bool Pipeline::runSerial() {
    followTimeZone();
    startProgress();
    const char *password = m_options.password.constData();
    for (const Source &source : m_sources) {
        pollCallWatch();
        if (cancelled())
            return fail(cancelledSentence());
        if (source.directory) {
            if (!addDirectoryEntry(m_archive, source.path, source.entryName))
                return cannotWrite(source.entryName);
            finishedEntry(source, 0);
        } else if (!streamFile(source, password)) {
            return false;
        }
    }
    return true;
}

bool isWritingMode(Plovit::Mode mode) {
    return mode == Plovit::mdCreate || mode == Plovit::mdAppend || mode == Plovit::mdAdd;
}

} // namespace

bool checkMethod(const ZeCompress::CompressOptions &options, QString *sentence) {
    const int method = options.method;
    if (!PlovitMessages::isMethodWritable(method)) {
        PlovitErrorContext context;
        context.method = method;
        *sentence = PlovitMessages::sentence(ZA_PARAM_ERROR, context);
        return false;
    }
    // A stored call stores whatever the level; deflate has always taken a
    // level off its scale to the nearest end, which callers may rely on.
    const int most = zc_max_level(uint32_t(method));
    if (method != 0 && method != ZC_METHOD_DEFLATED &&
        (options.level < -1 || options.level > most)) {
        *sentence = QStringLiteral("level %1 is out of range for %2 (1-%3)")
                        .arg(options.level)
                        .arg(PlovitMessages::methodName(method))
                        .arg(most);
        return false;
    }
    return true;
}

QString cancelledSentence() {
    return QStringLiteral("the call was cancelled");
}

bool isCancelled(const ZeCompress::CompressOptions &options) {
    return options.cancel && options.cancel->load();
}

bool writeEntries(Plovit *archive, const QVector<Source> &sources,
                  const ZeCompress::CompressOptions &options, QString *error) {
    if (!archive || !isWritingMode(archive->getMode())) {
        if (error && error->isEmpty())
            *error = QStringLiteral("the archive is not open for writing");
        return false;
    }
    QString sentence;
    if (!checkMethod(options, &sentence)) {
        if (error && error->isEmpty())
            *error = sentence;
        return false;
    }
    Pipeline pipeline(archive, sources, options, error);
    return options.usePassword ? pipeline.runSerial() : pipeline.run();
}

} // namespace PlovitFacade
