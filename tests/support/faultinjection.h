#ifndef PLOVIT_TESTS_FAULTINJECTION_H
#define PLOVIT_TESTS_FAULTINJECTION_H

#include <QIODevice>
#include <QMap>
#include <QPointer>
#include <QString>

#include <plovit/engine/filefunc.h>

// Storage that fails on purpose. A plan names the kind of operation to count
// and which one of them fails (the Nth, from 1); a test first runs with no
// failure to learn how many operations of the kind there are, then places
// the failure at every one of them in turn.

enum class FaultKind { Open, Read, Write, Seek, Tell, Close, Any };

struct FaultPlan {
    FaultKind kind = FaultKind::Any;
    int failAt = 0;          // 0: nothing fails
    bool persist = false;    // every counted operation from failAt on fails: storage that died
    bool shortReads = false; // reads from failAt on deliver half of what was asked, once each
};

// Counts operations and decides which fail; shared by the injectors below.
class FaultCounter {
public:
    FaultPlan plan;

    void reset(const FaultPlan &newPlan);
    // Counts one operation of the kind; true when it is to fail.
    bool fails(FaultKind kind);
    // True when this read is to come short.
    bool readComesShort();
    int count(FaultKind kind) const;
    // Whether the plan's failure or short read has actually happened.
    bool hit() const { return injected > 0; }
    int injected = 0;

private:
    int counts[7] = {};
};

const char *faultKindName(FaultKind kind);

// How many failure points each driven path had, kept for the whole test run,
// and the log of them that a test prints when it is done.
QMap<QString, int> &faultPointsPerPath();
void reportFaultPoints();

// A random-access QIODevice over another one. Reads and writes pass straight
// through (it opens itself unbuffered), so every engine call is one
// operation here. A failed open leaves both devices closed.
class FaultyDevice : public QIODevice {
public:
    explicit FaultyDevice(QIODevice *inner, QObject *parent = nullptr);
    FaultCounter counter;

    bool open(OpenMode mode) override;
    void close() override;
    bool seek(qint64 pos) override;
    qint64 size() const override;
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QPointer<QIODevice> inner;
};

// A file-function table wrapping another one (the device bridge when none is
// given). Hand `table` to the engine or to Plovit::open; failures show the
// way the bridge reports them (short counts, seek results, a null open).
class FaultyFuncs {
public:
    explicit FaultyFuncs(const zlib_filefunc_def_s *inner = nullptr);
    FaultyFuncs(const FaultyFuncs &) = delete;
    FaultyFuncs &operator=(const FaultyFuncs &) = delete;

    zlib_filefunc_def_s table;
    zlib_filefunc_def_s inner;
    FaultCounter counter;
    bool lastFailed = false;
};

// Files below a directory, failing at the system-call level, so that the
// facade's own QFile reads and writes can fail. Operations on files opened
// from paths below `dir` are counted. Only the test that links
// faultyfiles.cpp has these.
namespace FaultyFiles {
void arm(const QString &dir, const FaultPlan &plan);
// Stops counting and returns what was counted.
FaultCounter disarm();
} // namespace FaultyFiles

#endif
