#ifndef PLOVIT_FACADE_EXTRACTION_WORKERS_H
#define PLOVIT_FACADE_EXTRACTION_WORKERS_H

// Entry data copied into files that extraction has already made: on the
// calling thread, or by worker threads that each read the archive through a
// reader of their own. The calling thread keeps every decision about names
// and the file system's structure; a worker only fills the open file it is
// handed, checks the entry and closes the file. Nothing here is exported
// from the library.

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <plovit/archive_p.h>
#include <plovit/engine/zip_reader.h>

#include "fs.h"
#include "memory_budget.h"
#include "progress_meter.h"

class Plovit;
class PlovitFile;

namespace PlovitThreads {
class WorkerPool;
}

namespace PlovitFacade {

// What a copy needs to know of its entry beside the open stream.
struct EntryCopy {
    QString entryName;
    QString dirPath; // the file's directory, for messages
    QString leaf;
    qint64 size = 0; // uncompressed, as the central directory gives it
    const char *password = nullptr;
    bool setTime = false;
    qint64 seconds = 0;
    // An encrypted entry's file is made readable to others only once its
    // data is verified: these bits are set then.
    bool setMode = false;
    int mode = 0;
};

// A directory a worker creates files in; closed when its last job is done.
struct SharedDir {
    SharedDir() = default;
    ~SharedDir() { closeDir(&dir); }
    SharedDir(const SharedDir &) = delete;
    SharedDir &operator=(const SharedDir &) = delete;
    Dir dir;
};

// Held while a local time is converted: each conversion reads and may reset
// the process's time-zone state, which a call's threads then take in turns.
std::mutex &localTimeLock();

// Gives an archive opened for reading the call's decoder limits: each
// decoder's cap and largest zstd window, and the budget they all share.
void applyLimits(Plovit *archive, const std::shared_ptr<MemoryBudget> &budget,
                 int zstdWindowLogMax);

// Why the archive's current entry could not be read, in a sentence that
// starts with its name.
QString entryFailure(Plovit *archive, const QString &entryName, int status, bool hasPassword);

enum class CopyResult { Done, Failed, Stopped };
// Copies the open entry of archive into file through buffer, checks the entry
// whole, sets the time when asked and closes both. An entry of up to
// wholeReadLimit bytes is read in one request of its size, which lets the
// reader decode it in one call; buffer then grows to that size and is kept.
// Stopped as soon as either flag (each may be null) is set between blocks;
// message tells why a copy failed. The first skip bytes, which the file
// holds already, are read and not written again. The bytes go to counting
// as they are written (when given), and on the calling thread tick (when
// given) is run between blocks.
const qint64 wholeReadLimit = 4 * 1024 * 1024;
CopyResult copyEntry(Plovit *archive, PlovitFile *entry, NewFile *file, const EntryCopy &copy,
                     std::vector<char> *buffer, const std::atomic<bool> *cancel,
                     const std::atomic<bool> *stop, QString *message, qint64 skip = 0,
                     ProgressMeter::Entry *counting = nullptr,
                     const std::function<void()> &tick = std::function<void()>());
// Finishes a copied file: flushed, its mode and time set when its data is
// whole and written, closed; else message tells why (status: the entry's).
CopyResult closeCopied(Plovit *archive, NewFile *file, const EntryCopy &copy, bool written,
                       bool whole, int status, QString *message);

// The worker side of one extraction call.
class InflatePipeline {
public:
    struct Settings {
        QString archivePath;
        QByteArray archiveId; // the archive the call opened; a reader must find the same
        const std::atomic<bool> *cancel = nullptr;
        int threads = 2;
        // Whether finished entries are kept for takeFinished().
        bool reportFinished = false;
        // The call's decoder limits, shared by every reader (see applyLimits).
        std::shared_ptr<MemoryBudget> budget;
        int zstdWindowLogMax = 0;
        // The call's walk of the directory, which every reader shares (may be null).
        std::shared_ptr<const PlovitSharedDirectory> directory;
        // Counts the bytes of large entries as workers write them (may be null).
        ProgressMeter *meter = nullptr;
        // Run on the calling thread while it waits for workers, at least every
        // progressInterval and when a worker passes a step (may be empty).
        std::function<void()> tick;
    };
    struct Job {
        zr_entry_pos pos{}; // where the entry's header is in the directory
        // Open already, or, with dir, created by the worker as copy.leaf in
        // dir (exclusively, never through a link) with mode; made is set then.
        NewFile file;
        std::shared_ptr<const SharedDir> dir;
        int mode = 0;
        std::atomic<char> *made = nullptr;
        EntryCopy copy;
        qint64 size = 0; // uncompressed
    };

    explicit InflatePipeline(const Settings &settings);
    // Stops the workers and waits for them.
    ~InflatePipeline();
    InflatePipeline(const InflatePipeline &) = delete;
    InflatePipeline &operator=(const InflatePipeline &) = delete;

    // Takes the job; while too many files are in flight it waits for workers
    // to finish some first. False when a worker failed or a reader could not
    // be opened, which error() then tells.
    bool add(Job job);
    // Waits until every job added is done, or dropped after a failure; false
    // when any failed.
    bool finish();
    // Asks the workers to drop what is left; jobs dropped close their files.
    // On the calling thread, which hears no tick after it.
    void stop();
    bool failed() const { return m_stop.load(std::memory_order_relaxed); }
    QString error() const;
    // Whether files are in flight that finish() would close.
    bool busy();
    // Calls report(name, size) for each entry finished since the last call.
    void takeFinished(const std::function<void(const QString &, qint64)> &report);

private:
    struct Reader;
    struct Batch;
    struct Done {
        QString name;
        qint64 size;
        qint64 counted; // bytes the meter holds for it until it is told
    };

    void post();
    bool openReader();
    void run(Batch &batch);
    Reader *takeReader();
    void giveReader(Reader *reader);
    CopyResult fill(Reader &reader, Job &job, ProgressMeter::Entry *counting, QString *message);
    bool createFile(Job &job, QString *message);
    void recordFailure(QString message);
    template <typename Ready> void waitTicking(std::unique_lock<std::mutex> &lock, Ready ready);

    Settings m_settings;
    int m_maxInFlight = 0;
    int m_batchEntries = 1;
    qint64 m_batchBytes = 0;

    std::unique_ptr<Batch> m_batch;
    qint64 m_pendingBytes = 0;
    int m_batchesPosted = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inFlight = 0; // files handed over and not yet closed, the pending batch's too
    std::vector<std::unique_ptr<Reader>> m_readers;
    std::vector<Reader *> m_freeReaders;
    std::vector<Done> m_done;
    QString m_error;
    std::atomic<bool> m_stop{false};

    // Last: its threads go before what they use.
    std::unique_ptr<PlovitThreads::WorkerPool> m_pool;
};

} // namespace PlovitFacade

#endif
