#pragma once
// A request to give up a piece of work, set once by one thread and watched by others; it is never
// cleared. Thread-safe. Share it through a std::shared_ptr between whoever cancels and whoever works.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velto {

class CancelToken {
public:
    void cancel() {
        {
            std::lock_guard lock(mu_);
            flag_.store(true);
        }
        cv_.notify_all();
    }

    bool cancelled() const { return flag_.load(); }

    // Sleeps for `d` at most, waking at once when cancelled; true when cancelled.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [&] { return flag_.load(); });
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::atomic<bool> flag_{false};
};

}  // namespace velto
