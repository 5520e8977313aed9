#ifndef PLOVIT_TESTS_MEMORYDEVICE_H
#define PLOVIT_TESTS_MEMORYDEVICE_H

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <plovit/engine/filefunc.h>

// A device in memory behind a custom file-function table, for the engine
// tests. Opening leaves it where it ends, as for an archive begun behind
// existing data. Bytes below `base` are not kept, so a device that reaches
// the 4 GiB limit costs only what is written near it; reading or writing
// them fails.
//
// With zeroHole, the device follows a rule below base instead: it holds
// `head` from position 0, then zeros up to base. The zeros read as such and
// take writes of zeros (anything else fails), so an archive of a few GiB of
// zeros in front of its small entries costs only the bytes around them.
struct MemoryDevice {
    QByteArray bytes; // contents from position base on
    quint64 base = 0;
    bool zeroHole = false;
    QByteArray head;          // with zeroHole: contents from position 0 on
    bool openAtStart = false; // opening leaves the device at 0, for a new archive there
    quint64 pos = 0;
    quint64 highestEnd = 0;    // the furthest any write reached
    qint64 failReadsFrom = -1; // reads starting there or later fail outright
    bool refuseWrites = false;
    bool refuseSeeks = false;
    int closeResult = 0;
    bool closed = false;
    QList<quint32> writeSizes; // the size of every write, in order

    quint64 size() const { return base + quint64(bytes.size()); }
};

// The table whose streams are MemoryDevice objects: the device is handed to
// the engine as the open target.
zlib_filefunc_def_s memoryTable();
// The same device behind the 64-bit table.
zlib_filefunc64_def_s memoryTable64();

// Little-endian fields of raw archive bytes.
quint32 le16(const QByteArray &bytes, qint64 at);
quint32 le32(const QByteArray &bytes, qint64 at);

#endif
