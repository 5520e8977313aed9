/*
 * Runs the blocking compress and extract calls on threads of their own and reports them through a
 * future interface and an optional receiver. The setup functions at the end pack a call with
 * copies of its arguments; startAsync makes an AsyncCall of that and gives it to one process-wide
 * CallThreads, whose thread executes run(). Progress flows from the work through run() to tell(),
 * while poll() gathers the cancel requests into the one flag the work is given. Receiver callbacks
 * run on the call's thread under the receiver mutex.
 */
#include "async_call.h"

#include <QFileInfo>

#include <list>
#include <thread>
#include <utility>

#include "parallel_compressor.h"
#include "progress_meter.h"

namespace PlovitFacade {

namespace {

// Building from pointer and size copies the characters, whereas an ordinary QString copy would
// share the buffer of the text passed in.
QString ownCopy(const QString &text) {
    return QString(text.constData(), text.size());
}

ZeCompress::Progress ownCopy(ZeCompress::Progress progress) {
    progress.entry = ownCopy(progress.entry);
    return progress;
}

// Per mille of the bytes (of the entries when there are none); a call
// reaches the whole only once it has committed.
int progressValue(const ZeCompress::Progress &progress, bool last) {
    if (last)
        return ZeCompressAsync::ProgressRange;
    const qint64 done = progress.bytesTotal > 0 ? progress.bytesDone : progress.entriesDone;
    const qint64 total = progress.bytesTotal > 0 ? progress.bytesTotal : progress.entriesTotal;
    if (total <= 0)
        return 0;
    // Dividing as doubles avoids the overflow that multiplying a large byte count by the range
    // could cause. With a range of 1000, 512 of 1024 bytes gives 500, and 1024 of 1024 gives 1000,
    // which the next line holds at 999.
    const double share = double(qBound(qint64(0), done, total)) / double(total);
    return qMin(ZeCompressAsync::ProgressRange - 1, int(share * ZeCompressAsync::ProgressRange));
}

// The calling thread of the call polls this while it works and waits.
class FutureWatch : public CallWatch {
public:
    explicit FutureWatch(AsyncCall *call) : m_call(call) {}
    void poll() override { m_call->poll(); }

private:
    // Not owned; the watch lives on the stack of the call's own run(), so the call outlasts it.
    AsyncCall *m_call;
};

// The threads of the calls running, joined as they end and, for those still
// running at exit, once they are cancelled.
class CallThreads {
public:
    CallThreads() = default;
    ~CallThreads() {
        // The list is taken out under the lock and joined without it, because each ending thread
        // needs m_mutex to mark its slot and would deadlock with a join that held it. Swapping
        // moves no list nodes, so the threads' slot pointers stay valid.
        std::list<Running> running;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            running.swap(m_running);
        }
        // All calls are cancelled before the first join, so they wind down side by side and not
        // one after another.
        for (Running &slot : running)
            slot.call->cancel();
        for (Running &slot : running)
            slot.thread.join();
    }
    CallThreads(const CallThreads &) = delete;
    CallThreads &operator=(const CallThreads &) = delete;

    void start(const std::shared_ptr<AsyncCall> &call) {
        std::lock_guard<std::mutex> lock(m_mutex);
        joinEnded();
        m_running.emplace_back();
        // A std::list keeps its elements in place, so the thread can hold this pointer while other
        // slots are added and erased.
        Running *slot = &m_running.back();
        slot->call = call;
        // The slot's fields are the thread's to set only once this lock is given up.
        slot->thread = std::thread([this, call, slot] {
            call->run();
            // Taken only after run() has returned, so a long call does not keep others from
            // starting. Marking the slot is the thread's last use of it.
            std::lock_guard<std::mutex> ended(m_mutex);
            slot->ended = true;
        });
    }

private:
    struct Running {
        std::shared_ptr<AsyncCall> call;
        std::thread thread;
        bool ended = false;
    };

    // Under the lock: a thread that has marked its slot needs nothing more.
    void joinEnded() {
        for (auto it = m_running.begin(); it != m_running.end();) {
            if (!it->ended) {
                ++it;
                continue;
            }
            it->thread.join();
            it = m_running.erase(it);
        }
    }

    std::mutex m_mutex;
    std::list<Running> m_running;
};

CallThreads &callThreads() {
    // Created at the first asynchronous call and destroyed at exit, which is when calls still
    // running are cancelled and joined.
    static CallThreads threads;
    return threads;
}

} // namespace

AsyncCall::AsyncCall(AsyncSetup setup)
    : m_work(std::move(setup.work)), m_userProgress(std::move(setup.userProgress)),
      m_userCancel(setup.userCancel), m_receiver(std::move(setup.receiver)) {
    // Done in the constructor, so the future already counts as started before the thread exists.
    m_interface.reportStarted();
    m_interface.setProgressRange(0, ZeCompressAsync::ProgressRange);
}

void AsyncCall::cancel() {
    m_cancel.store(true);
    m_interface.cancel();
}

void AsyncCall::dropReceiver() {
    // Callbacks run under this mutex, so this waits for one in progress, and none starts after it
    // returns. A receiver callback must not call this itself: it would lock a mutex its own thread
    // already holds.
    std::lock_guard<std::mutex> lock(m_receiverMutex);
    m_receiver = AsyncReceiver();
}

bool AsyncCall::poll() {
    // A cancel may come from the future, the caller's flag or cancel(). Once seen it sticks:
    // clearing the caller's flag later does not undo it. That flag is read through a pointer, so
    // it must outlive the call.
    if (!m_cancel.load() && (m_interface.isCanceled() || (m_userCancel && m_userCancel->load())))
        m_cancel.store(true);
    return m_cancel.load();
}

void AsyncCall::tell(const ZeCompress::Progress &progress, bool last) {
    const ZeCompress::Progress own = ownCopy(progress);
    m_interface.setProgressValueAndText(progressValue(own, last), own.entry);
    std::lock_guard<std::mutex> lock(m_receiverMutex);
    if (m_receiver.progress)
        m_receiver.progress(own);
}

void AsyncCall::run() {
    ZeCompressResult result;
    // A call cancelled before its thread got going ends here without starting the work.
    if (poll()) {
        result.errorString = cancelledSentence();
    } else {
        FutureWatch watch(this);
        ScopedCallWatch watching(&watch);
        // The report that reaches the totals waits for the call to return:
        // a compression makes it before its archive is renamed into place.
        ZeCompress::Progress last;
        auto onProgress = [&](const ZeCompress::Progress &progress) {
            poll();
            if (m_userProgress)
                m_userProgress(progress);
            last = progress;
            // With three entries, reports showing 0, 1 or 2 done go out at once; the one showing 3
            // is only kept in last. The caller's own callback above has already received it.
            if (progress.entriesDone < progress.entriesTotal)
                tell(progress, false);
        };
        result = m_work(onProgress, &m_cancel);
        if (result.ok) {
            last.entriesDone = last.entriesTotal;
            last.bytesDone = last.bytesTotal;
            tell(last, true);
        }
    }
    // What the work holds (the options' callbacks) goes on this thread.
    m_work = nullptr;
    m_userProgress = nullptr;
    // The result goes in before the call is reported finished, so whoever waits for the end finds
    // it there.
    m_interface.reportResult(result);
    m_interface.reportFinished();
    std::lock_guard<std::mutex> lock(m_receiverMutex);
    if (m_receiver.finished)
        m_receiver.finished(result);
    m_receiver = AsyncReceiver();
}

std::shared_ptr<AsyncCall> startAsync(AsyncSetup setup) {
    // The thread and its slot each hold a reference, so the call survives even if the caller drops
    // the returned pointer.
    std::shared_ptr<AsyncCall> call = std::make_shared<AsyncCall>(std::move(setup));
    callThreads().start(call);
    return call;
}

namespace {

// The blocking call's options as the runner sets them: its callback and
// flag in place of the caller's (which it still honours), and reports inside
// entries, so that a progress bar moves through a large file.
template <typename Options>
Options runnerOptions(Options options, const ZeCompress::ProgressCallback &onProgress,
                      const std::atomic<bool> *cancel) {
    options.onProgress = onProgress;
    options.cancel = cancel;
    options.progressWithinEntries = true;
    return options;
}

template <typename Options, typename Call> AsyncSetup setupWith(const Options &options, Call call) {
    AsyncSetup setup;
    // The caller's callback and flag are kept aside because runnerOptions replaces both in the
    // options; run() and poll() serve them from here.
    setup.userProgress = options.onProgress;
    setup.userCancel = options.cancel;
    // Options and call are captured by value, since the work runs after the function that set it
    // up has returned.
    setup.work = [options, call](const ZeCompress::ProgressCallback &onProgress,
                                 const std::atomic<bool> *cancel) {
        return call(runnerOptions(options, onProgress, cancel));
    };
    return setup;
}

// A compression's result names the archive it wrote.
ZeCompressResult compressed(bool ok, const QString &archivePath, const QString &error) {
    ZeCompressResult result;
    result.ok = ok;
    if (ok)
        result.files.append(QFileInfo(archivePath).absoluteFilePath());
    result.errorString = error;
    return result;
}

ZeCompressResult extracted(const QStringList &files, const QString &error) {
    ZeCompressResult result;
    // Success is judged by the error text alone, so an empty file list without an error still
    // counts as success.
    result.ok = error.isEmpty();
    if (result.ok)
        result.files = files;
    result.errorString = error;
    return result;
}

} // namespace

AsyncSetup compressDirCall(const QString &archivePath, const QString &sourceDir,
                           const ZeCompress::CompressOptions &options) {
    return setupWith(options, [archivePath, sourceDir](const ZeCompress::CompressOptions &own) {
        QString error;
        // The call gets own, the options carrying the runner's callback and cancel flag, and not
        // the options passed in above.
        const bool ok = ZeCompress::compressDir(archivePath, sourceDir, own, &error);
        return compressed(ok, archivePath, error);
    });
}

AsyncSetup compressFilesCall(const QString &archivePath, const QStringList &sourcePaths,
                             const ZeCompress::CompressOptions &options) {
    return setupWith(options, [archivePath, sourcePaths](const ZeCompress::CompressOptions &own) {
        QString error;
        const bool ok = ZeCompress::compressFiles(archivePath, sourcePaths, own, &error);
        return compressed(ok, archivePath, error);
    });
}

AsyncSetup compressFileCall(const QString &archivePath, const QString &sourcePath,
                            const ZeCompress::CompressOptions &options) {
    return setupWith(options, [archivePath, sourcePath](const ZeCompress::CompressOptions &own) {
        QString error;
        const bool ok = ZeCompress::compressFile(archivePath, sourcePath, own, &error);
        return compressed(ok, archivePath, error);
    });
}

AsyncSetup extractDirCall(const QString &archivePath, const QString &destDir,
                          const ZeCompress::ExtractOptions &options) {
    return setupWith(options, [archivePath, destDir](const ZeCompress::ExtractOptions &own) {
        QString error;
        const QStringList files = ZeCompress::extractDir(archivePath, destDir, own, &error);
        return extracted(files, error);
    });
}

AsyncSetup extractFilesCall(const QString &archivePath, const QStringList &entryNames,
                            const QString &destDir, const ZeCompress::ExtractOptions &options) {
    return setupWith(
        options, [archivePath, entryNames, destDir](const ZeCompress::ExtractOptions &own) {
            QString error;
            const QStringList files =
                ZeCompress::extractFiles(archivePath, entryNames, destDir, own, &error);
            return extracted(files, error);
        });
}

AsyncSetup extractFileCall(const QString &archivePath, const QString &entryName,
                           const QString &destPath, const ZeCompress::ExtractOptions &options) {
    return setupWith(options, [archivePath, entryName,
                               destPath](const ZeCompress::ExtractOptions &own) {
        QString error;
        const QString file = ZeCompress::extractFile(archivePath, entryName, destPath, own, &error);
        // An empty path becomes an empty list, not a list holding one empty name.
        return extracted(file.isEmpty() ? QStringList() : QStringList(file), error);
    });
}

} // namespace PlovitFacade
