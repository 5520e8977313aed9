// The fault plans and the failing devices and file functions of faultinjection.h.

#include "faultinjection.h"

// Counts storage operations and fails the ones a plan picks, on behalf of two wrappers: a
// QIODevice over another device, and a file-function table over another table. Opens, reads,
// writes and seeks ask the counter first and are forwarded only when it lets them through; a close
// releases the inner object whatever the counter says. Counting goes on when the plan fails
// nothing, which is how a first run learns the number of fault points. A read asks twice, in a
// fixed order: fails() counts it, then readComesShort() relies on that count.
void FaultCounter::reset(const FaultPlan &newPlan) {
    plan = newPlan;
    injected = 0;
    for (int &c : counts)
        c = 0;
}

// Both counts rise before the plan is looked at, so they are complete even when nothing fails. The
// kind must be a real operation, as Any would raise one slot twice. With failAt 2, the calls Seek,
// Read, Read fail at the third for kind Read, but at the second for kind Any.
bool FaultCounter::fails(FaultKind kind) {
    int &own = counts[int(kind)];
    int &any = counts[int(FaultKind::Any)];
    ++own;
    ++any;
    // A short-read plan fails nothing outright; readComesShort() acts on it instead.
    if (plan.failAt <= 0 || plan.shortReads)
        return false;
    if (plan.kind != kind && plan.kind != FaultKind::Any)
        return false;
    const int n = plan.kind == FaultKind::Any ? any : own;
    // With failAt 3, persist fails operations 3, 4, 5 and so on; without it, 3 alone.
    const bool failing = plan.persist ? n >= plan.failAt : n == plan.failAt;
    if (failing)
        ++injected;
    return failing;
}

// Call it after fails(FaultKind::Read) for the same read, since the count compared here must
// already include it. The plan's kind and persist play no part.
bool FaultCounter::readComesShort() {
    if (!plan.shortReads || plan.failAt <= 0)
        return false;
    if (counts[int(FaultKind::Read)] < plan.failAt)
        return false;
    ++injected;
    return true;
}

int FaultCounter::count(FaultKind kind) const {
    return counts[int(kind)];
}

const char *faultKindName(FaultKind kind) {
    switch (kind) {
    case FaultKind::Open:
        return "open";
    case FaultKind::Read:
        return "read";
    case FaultKind::Write:
        return "write";
    case FaultKind::Seek:
        return "seek";
    case FaultKind::Tell:
        return "tell";
    case FaultKind::Close:
        return "close";
    case FaultKind::Any:
        break;
    }
    return "any";
}

QMap<QString, int> &faultPointsPerPath() {
    static QMap<QString, int> points;
    return points;
}

void reportFaultPoints() {
    const QMap<QString, int> &points = faultPointsPerPath();
    for (auto it = points.constBegin(); it != points.constEnd(); ++it)
        qInfo("fault points %s: %d", qPrintable(it.key()), it.value());
}

// ---- FaultyDevice -----------------------------------------------------------

FaultyDevice::FaultyDevice(QIODevice *innerDevice, QObject *parent)
    : QIODevice(parent), inner(innerDevice) {}

bool FaultyDevice::open(OpenMode mode) {
    if (counter.fails(FaultKind::Open))
        return false;
    // An inner device that is already open is used in the mode it has.
    if (!inner->isOpen() && !inner->open(mode & ~Unbuffered))
        return false;
    return QIODevice::open(mode | Unbuffered);
}

void FaultyDevice::close() {
    // Closing cannot report a failure through QIODevice; it is only counted.
    counter.fails(FaultKind::Close);
    QIODevice::close();
    inner->close();
}

bool FaultyDevice::seek(qint64 pos) {
    if (counter.fails(FaultKind::Seek))
        return false;
    // The base class call keeps pos() right, which readData and writeData use to place the inner
    // device.
    return QIODevice::seek(pos) && inner->seek(pos);
}

qint64 FaultyDevice::size() const {
    return inner->size();
}

qint64 FaultyDevice::readData(char *data, qint64 maxSize) {
    if (counter.fails(FaultKind::Read))
        return -1;
    // This seek goes around the counter, so that a read stays one operation.
    if (!inner->seek(pos()))
        return -1;
    // Halving a single byte would give 0, which looks like the end of the data. A request for 5
    // bytes becomes one for 2.
    if (maxSize > 1 && counter.readComesShort())
        maxSize /= 2;
    return inner->read(data, maxSize);
}

qint64 FaultyDevice::writeData(const char *data, qint64 maxSize) {
    if (counter.fails(FaultKind::Write))
        return -1;
    if (!inner->seek(pos()))
        return -1;
    return inner->write(data, maxSize);
}

// ---- FaultyFuncs ---------------------------------------------------------------

namespace {

FaultyFuncs *self(void *userData) {
    return static_cast<FaultyFuncs *>(userData);
}

void *faultyOpen(void *userData, void *target, int mode) {
    FaultyFuncs *f = self(userData);
    if (f->counter.fails(FaultKind::Open))
        return nullptr;
    // The inner function must get its own table's user_data, not this wrapper.
    return f->inner.open_fn(f->inner.user_data, target, mode);
}

uint32_t faultyRead(void *userData, void *stream, void *buffer, uint32_t size) {
    FaultyFuncs *f = self(userData);
    // Remembered for faultyError; the next read that is not made to fail clears it.
    f->lastFailed = f->counter.fails(FaultKind::Read);
    if (f->lastFailed)
        return 0xFFFFFFFFu;
    if (size > 1 && f->counter.readComesShort())
        size /= 2;
    return f->inner.read_fn(f->inner.user_data, stream, buffer, size);
}

uint32_t faultyWrite(void *userData, void *stream, const void *buffer, uint32_t size) {
    FaultyFuncs *f = self(userData);
    if (f->counter.fails(FaultKind::Write))
        return 0xFFFFFFFFu;
    return f->inner.write_fn(f->inner.user_data, stream, buffer, size);
}

int32_t faultyTell(void *userData, void *stream) {
    FaultyFuncs *f = self(userData);
    if (f->counter.fails(FaultKind::Tell))
        return -1;
    return f->inner.tell_fn(f->inner.user_data, stream);
}

int32_t faultySeek(void *userData, void *stream, uint32_t offset, int origin) {
    FaultyFuncs *f = self(userData);
    if (f->counter.fails(FaultKind::Seek))
        return 1;
    return f->inner.seek_fn(f->inner.user_data, stream, offset, origin);
}

int faultyClose(void *userData, void *stream) {
    FaultyFuncs *f = self(userData);
    // The stream is released either way; only the result says it went wrong.
    const int result = f->inner.close_fn(f->inner.user_data, stream);
    if (f->counter.fails(FaultKind::Close))
        return -1;
    return result;
}

int faultyError(void *userData, void *stream) {
    FaultyFuncs *f = self(userData);
    if (f->lastFailed)
        return 1;
    return f->inner.error_fn(f->inner.user_data, stream);
}

} // namespace

FaultyFuncs::FaultyFuncs(const zlib_filefunc_def_s *innerTable) {
    if (innerTable != nullptr)
        inner = *innerTable;
    else
        fill_device_filefunc(&inner);
    table.open_fn = faultyOpen;
    table.read_fn = faultyRead;
    table.write_fn = faultyWrite;
    table.tell_fn = faultyTell;
    table.seek_fn = faultySeek;
    table.close_fn = faultyClose;
    table.error_fn = faultyError;
    // The functions find their counter through this pointer, so the object must stay in place as
    // long as the table, or a copy of it, is used.
    table.user_data = this;
}
