#include "extraction_workers.h"

#include <QFile>

#include <algorithm>
#include <utility>

#include <plovit/archive.h>
#include <plovit/engine/zip_status.h>
#include <plovit/entry_stream.h>
#include <plovit/messages.h>
#include <plovit/worker_pool_p.h>

#include "segment_inflate.h"

namespace PlovitFacade {

using PlovitThreads::threadCount;
using PlovitThreads::WorkerPool;

namespace {

const qint64 copyBlockSize = 64 * 1024;

// A batch goes to a worker once it holds this many entries or bytes: small
// entries are most of a tree, and each hand-over costs a lock and a wake-up.
// Large batches also keep workers apart in the tree: files created in one
// directory by many threads at once wait on its lock (on 15 threads a sixth
// of the CPU time went there with batches of 9).
const int mostBatchEntries = 32;
const qint64 mostBatchBytes = 1024 * 1024;
// Files in flight per worker: enough that none waits for the walk, few
// enough that a tree of any size holds a bounded number of descriptors.
const int filesPerWorker = 64;

bool isSet(const std::atomic<bool> *flag) {
    return flag && flag->load(std::memory_order_relaxed);
}

QString targetOf(const EntryCopy &copy) {
    return copy.dirPath + QLatin1Char('/') + copy.leaf;
}

} // namespace

std::mutex &localTimeLock() {
    static std::mutex lock;
    return lock;
}

void applyLimits(Plovit *archive, const std::shared_ptr<MemoryBudget> &budget,
                 int zstdWindowLogMax) {
    if (!budget)
        return;
    archive->setMemoryLimit(qint64(budget->limit()));
    archive->setZstdWindowLogMax(zstdWindowLogMax);
    // The class has no setter for a shared budget: the reader takes it directly.
    zc_limits limits = {budget->limit(), uint32_t(qMax(0, zstdWindowLogMax)), budget->budget()};
    if (auto *handle = static_cast<zr_handle *>(archive->getUnzFile()))
        zr_set_limits(handle, &limits);
}

QString entryFailure(Plovit *archive, const QString &entryName, int status, bool hasPassword) {
    PlovitFileInfo info;
    PlovitErrorContext context;
    context.entryName = entryName;
    {
        // The description holds the entry's local time.
        std::lock_guard<std::mutex> lock(localTimeLock());
        if (archive->getCurrentFileInfo(&info))
            context.setEntry(info);
    }
    if (!hasPassword && context.encryption != PlovitErrorContext::NotEncrypted)
        return QStringLiteral("entry \"%1\" is encrypted and no password was given").arg(entryName);
    if (status == ZA_OK)
        return QStringLiteral("damaged data in entry \"%1\"").arg(entryName);
    // The decoder's own words: which limit its stream passed.
    if (auto *handle = static_cast<zr_handle *>(archive->getUnzFile()))
        context.reason = QString::fromUtf8(zr_failure_reason(handle));
    return PlovitMessages::sentence(status, context);
}

CopyResult copyEntry(Plovit *archive, PlovitFile *entry, NewFile *file, const EntryCopy &copy,
                     std::vector<char> *buffer, const std::atomic<bool> *cancel,
                     const std::atomic<bool> *stop, QString *message, qint64 skip,
                     ProgressMeter::Entry *counting, const std::function<void()> &tick) {
    // One block per reader: clearing a new one per entry costs more than a
    // small entry's copy.
    if (buffer->empty())
        buffer->resize(size_t(copyBlockSize));
    bool written = true;
    int failedRead = ZA_OK;
    // The first read asks for the whole entry straight from the reader: the
    // stream's own buffering would ask for its block size instead.
    if (skip == 0 && copy.size > 0 && copy.size <= wholeReadLimit && !isSet(cancel) &&
        !isSet(stop)) {
        if (buffer->size() < size_t(copy.size))
            buffer->resize(size_t(copy.size));
        auto *handle = static_cast<zr_handle *>(archive->getUnzFile());
        const int count = handle ? zr_read_entry(handle, buffer->data(), uint32_t(copy.size))
                                 : int(ZA_PARAM_ERROR);
        if (count < 0)
            failedRead = count;
        else
            written = file->writeAll(buffer->data(), count);
    }
    qint64 at = 0;
    while (written && failedRead == ZA_OK) {
        if (counting) {
            counting->reach(at);
            if (tick)
                tick();
        }
        if (isSet(cancel) || isSet(stop)) {
            file->close();
            return CopyResult::Stopped;
        }
        const qint64 count = entry->read(
            buffer->data(), qMax<qint64>(1, qMin(copyBlockSize, skip > 0 ? skip : copyBlockSize)));
        if (count <= 0)
            break;
        at += count;
        if (skip > 0) {
            // Bytes the file holds already.
            skip -= count;
            continue;
        }
        written = file->writeAll(buffer->data(), count);
    }
    bool whole = written && failedRead == ZA_OK && entry->getZipError() == ZA_OK;
    if (whole) {
        entry->close();
        whole = entry->getZipError() == ZA_OK;
    }
    const int status = failedRead != ZA_OK ? failedRead : entry->getZipError();
    return closeCopied(archive, file, copy, written, whole, status, message);
}

CopyResult closeCopied(Plovit *archive, NewFile *file, const EntryCopy &copy, bool written,
                       bool whole, int status, QString *message) {
    // Every byte reaches the file before its mode opens it to others, and
    // before its time is set, which a later write would change again.
    if (whole && written && (copy.setMode || copy.setTime))
        written = file->flush();
    if (whole && written && copy.setMode)
        written = file->setMode(copy.mode);
    if (whole && written && copy.setTime)
        file->setModified(copy.seconds);
    written = file->close() && written;
    if (!written) {
        *message = QStringLiteral("cannot write %1").arg(targetOf(copy));
        return CopyResult::Failed;
    }
    if (!whole) {
        *message = entryFailure(archive, copy.entryName, status, copy.password);
        return CopyResult::Failed;
    }
    return CopyResult::Done;
}

// A reader of the archive's own, used by one worker at a time.
struct InflatePipeline::Reader {
    explicit Reader(const QString &path) : device(path), archive(&device) {}

    QFile device;
    Plovit archive;
    std::vector<char> buffer;
    PlovitSegmentedEntry segmented;
};

struct InflatePipeline::Batch {
    std::vector<Job> jobs;
};

InflatePipeline::InflatePipeline(const Settings &settings) : m_settings(settings) {
    // A quarter of what the process may open goes to files in flight, as
    // many again at most to the readers, and the rest stays the caller's.
    const int budget = std::max(2, descriptorLimit() / 4 - 8);
    m_maxInFlight = std::min(budget, filesPerWorker * settings.threads + 64);
    const int workers = std::max(1, std::min(settings.threads, m_maxInFlight));
    m_batchEntries = std::max(1, std::min(mostBatchEntries, m_maxInFlight / (2 * workers)));
    m_batchBytes = mostBatchBytes;
    m_settings.threads = workers;
    // A worker that passes a step wakes the calling thread to tell it.
    if (m_settings.meter && m_settings.tick)
        m_settings.meter->setWake([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changed.notify_all();
        });
    m_pool.reset(new WorkerPool(workers));
}

InflatePipeline::~InflatePipeline() {
    stop();
    finish();
    m_pool.reset();
    if (m_settings.meter)
        m_settings.meter->setWake(nullptr);
}

// Waits on the calling thread until ready() holds, running the tick between
// intervals and whenever a worker has passed a step.
template <typename Ready>
void InflatePipeline::waitTicking(std::unique_lock<std::mutex> &lock, Ready ready) {
    if (!m_settings.tick) {
        m_changed.wait(lock, ready);
        return;
    }
    ProgressMeter *meter = m_settings.meter;
    for (;;) {
        m_changed.wait_for(lock, progressInterval,
                           [&] { return ready() || (meter && meter->stepWaiting()); });
        if (ready())
            return;
        lock.unlock();
        m_settings.tick();
        lock.lock();
    }
}

bool InflatePipeline::add(Job job) {
    if (failed())
        return false;
    if (!m_batch)
        m_batch.reset(new Batch);
    m_batch->jobs.push_back(std::move(job));
    m_pendingBytes += m_batch->jobs.back().size;
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_inFlight;
    const bool full = m_inFlight >= m_maxInFlight;
    if (full || int(m_batch->jobs.size()) >= m_batchEntries || m_pendingBytes >= m_batchBytes) {
        lock.unlock();
        post();
        lock.lock();
    }
    waitTicking(lock, [this] { return m_inFlight < m_maxInFlight || failed(); });
    return !failed();
}

void InflatePipeline::post() {
    if (!m_batch || m_batch->jobs.empty())
        return;
    std::shared_ptr<Batch> batch(m_batch.release());
    m_pendingBytes = 0;
    // No more readers than batches can run at once, and each opened only
    // when a batch may need it.
    if (int(m_readers.size()) < m_settings.threads && int(m_readers.size()) <= m_batchesPosted &&
        !openReader()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inFlight -= int(batch->jobs.size());
        batch->jobs.clear();
        m_changed.notify_all();
        return;
    }
    ++m_batchesPosted;
    m_pool->post([this, batch] { run(*batch); });
}

// Readers open on the calling thread, where they also close again.
bool InflatePipeline::openReader() {
    std::unique_ptr<Reader> reader(new Reader(m_settings.archivePath));
    plovitOpenSharing(reader->archive, m_settings.directory);
    // Indexed entries are spread over the call's own pool (see fill()).
    reader->archive.setReadThreads(1);
    if (!reader->archive.open(Plovit::mdUnzip) ||
        (!m_settings.archiveId.isEmpty() && openedFileId(reader->device) != m_settings.archiveId) ||
        !reader->archive.goToFirstFile()) {
        recordFailure(
            QStringLiteral("cannot open %1 as a ZIP archive").arg(m_settings.archivePath));
        return false;
    }
    applyLimits(&reader->archive, m_settings.budget, m_settings.zstdWindowLogMax);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_freeReaders.push_back(reader.get());
    m_readers.push_back(std::move(reader));
    m_changed.notify_all();
    return true;
}

InflatePipeline::Reader *InflatePipeline::takeReader() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_freeReaders.empty(); });
    Reader *reader = m_freeReaders.back();
    m_freeReaders.pop_back();
    return reader;
}

void InflatePipeline::giveReader(Reader *reader) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_freeReaders.push_back(reader);
}

void InflatePipeline::run(Batch &batch) {
    Reader *reader = takeReader();
    std::vector<Done> done;
    for (Job &job : batch.jobs) {
        CopyResult result = CopyResult::Stopped;
        QString message;
        ProgressMeter::Entry counting(m_settings.meter, job.copy.entryName, job.size);
        if (!failed() && !isSet(m_settings.cancel))
            result = fill(*reader, job, &counting, &message);
        job.file.close();
        if (result == CopyResult::Failed)
            recordFailure(std::move(message));
        else if (result == CopyResult::Stopped)
            m_stop.store(true, std::memory_order_relaxed);
        else if (m_settings.reportFinished)
            done.push_back(Done{std::move(job.copy.entryName), job.size, counting.release()});
    }
    const int count = int(batch.jobs.size());
    batch.jobs.clear();
    giveReader(reader);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inFlight -= count;
    if (m_done.empty())
        m_done.swap(done);
    else
        m_done.insert(m_done.end(), done.begin(), done.end());
    m_changed.notify_all();
}

CopyResult InflatePipeline::fill(Reader &reader, Job &job, ProgressMeter::Entry *counting,
                                 QString *message) {
    auto *handle = static_cast<zr_handle *>(reader.archive.getUnzFile());
    if (!handle || zr_go_to_entry_pos(handle, &job.pos) != ZA_OK) {
        *message = QStringLiteral("%1: damaged central directory").arg(m_settings.archivePath);
        return CopyResult::Failed;
    }
    qint64 written = 0;
    bool created = false;
    if (m_settings.threads > 1 && plovitFindSegments(handle, &reader.segmented)) {
        if (!createFile(job, message))
            return CopyResult::Failed;
        created = true;
        SegmentCopy segments;
        segments.handle = handle;
        segments.file = &job.file;
        segments.helpers = m_settings.threads - 1;
        segments.postHelper = [this](std::function<void()> help) {
            m_pool->postFirst(std::move(help));
        };
        segments.budget = m_settings.budget.get();
        segments.cancel = m_settings.cancel;
        segments.stop = &m_stop;
        segments.counting = counting;
        switch (copySegments(segments, reader.segmented, &written)) {
        case SegmentOutcome::Done:
            return closeCopied(&reader.archive, &job.file, job.copy, true, true, ZA_OK, message);
        case SegmentOutcome::Failed:
            return closeCopied(&reader.archive, &job.file, job.copy, false, false, ZA_OK, message);
        case SegmentOutcome::Stopped:
            job.file.close();
            return CopyResult::Stopped;
        case SegmentOutcome::Resume:
            break;
        }
    }
    PlovitFile entry(&reader.archive);
    if (!entry.open(QIODevice::ReadOnly, job.copy.password) || entry.getZipError() != ZA_OK) {
        *message = entryFailure(&reader.archive, job.copy.entryName, entry.getZipError(),
                                job.copy.password);
        return CopyResult::Failed;
    }
    if (!created && !createFile(job, message))
        return CopyResult::Failed;
    return copyEntry(&reader.archive, &entry, &job.file, job.copy, &reader.buffer,
                     m_settings.cancel, &m_stop, message, written, counting);
}

// Creates the job's file where the worker is to make it.
bool InflatePipeline::createFile(Job &job, QString *message) {
    if (!job.dir)
        return true;
    if (!job.file.createNamed(job.dir->dir, job.copy.leaf, job.mode)) {
        *message = QStringLiteral("cannot write %1").arg(targetOf(job.copy));
        return false;
    }
    job.made->store(1, std::memory_order_relaxed);
    return true;
}

void InflatePipeline::recordFailure(QString message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error.isEmpty())
        m_error = std::move(message);
    m_stop.store(true, std::memory_order_relaxed);
    m_changed.notify_all();
}

bool InflatePipeline::finish() {
    post();
    std::unique_lock<std::mutex> lock(m_mutex);
    waitTicking(lock, [this] { return m_inFlight == 0; });
    return !failed();
}

void InflatePipeline::stop() {
    // A stopped call reports nothing more while it waits for its workers.
    m_settings.tick = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop.store(true, std::memory_order_relaxed);
    m_changed.notify_all();
}

QString InflatePipeline::error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

bool InflatePipeline::busy() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inFlight > 0;
}

void InflatePipeline::takeFinished(const std::function<void(const QString &, qint64)> &report) {
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        done.swap(m_done);
    }
    for (const Done &entry : done) {
        // The entry's bytes move from the meter to the finished ones at once.
        if (m_settings.meter)
            m_settings.meter->giveBack(entry.counted);
        report(entry.name, entry.size);
    }
}

} // namespace PlovitFacade
