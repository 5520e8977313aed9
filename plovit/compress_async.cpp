/*
 * Starts each long archive call in the background and hands back its future at once. Every method
 * follows one path: a builder packs the arguments into a call object, startAsync() launches it,
 * and the future is taken from what that returns. No work or error handling happens here, so a
 * failure shows up in the future's result, not at the call.
 */
#include "compress_async.h"

#include "facade/async_call.h"

using PlovitFacade::startAsync;

QFuture<ZeCompressResult> ZeCompressAsync::compressDir(const QString &archivePath,
                                                       const QString &sourceDir,
                                                       const ZeCompress::CompressOptions &options) {
    // Both paths are QStrings, so swapping them would still compile; keep the archive first, as
    // the builder expects.
    return startAsync(PlovitFacade::compressDirCall(archivePath, sourceDir, options))->future();
}

QFuture<ZeCompressResult>
ZeCompressAsync::compressFiles(const QString &archivePath, const QStringList &sourcePaths,
                               const ZeCompress::CompressOptions &options) {
    return startAsync(PlovitFacade::compressFilesCall(archivePath, sourcePaths, options))->future();
}

QFuture<ZeCompressResult>
ZeCompressAsync::compressFile(const QString &archivePath, const QString &sourcePath,
                              const ZeCompress::CompressOptions &options) {
    return startAsync(PlovitFacade::compressFileCall(archivePath, sourcePath, options))->future();
}

QFuture<ZeCompressResult> ZeCompressAsync::extractDir(const QString &archivePath,
                                                      const QString &destDir,
                                                      const ZeCompress::ExtractOptions &options) {
    // Dropping the returned future does not stop the extraction, since destroying a QFuture
    // cancels nothing; the caller has to call cancel().
    return startAsync(PlovitFacade::extractDirCall(archivePath, destDir, options))->future();
}

QFuture<ZeCompressResult> ZeCompressAsync::extractFiles(const QString &archivePath,
                                                        const QStringList &entryNames,
                                                        const QString &destDir,
                                                        const ZeCompress::ExtractOptions &options) {
    return startAsync(PlovitFacade::extractFilesCall(archivePath, entryNames, destDir, options))
        ->future();
}

QFuture<ZeCompressResult> ZeCompressAsync::extractFile(const QString &archivePath,
                                                       const QString &entryName,
                                                       const QString &destPath,
                                                       const ZeCompress::ExtractOptions &options) {
    // Three neighbouring QStrings go through here in the order archive, entry, destination, and
    // the compiler cannot catch a mix-up.
    return startAsync(PlovitFacade::extractFileCall(archivePath, entryName, destPath, options))
        ->future();
}
