#pragma once
// Wakes the work loop out of its wait at once: a chat message, a plan answer, a mode switch, a
// finished account linking and a stop ring it. A ring is kept until the loop's next wait takes it,
// so none is lost while the loop is busy. Thread-safe.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velto {

class LoopWake {
public:
    void ring() {
        {
            std::lock_guard lock(mu_);
            rung_ = true;
        }
        cv_.notify_all();
    }

    // Waits until rung or until `deadline`; takes the ring. True when it was rung.
    template <class Clock, class Duration>
    bool wait_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(mu_);
        const bool rung = cv_.wait_until(lock, deadline, [&] { return rung_; });
        rung_ = false;
        return rung;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool rung_ = false;
};

}  // namespace velto
