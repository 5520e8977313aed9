#ifndef PLOVIT_FACADE_PROGRESS_METER_H
#define PLOVIT_FACADE_PROGRESS_METER_H

// Progress inside large entries: the bytes of entries still being written,
// counted by whichever thread writes them and told on the thread that made
// the call. Nothing here is exported from the library.

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include <plovit/compress_facade.h>

namespace PlovitFacade {

// An entry larger than this is reported at each step of it, and between
// steps at most progressInterval apart while its bytes move.
const qint64 progressStep = 4 * 1024 * 1024;
const std::chrono::milliseconds progressInterval(100);

// What the thread of a call polls while it works and waits: the runner of an
// asynchronous call sets one, so that a cancel of its future reaches the
// call's flag within an interval even where no byte moves.
class CallWatch {
public:
    virtual ~CallWatch() = default;
    virtual void poll() = 0;
};

// Makes watch the one of calls made on this thread while it lives.
class ScopedCallWatch {
public:
    explicit ScopedCallWatch(CallWatch *watch);
    ~ScopedCallWatch();
    ScopedCallWatch(const ScopedCallWatch &) = delete;
    ScopedCallWatch &operator=(const ScopedCallWatch &) = delete;

private:
    CallWatch *m_previous;
};

// Polls the watch of this thread, when it has one.
void pollCallWatch();

class ProgressMeter {
public:
    // A meter that is off counts nothing and is never due.
    explicit ProgressMeter(bool on) : m_on(on), m_last(std::chrono::steady_clock::now()) {}
    ProgressMeter(const ProgressMeter &) = delete;
    ProgressMeter &operator=(const ProgressMeter &) = delete;

    bool isOn() const { return m_on; }
    // Whether an entry of size bytes is counted as it is written.
    bool counts(qint64 size) const { return m_on && size > progressStep; }
    // Bytes counted of entries not finished yet.
    qint64 partial() const { return m_partial.load(std::memory_order_relaxed); }
    // On the calling thread: whether a report is due (a step passed, or an
    // interval went by while bytes moved), with the name of the entry that
    // moved last. Each step passed is due once.
    bool takeDue(QString *entry);
    // Takes bytes an entry counted back, as the calling thread counts its finish.
    void giveBack(qint64 bytes) { m_partial.fetch_sub(bytes, std::memory_order_relaxed); }
    // On the calling thread: whether a step passed that takeDue() has not told.
    bool stepWaiting() const { return m_stepsTold < m_steps.load(std::memory_order_relaxed); }
    // Called on the thread that passes a step, so that the calling thread can
    // tell it at once; set before any other thread counts, cleared after.
    void setWake(std::function<void()> wake) { m_wake = std::move(wake); }

    // One entry's count, kept by the thread that writes it.
    class Entry {
    public:
        // Counts nothing unless meter (which may be null) counts entries of size.
        Entry(ProgressMeter *meter, const QString &name, qint64 size);
        // A finished or abandoned entry gives its bytes back: its finish
        // counts it whole.
        ~Entry();
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;
        // The entry's bytes written so far are at; a lower value changes nothing.
        void reach(qint64 at);
        // The bytes counted, which the caller now gives back (see giveBack()).
        qint64 release() {
            const qint64 counted = m_counted;
            m_counted = 0;
            return counted;
        }

    private:
        ProgressMeter *m_meter;
        QString m_name;
        qint64 m_size;
        qint64 m_counted = 0;
    };

private:
    void add(const QString &name, qint64 before, qint64 after, qint64 size);

    const bool m_on;
    std::atomic<qint64> m_partial{0};
    // Every byte ever counted, never given back: whether bytes moved.
    std::atomic<qint64> m_moved{0};
    std::atomic<qint64> m_steps{0};
    std::function<void()> m_wake;
    std::mutex m_mutex;
    QString m_entry; // under the mutex
    // The calling thread's own.
    qint64 m_stepsTold = 0;
    qint64 m_movedTold = 0;
    std::chrono::steady_clock::time_point m_last;
};

// On the calling thread: tells onProgress each report inside entries that is
// due, from the call's figures so far. Such a report stays below the total,
// which the finished call alone reaches, and never below what *told says was
// told before, which it updates.
void tellDueReports(ProgressMeter &meter, const ZeCompress::Progress &done, qint64 *told,
                    const ZeCompress::ProgressCallback &onProgress);

} // namespace PlovitFacade

#endif
