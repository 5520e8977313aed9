#ifndef PLOVIT_FACADE_PARALLEL_COMPRESSOR_H
#define PLOVIT_FACADE_PARALLEL_COMPRESSOR_H

// The facade's compression: files read and deflated on worker threads, their
// entries appended in order by the calling thread. Nothing here is exported
// from the library.

#include <QString>
#include <QVector>

#include <plovit/compress_facade.h>
#include <plovit/entry_info.h>

class Plovit;

namespace PlovitFacade {

// One entry to write: a file, or a directory's own entry (named with a "/").
struct Source {
    QString path;
    QString entryName;
    bool directory = false;
};

// Whether options name a method this build writes and a level of its scale;
// false with the sentence that says why not.
bool checkMethod(const ZeCompress::CompressOptions &options, QString *sentence);

// The sentence of a call that was cancelled.
QString cancelledSentence();

// Whether the caller's flag is set.
bool isCancelled(const ZeCompress::CompressOptions &options);

/*!
    Writes sources into archive, which is open for writing, in their order.
    Without a password files are read and compressed on options.threads
    workers and written raw, stored where compressing does not make them
    smaller; the bytes written do not depend on the thread count. Deflate
    and zstd files are cut into blocks (zstd frames) for the workers; other
    methods' files are compressed whole by one worker each, and those past
    wholeFileLimit by the writer as it reads them, so memory stays bounded. With a password each
   file is deflated and encrypted as it is read, on the calling thread. Reports progress and heeds
   the cancel flag as options say. False on failure, with a sentence in *error (when given and still
   empty).
*/
bool writeEntries(Plovit *archive, const QVector<Source> &sources,
                  const ZeCompress::CompressOptions &options, QString *error);

} // namespace PlovitFacade

#endif
