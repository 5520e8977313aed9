#ifndef PLOVIT_COMPRESS_JOB_H
#define PLOVIT_COMPRESS_JOB_H

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>

#include <plovit/compress_async.h>
#include <plovit/compress_facade.h>
#include <plovit/plovit_global.h>

class ZeCompressJobPrivate;

/*!
    One long ZeCompress call as a QObject: start it with one of the start
    functions, connect a progress bar to progress() and learn the outcome
    from finished(). The call runs as ZeCompressAsync runs it, on a thread
    of its own; the signals are queued to the job's thread (the one it lives
    in, which needs an event loop), so a slot never blocks the call and the
    call never blocks the event loop.

    progress() comes in order, inside large entries too; the one that
    reaches both totals comes once, only after the call committed, and
    finished() after it. A failed or cancelled call emits finished(false)
    with the blocking call's sentence in errorString() and leaves nothing
    behind. A job runs one call: a start function on a job that has been
    started does nothing and returns false. Deleting a job that still runs
    cancels its call, which then cleans up on its own thread; nothing more
    is emitted.
*/
class PLOVIT_EXPORT ZeCompressJob : public QObject {
    Q_OBJECT
public:
    explicit ZeCompressJob(QObject *parent = nullptr);
    ~ZeCompressJob() override;
    ZeCompressJob(const ZeCompressJob &) = delete;
    ZeCompressJob &operator=(const ZeCompressJob &) = delete;

    bool
    startCompressDir(const QString &archivePath, const QString &sourceDir,
                     const ZeCompress::CompressOptions &options = ZeCompress::CompressOptions());
    bool
    startCompressFiles(const QString &archivePath, const QStringList &sourcePaths,
                       const ZeCompress::CompressOptions &options = ZeCompress::CompressOptions());
    bool
    startCompressFile(const QString &archivePath, const QString &sourcePath,
                      const ZeCompress::CompressOptions &options = ZeCompress::CompressOptions());
    bool startExtractDir(const QString &archivePath, const QString &destDir,
                         const ZeCompress::ExtractOptions &options = ZeCompress::ExtractOptions());
    bool
    startExtractFiles(const QString &archivePath, const QStringList &entryNames,
                      const QString &destDir,
                      const ZeCompress::ExtractOptions &options = ZeCompress::ExtractOptions());
    bool startExtractFile(const QString &archivePath, const QString &entryName,
                          const QString &destPath,
                          const ZeCompress::ExtractOptions &options = ZeCompress::ExtractOptions());

    //! Started and finished() not emitted yet.
    bool isRunning() const;
    //! finished() has been emitted.
    bool isFinished() const;
    //! The call's sentence once it failed; empty before and after success.
    QString errorString() const;
    //! What the call wrote (ZeCompressResult::files), once it finished.
    QStringList files() const;
    //! The call's future, for a QFutureWatcher or waitForFinished().
    QFuture<ZeCompressResult> future() const;

public Q_SLOTS:
    //! Cancels the call as its cancel flag would: finished(false) follows.
    void cancel();

Q_SIGNALS:
    //! Where the call stands: uncompressed bytes and entries done of their
    //! totals, and the entry finished or being written.
    void progress(qint64 bytesDone, qint64 bytesTotal, qint64 entriesDone, qint64 entriesTotal,
                  const QString &entry);
    void finished(bool ok);

private:
    friend class ZeCompressJobPrivate;
    ZeCompressJobPrivate *p;
};

#endif
