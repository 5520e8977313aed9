/*
 * Runs one archive call behind a QObject and turns what its thread reports into signals on the
 * job's thread. Each start function builds a setup and hands it to the private object's start(),
 * which attaches two receivers and launches the call. Both receivers post queued lambdas, so
 * progress is emitted, and the outcome recorded by conclude(), from the event loop of the job's
 * thread. The private fields have no lock, so the job's methods belong on that thread too.
 */
#include "compress_job.h"

#include <QMetaObject>

#include <memory>

#include "facade/async_call.h"

using PlovitFacade::AsyncSetup;

class ZeCompressJobPrivate {
public:
    explicit ZeCompressJobPrivate(ZeCompressJob *job) : q(job) {}

    // Starts setup with this job as its receiver: what the call's thread
    // hears is posted to the job's own thread.
    bool start(AsyncSetup setup) {
        // call stays set after the outcome arrives, so a finished job refuses a second start just
        // as a running one does.
        if (call)
            return false;
        ZeCompressJob *job = q;
        // The progress value is captured by copy because the lambda runs later, when the reference
        // may be gone. With job as the context object, Qt drops what is still queued when the job
        // is destroyed.
        setup.receiver.progress = [job](const ZeCompress::Progress &progress) {
            QMetaObject::invokeMethod(
                job,
                [job, progress] {
                    emit job->progress(progress.bytesDone, progress.bytesTotal,
                                       progress.entriesDone, progress.entriesTotal, progress.entry);
                },
                Qt::QueuedConnection);
        };
        setup.receiver.finished = [job](const ZeCompressResult &result) {
            QMetaObject::invokeMethod(
                job, [job, result] { job->p->conclude(result); }, Qt::QueuedConnection);
        };
        call = PlovitFacade::startAsync(std::move(setup));
        // When started on the job's own thread this is not too late: conclude() is queued, so even
        // a call that ends at once clears running only after control is back in the event loop.
        running = true;
        return true;
    }

    void conclude(const ZeCompressResult &result) {
        // The fields are set before the signal, so a slot that asks for the state, the error or
        // the files already gets the outcome.
        running = false;
        finished = true;
        ok = result.ok;
        errorString = result.errorString;
        files = result.files;
        emit q->finished(ok);
    }

    ZeCompressJob *q;
    std::shared_ptr<PlovitFacade::AsyncCall> call;
    bool running = false;
    bool finished = false;
    bool ok = false;
    QString errorString;
    QStringList files;
};

ZeCompressJob::ZeCompressJob(QObject *parent)
    : QObject(parent), p(new ZeCompressJobPrivate(this)) {}

// The call's thread posts nothing once its receiver is dropped; what it
// posted before goes with this object.
ZeCompressJob::~ZeCompressJob() {
    // Null on a job never started. The receiver is dropped before the cancel, so the cancelled
    // call's outcome is not posted to a job being destroyed.
    if (p->call) {
        p->call->dropReceiver();
        if (p->running)
            p->call->cancel();
    }
    delete p;
}

bool ZeCompressJob::startCompressDir(const QString &archivePath, const QString &sourceDir,
                                     const ZeCompress::CompressOptions &options) {
    return p->start(PlovitFacade::compressDirCall(archivePath, sourceDir, options));
}

bool ZeCompressJob::startCompressFiles(const QString &archivePath, const QStringList &sourcePaths,
                                       const ZeCompress::CompressOptions &options) {
    return p->start(PlovitFacade::compressFilesCall(archivePath, sourcePaths, options));
}

bool ZeCompressJob::startCompressFile(const QString &archivePath, const QString &sourcePath,
                                      const ZeCompress::CompressOptions &options) {
    return p->start(PlovitFacade::compressFileCall(archivePath, sourcePath, options));
}

bool ZeCompressJob::startExtractDir(const QString &archivePath, const QString &destDir,
                                    const ZeCompress::ExtractOptions &options) {
    return p->start(PlovitFacade::extractDirCall(archivePath, destDir, options));
}

bool ZeCompressJob::startExtractFiles(const QString &archivePath, const QStringList &entryNames,
                                      const QString &destDir,
                                      const ZeCompress::ExtractOptions &options) {
    return p->start(PlovitFacade::extractFilesCall(archivePath, entryNames, destDir, options));
}

bool ZeCompressJob::startExtractFile(const QString &archivePath, const QString &entryName,
                                     const QString &destPath,
                                     const ZeCompress::ExtractOptions &options) {
    return p->start(PlovitFacade::extractFileCall(archivePath, entryName, destPath, options));
}

bool ZeCompressJob::isRunning() const {
    return p->running;
}

bool ZeCompressJob::isFinished() const {
    return p->finished;
}

QString ZeCompressJob::errorString() const {
    return p->errorString;
}

QStringList ZeCompressJob::files() const {
    return p->files;
}

QFuture<ZeCompressResult> ZeCompressJob::future() const {
    // Before a start there is no call, and the default-constructed future counts as cancelled in
    // Qt.
    return p->call ? p->call->future() : QFuture<ZeCompressResult>();
}

void ZeCompressJob::cancel() {
    // running is set only after call, so call is not null here; before a start and after
    // conclude() this does nothing.
    if (p->running)
        p->call->cancel();
}
