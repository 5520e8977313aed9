#include <QtTest>

#include <atomic>
#include <thread>

#include "facade_pool.h"

class tst_worker_pool : public QObject {
    Q_OBJECT
private slots:
    void runsEveryJob_data();
    void runsEveryJob();
    void inlineWithoutThreads();
    void destructorFinishesPostedJobs();
    void threadCountDefaultsToCores();
};

void tst_worker_pool::runsEveryJob_data() {
    QTest::addColumn<int>("threads");
    QTest::newRow("one") << 1;
    QTest::newRow("four") << 4;
    QTest::newRow("fifteen") << 15;
}

void tst_worker_pool::runsEveryJob() {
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

void tst_worker_pool::inlineWithoutThreads() {
    WorkerPool pool(0);
    QCOMPARE(pool.threadCount(), 0);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran;
    pool.post([&ran] { ran = std::this_thread::get_id(); });
    QVERIFY(ran == caller);
    pool.waitForAll();
}

void tst_worker_pool::destructorFinishesPostedJobs() {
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

void tst_worker_pool::threadCountDefaultsToCores() {
    QCOMPARE(facadeThreadCount(3), 3);
    const int cores = int(std::thread::hardware_concurrency());
    QCOMPARE(facadeThreadCount(0), cores > 0 ? cores : 1);
    QCOMPARE(facadeThreadCount(-2), cores > 0 ? cores : 1);
}

QTEST_GUILESS_MAIN(tst_worker_pool)
#include "tst_worker_pool.moc"
