#ifndef PLOVIT_COMPRESS_ASYNC_H
#define PLOVIT_COMPRESS_ASYNC_H

#include <QFuture>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <plovit/compress_facade.h>
#include <plovit/plovit_global.h>

//! What an asynchronous call ends with.
struct ZeCompressResult {
    //! Whether the call completed.
    bool ok = false;
    //! What the call wrote: the extracted paths, as the blocking call
    //! returns them, or the new archive's absolute path.
    QStringList files;
    //! Why the call failed, in the sentence the blocking call gives; empty on success.
    QString errorString;
};
Q_DECLARE_METATYPE(ZeCompressResult)

/*!
    The long calls of ZeCompress, each started on a thread of its own and
    returned at once as a QFuture. They need Qt Core alone (no Qt
    Concurrent) and behave as the blocking call with the same arguments:
    a call that fails or is cancelled leaves the file system as it found it.

    Watch the future with a QFutureWatcher: progressValueChanged() moves from
    0 to ProgressRange (bytes done, in per mille of the call's uncompressed
    bytes, or of its entries when it has no bytes), inside large entries too,
    and progressTextChanged() names the entry; the range is set once, before
    the first value, and ProgressRange itself comes once, only after the
    call has committed (the archive renamed into place, every file moved),
    just before the result. QFuture::cancel() cancels the call as the
    options' cancel flag does: it is seen within 100 ms, and a cancelled
    future has no result (Qt drops results reported after a cancel). A
    cancel that comes after the commit is too late to undo it.

    The options are copied. Their own onProgress and onWarning, when set, run
    on the call's thread; their cancel flag is honoured beside the future's.
    Reports inside entries (progressWithinEntries) are always on.

    Each call runs on a thread started for it and joined by the library
    (at exit the calls still running are cancelled and waited for); see
    ZeCompressJob for signals on the receiver's thread.
*/
class PLOVIT_EXPORT ZeCompressAsync {
public:
    //! The progress value of a completed call: the range is 0 to this.
    static constexpr int ProgressRange = 1000;

    static QFuture<ZeCompressResult>
    compressDir(const QString &archivePath, const QString &sourceDir,
                const ZeCompress::CompressOptions &options = ZeCompress::CompressOptions());
    static QFuture<ZeCompressResult>
    compressFiles(const QString &archivePath, const QStringList &sourcePaths,
                  const ZeCompress::CompressOptions &options = ZeCompress::CompressOptions());
    static QFuture<ZeCompressResult>
    compressFile(const QString &archivePath, const QString &sourcePath,
                 const ZeCompress::CompressOptions &options = ZeCompress::CompressOptions());
    static QFuture<ZeCompressResult>
    extractDir(const QString &archivePath, const QString &destDir,
               const ZeCompress::ExtractOptions &options = ZeCompress::ExtractOptions());
    static QFuture<ZeCompressResult>
    extractFiles(const QString &archivePath, const QStringList &entryNames, const QString &destDir,
                 const ZeCompress::ExtractOptions &options = ZeCompress::ExtractOptions());
    static QFuture<ZeCompressResult>
    extractFile(const QString &archivePath, const QString &entryName, const QString &destPath,
                const ZeCompress::ExtractOptions &options = ZeCompress::ExtractOptions());
};

#endif
