/*
 * Runs posted jobs on threads that share one deque, a running count and a stop flag, all guarded
 * by one mutex. Posting wakes one worker, and the worker that ends the last job wakes whoever
 * waits for idle. Without threads, a job runs inside the posting call and never enters the deque.
 */
#include "worker_pool_p.h"

namespace PlovitThreads {

int threadCount(int requested) {
    if (requested > 0)
        return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown.
    return cores > 0 ? int(cores) : 1;
}

WorkerPool::WorkerPool(int threads) {
    m_threads.reserve(size_t(threads > 0 ? threads : 0));
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock, or a worker about to sleep could miss the wake-up and the join would
        // hang.
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

void WorkerPool::post(std::function<void()> job) {
    enqueue(std::move(job), false);
}

void WorkerPool::postFirst(std::function<void()> job) {
    enqueue(std::move(job), true);
}

void WorkerPool::enqueue(std::function<void()> job, bool first) {
    if (m_threads.empty()) {
        job();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (first)
            m_jobs.push_front(std::move(job));
        else
            m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void WorkerPool::waitForAll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_jobs.empty() || m_running > 0) {
        if (m_beforeWait)
            m_beforeWait();
        m_idle.wait(lock);
    }
}

// Posted jobs still run after the destructor asked the threads to stop, so
// that nothing a caller posted is silently dropped.
void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        // An empty queue here means stopping, since the wait ends for no other reason.
        if (m_jobs.empty())
            return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_running;
        lock.unlock();
        job();
        // Destroys the job's captures unlocked and before it counts as finished, so waitForAll()
        // cannot return while they live.
        job = nullptr;
        lock.lock();
        --m_running;
        if (m_jobs.empty() && m_running == 0)
            m_idle.notify_all();
    }
}

WorkerPool &sharedPool() {
    static WorkerPool pool(threadCount(0));
    return pool;
}

} // namespace PlovitThreads
