#ifndef PLOVIT_FACADE_POOL_H
#define PLOVIT_FACADE_POOL_H

// The worker threads behind the facade's parallel calls. Nothing here is
// exported from the library.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The thread count a call runs with: requested when positive, else the
// machine's cores (at least 1).
int facadeThreadCount(int requested);

// A fixed set of threads taking jobs in the order they were posted. Jobs must
// not throw. The destructor waits for every posted job to finish.
class WorkerPool {
public:
    // threads <= 0 starts none: post() then runs each job at once on the
    // caller's thread, so that a one-thread call pays no hand-over.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    int threadCount() const { return int(m_threads.size()); }
    void post(std::function<void()> job);
    // Returns once every job posted so far has finished.
    void waitForAll();

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    int m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

#endif
