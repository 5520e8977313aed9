#ifndef PLOVIT_FACADE_MEMORY_BUDGET_H
#define PLOVIT_FACADE_MEMORY_BUDGET_H

// The memory one extraction call's decoders share: each reserves what its
// stream needs before it allocates and gives it back when the stream ends.
// Nothing here is exported from the library.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include <plovit/engine/zip_codec.h>

namespace PlovitFacade {

class MemoryBudget {
public:
    // limit 0 takes the decoders' default of 1 GiB.
    explicit MemoryBudget(uint64_t limit)
        : m_limit(limit != 0 ? limit : uint64_t(ZC_DEFAULT_MEMORY_LIMIT)) {
        m_budget.reserve = &MemoryBudget::reserveIn;
        m_budget.release = &MemoryBudget::releaseIn;
        m_budget.context = this;
    }
    MemoryBudget(const MemoryBudget &) = delete;
    MemoryBudget &operator=(const MemoryBudget &) = delete;

    const zc_memory_budget *budget() const { return &m_budget; }
    uint64_t limit() const { return m_limit; }

    // Waits until bytes fit beside what the others hold; false at once when
    // they alone pass the limit, as no release could make room. A decoder
    // holds one reservation at a time and finishes its entry without waiting
    // on anyone, so every holder releases in the end.
    bool reserve(uint64_t bytes) {
        if (bytes > m_limit)
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_held + bytes > m_limit) {
            if (m_onWait)
                m_onWait(bytes);
            m_released.wait(lock, [&] { return m_held + bytes <= m_limit; });
        }
        m_held += bytes;
        return true;
    }
    void release(uint64_t bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held -= bytes < m_held ? bytes : m_held;
        m_released.notify_all();
    }
    uint64_t held() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }
    // Told, under the lock, of each reservation that has to wait: tests use
    // it to order threads without timing them.
    void setWaitHook(std::function<void(uint64_t bytes)> hook) { m_onWait = std::move(hook); }

private:
    static int reserveIn(void *context, uint64_t bytes) {
        return static_cast<MemoryBudget *>(context)->reserve(bytes) ? 1 : 0;
    }
    static void releaseIn(void *context, uint64_t bytes) {
        static_cast<MemoryBudget *>(context)->release(bytes);
    }

    const uint64_t m_limit;
    zc_memory_budget m_budget;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    uint64_t m_held = 0;
    std::function<void(uint64_t)> m_onWait;
};

} // namespace PlovitFacade

#endif
