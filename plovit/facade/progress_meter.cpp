/*
 * Counts bytes of large entries while they are written and turns the counts into progress reports.
 * Writing threads go through Entry::reach() into add(), which raises atomic totals and, when a
 * step is passed, calls the wake function. The calling thread drains these through
 * tellDueReports(), which loops on takeDue() until nothing is due. Separately, a thread-local
 * watch lets each thread poll its own CallWatch.
 */
#include "progress_meter.h"

namespace PlovitFacade {

namespace {

thread_local CallWatch *currentWatch = nullptr;

// A text of its own: no string data is shared between threads, whose counts
// of users would then race in code the sanitizer does not see.
QString ownCopy(const QString &text) {
    return QString(text.constData(), text.size());
}

} // namespace

ScopedCallWatch::ScopedCallWatch(CallWatch *watch) : m_previous(currentWatch) {
    currentWatch = watch;
}

// Scopes nest, so they must end on the thread that made them, innermost first.
ScopedCallWatch::~ScopedCallWatch() {
    currentWatch = m_previous;
}

void pollCallWatch() {
    if (currentWatch)
        currentWatch->poll();
}

bool ProgressMeter::takeDue(QString *entry) {
    if (!m_on)
        return false;
    const auto now = std::chrono::steady_clock::now();
    const qint64 steps = m_steps.load(std::memory_order_relaxed);
    const qint64 moved = m_moved.load(std::memory_order_relaxed);
    bool due = false;
    // Tells one step per call whatever the time, so three waiting steps give three reports.
    if (m_stepsTold < steps) {
        ++m_stepsTold;
        due = true;
    } else if (moved != m_movedTold && now - m_last >= progressInterval) {
        due = true;
    }
    if (!due)
        return false;
    m_movedTold = moved;
    m_last = now;
    std::lock_guard<std::mutex> lock(m_mutex);
    *entry = ownCopy(m_entry);
    return true;
}

void ProgressMeter::add(const QString &name, qint64 before, qint64 after, qint64 size) {
    m_partial.fetch_add(after - before, std::memory_order_relaxed);
    m_moved.fetch_add(after - before, std::memory_order_relaxed);
    // A step at the entry's end is its finish, which is reported anyway.
    const qint64 steps = (qMin(after, size - 1) / progressStep) - (before / progressStep);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_entry != name)
            m_entry = ownCopy(name);
        // Raised under the mutex after the name is set, so takeDue(), which locks after seeing the
        // step, finds that name or a later one.
        if (steps > 0)
            m_steps.fetch_add(steps, std::memory_order_relaxed);
    }
    if (steps > 0 && m_wake)
        m_wake();
}

ProgressMeter::Entry::Entry(ProgressMeter *meter, const QString &name, qint64 size)
    : m_meter(meter && meter->counts(size) ? meter : nullptr),
      m_name(m_meter ? ownCopy(name) : QString()), m_size(size) {}

ProgressMeter::Entry::~Entry() {
    if (m_meter && m_counted > 0)
        m_meter->giveBack(m_counted);
}

void ProgressMeter::Entry::reach(qint64 at) {
    if (!m_meter || at <= m_counted)
        return;
    at = qMin(at, m_size);
    m_meter->add(m_name, m_counted, at, m_size);
    m_counted = at;
}

void tellDueReports(ProgressMeter &meter, const ZeCompress::Progress &done, qint64 *told,
                    const ZeCompress::ProgressCallback &onProgress) {
    QString entry;
    while (meter.takeDue(&entry)) {
        ZeCompress::Progress now = done;
        // With 40 done, 70 partial and a total of 100, this tells 99.
        now.bytesDone = qMax(*told, qMin(now.bytesDone + meter.partial(), now.bytesTotal - 1));
        now.entry = entry;
        *told = now.bytesDone;
        onProgress(now);
    }
}

} // namespace PlovitFacade
