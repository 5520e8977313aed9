// The facade's worker pool: every posted job runs once, waitForAll waits for
// one still running (timed by the pool's hook, not by chance), the destructor
// finishes posted jobs, and without threads jobs run inline.
// Layer: facade

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <plovit/worker_pool_p.h>

using namespace PlovitThreads;

class TestWorkerPool : public QObject {
    Q_OBJECT
private slots:
    void runsEveryJob_data();
    void runsEveryJob();
    void waitsForRunningJob_data();
    void waitsForRunningJob();
    void inlineWithoutThreads();
    void destructorFinishesPostedJobs();
    void threadCountDefaultsToCores();
};

void TestWorkerPool::runsEveryJob_data() {
    QTest::addColumn<int>("threads");
    QTest::newRow("one") << 1;
    QTest::newRow("four") << 4;
    QTest::newRow("fifteen") << 15;
}

void TestWorkerPool::runsEveryJob() {
    QFETCH(int, threads);
    WorkerPool pool(threads);
    QCOMPARE(pool.threadCount(), threads);
    std::atomic<int> sum{0};
    for (int round = 0; round < 3; ++round) {
        for (int i = 1; i <= 1000; ++i)
            pool.post([&sum, i] { sum += i; });
        pool.waitForAll();
        QCOMPARE(sum.load(), (round + 1) * 500500);
    }
}

namespace {

// A one-shot signal between threads.
class Latch {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace

void TestWorkerPool::waitsForRunningJob_data() {
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("queued");
    QTest::newRow("running only") << 1 << 0;
    QTest::newRow("running, others queued") << 1 << 3;
    QTest::newRow("running beside idle threads") << 4 << 0;
}

// The job has left the queue and runs; it ends only once waitForAll is about
// to sleep, which the pool's hook tells. A waitForAll that did not count the
// running job would never sleep, so the job could not have ended when it
// returned: caught whatever the timing.
void TestWorkerPool::waitsForRunningJob() {
    QFETCH(int, threads);
    QFETCH(int, queued);
    WorkerPool pool(threads);
    Latch started;
    Latch release;
    std::atomic<bool> waited{false};
    pool.setBeforeWaitHook([&] {
        waited = true;
        release.open();
    });
    std::atomic<bool> done{false};
    std::atomic<int> others{0};
    pool.post([&] {
        started.open();
        release.wait();
        done = true;
    });
    started.wait();
    for (int i = 0; i < queued; ++i)
        pool.post([&others] { ++others; });
    pool.waitForAll();
    const bool finished = done.load();
    release.open(); // so that a pool that returned early can still stop
    QVERIFY(finished);
    QVERIFY(waited.load());
    QCOMPARE(others.load(), queued);
}

void TestWorkerPool::inlineWithoutThreads() {
    WorkerPool pool(0);
    QCOMPARE(pool.threadCount(), 0);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran;
    pool.post([&ran] { ran = std::this_thread::get_id(); });
    QVERIFY(ran == caller);
    pool.waitForAll();
}

void TestWorkerPool::destructorFinishesPostedJobs() {
    std::atomic<int> done{0};
    {
        WorkerPool pool(2);
        for (int i = 0; i < 50; ++i)
            pool.post([&done] {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                ++done;
            });
    }
    QCOMPARE(done.load(), 50);
}

void TestWorkerPool::threadCountDefaultsToCores() {
    QCOMPARE(threadCount(3), 3);
    const int cores = int(std::thread::hardware_concurrency());
    QCOMPARE(threadCount(0), cores > 0 ? cores : 1);
    QCOMPARE(threadCount(-2), cores > 0 ? cores : 1);
}

QTEST_GUILESS_MAIN(TestWorkerPool)
#include "tst_worker_pool.moc"
