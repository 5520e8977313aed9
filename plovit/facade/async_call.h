#ifndef PLOVIT_FACADE_ASYNC_CALL_H
#define PLOVIT_FACADE_ASYNC_CALL_H

// One long call of the facade run on a thread of its own, behind a
// QFutureInterface: its progress as the future's values, a cancel of the
// future as the call's flag, its result and, for a job, the same told to a
// receiver. Nothing here is exported from the library.

#include <QFuture>
#include <QFutureInterface>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <plovit/compress_async.h>
#include <plovit/compress_facade.h>

namespace PlovitFacade {

// The blocking call, run with the progress callback and cancel flag the
// runner gives its options.
using AsyncWork = std::function<ZeCompressResult(const ZeCompress::ProgressCallback &onProgress,
                                                 const std::atomic<bool> *cancel)>;

// What a job hears, on the call's thread: it posts each to its own thread.
struct AsyncReceiver {
    std::function<void(const ZeCompress::Progress &)> progress;
    std::function<void(const ZeCompressResult &)> finished;
};

struct AsyncSetup {
    AsyncWork work;
    // The options' own callback and flag, which the call still honours.
    ZeCompress::ProgressCallback userProgress;
    const std::atomic<bool> *userCancel = nullptr;
    AsyncReceiver receiver;
};

class AsyncCall {
public:
    explicit AsyncCall(AsyncSetup setup);
    AsyncCall(const AsyncCall &) = delete;
    AsyncCall &operator=(const AsyncCall &) = delete;

    QFuture<ZeCompressResult> future() { return m_interface.future(); }
    // Any thread: the call stops as its flag makes it stop.
    void cancel();
    // The receiver hears nothing more once this returns.
    void dropReceiver();
    // On the call's own thread.
    void run();
    // Whether a cancel was asked, through the future or a flag; sets the
    // call's flag when it was.
    bool poll();

private:
    void tell(const ZeCompress::Progress &progress, bool last);

    QFutureInterface<ZeCompressResult> m_interface;
    AsyncWork m_work;
    ZeCompress::ProgressCallback m_userProgress;
    const std::atomic<bool> *m_userCancel;
    std::atomic<bool> m_cancel{false};
    std::mutex m_receiverMutex;
    AsyncReceiver m_receiver; // under the mutex
};

// Starts the call on a thread of its own, which the library joins; the
// call's future is running when this returns.
std::shared_ptr<AsyncCall> startAsync(AsyncSetup setup);

// The setups of the long calls, with copies of their arguments and options.
AsyncSetup compressDirCall(const QString &archivePath, const QString &sourceDir,
                           const ZeCompress::CompressOptions &options);
AsyncSetup compressFilesCall(const QString &archivePath, const QStringList &sourcePaths,
                             const ZeCompress::CompressOptions &options);
AsyncSetup compressFileCall(const QString &archivePath, const QString &sourcePath,
                            const ZeCompress::CompressOptions &options);
AsyncSetup extractDirCall(const QString &archivePath, const QString &destDir,
                          const ZeCompress::ExtractOptions &options);
AsyncSetup extractFilesCall(const QString &archivePath, const QStringList &entryNames,
                            const QString &destDir, const ZeCompress::ExtractOptions &options);
AsyncSetup extractFileCall(const QString &archivePath, const QString &entryName,
                           const QString &destPath, const ZeCompress::ExtractOptions &options);

} // namespace PlovitFacade

#endif
