#ifndef PLOVIT_WORKER_POOL_P_H
#define PLOVIT_WORKER_POOL_P_H

// The worker threads behind the facade's parallel calls and PlovitFile's
// helpers. Not installed, and nothing here is exported from the library.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace PlovitThreads {

// The thread count a call runs with: requested when positive, else the
// machine's cores (at least 1).
int threadCount(int requested);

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
    // Posts a job ahead of every job waiting: help for work already running.
    void postFirst(std::function<void()> job);
    // Returns once every job posted so far has finished.
    void waitForAll();
    // For tests: called by waitForAll() on its thread, under the pool's lock,
    // each time it is about to sleep for unfinished jobs; a test times a
    // job's end with it. Set it before posting.
    void setBeforeWaitHook(std::function<void()> hook) { m_beforeWait = std::move(hook); }

private:
    void enqueue(std::function<void()> job, bool first);
    void work();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    int m_running = 0;
    bool m_stopping = false;
    std::function<void()> m_beforeWait;
    std::vector<std::thread> m_threads;
};

// The process's own pool for PlovitFile's helpers, of a thread per core,
// started on first use and stopped at exit.
WorkerPool &sharedPool();

} // namespace PlovitThreads

#endif
