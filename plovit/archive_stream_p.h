#ifndef PLOVIT_ARCHIVE_STREAM_P_H
#define PLOVIT_ARCHIVE_STREAM_P_H

#include <QString>
#include <QtGlobal>

#include <plovit/engine/zip_codec.h>

#include "messages.h"

class Plovit;
class QIODevice;
class QTextCodec;
struct PlovitFileInfo;
struct zsq_handle;

// A Plovit in mdUnzip on a sequential device (a pipe, a socket): the
// sequential reader (zsq_) behind the calls that work front to back, and
// the refusals of those that need the central directory before it comes.
// archive.cpp hands these calls over here; the entry stream reads the data.
// Not installed.
class PlovitStreamReader {
public:
    // Null when the device does not open for reading.
    static PlovitStreamReader *open(QIODevice *device, const zc_limits &limits);
    ~PlovitStreamReader();
    PlovitStreamReader(const PlovitStreamReader &) = delete;
    PlovitStreamReader &operator=(const PlovitStreamReader &) = delete;

    zsq_handle *handle() const { return engine; }
    int close();
    void setLimits(const zc_limits &limits);

    // Each returns what the Plovit call returns and leaves its status in
    // *status; a refusal also names what the call needs in *need.
    bool goToFirst(int *status, PlovitMessages::SequentialNeed *need);
    bool goToNext(int *status);
    bool hasCurrent() const;
    QString currentName(const Plovit &archive, int *status) const;
    bool currentInfo(const Plovit &archive, PlovitFileInfo *info, int *status) const;
    bool endReached() const;
    qint64 entriesCount() const;
    QString comment(QTextCodec *codec) const;
    qint64 currentNumber() const;
    // The reader's words for its last failure; empty when it gave none.
    QString reason() const;

private:
    explicit PlovitStreamReader(zsq_handle *handle) : engine(handle) {}
    bool moved(int status, int *out);
    zsq_handle *engine;
};

// The stream reader of an archive open in mdUnzip on a sequential device;
// null for every other archive. Defined with Plovit, whose record holds it.
PlovitStreamReader *plovitStreamReader(const Plovit &archive);

#endif
