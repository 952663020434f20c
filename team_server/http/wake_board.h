#pragma once
// Who waits for which key (a machine), with no wake lost between a check and the wait after it.
// A waiter takes a mark before it checks; parking it then fails when its key was woken since the
// mark, so it checks again at once instead of sleeping through the change. Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velto::teamserver {

class WakeBoard {
public:
    // A point in the order of wakes, taken before the check that may lead to parking.
    std::uint64_t mark() const;
    // Parks `waiter` under `key`, unless the key was woken after `mark`: then false, and nothing
    // parked. `on_parked` runs while parking is certain and before any wake can name the waiter.
    bool park(std::int64_t key, std::uint64_t mark, std::uint64_t waiter, const std::function<void()>& on_parked);
    // The waiter left by itself (its wait ran out, its client hung up).
    void unpark(std::int64_t key, std::uint64_t waiter);
    // Wakes the key's waiters: they are no longer parked, and the caller resumes them.
    std::vector<std::uint64_t> wake(std::int64_t key);
    // Wakes every waiter (a wake may have been missed, so all look again).
    std::vector<std::uint64_t> wake_all();
    std::size_t parked() const;

private:
    struct Woken {
        std::uint64_t at = 0;
        std::chrono::steady_clock::time_point when;
    };
    void forget_old_wakes(std::chrono::steady_clock::time_point now);

    mutable std::mutex mu_;
    std::uint64_t wakes_ = 0;
    std::uint64_t all_woken_at_ = 0;
    std::unordered_map<std::int64_t, Woken> woken_;
    std::unordered_map<std::int64_t, std::vector<std::uint64_t>> waiters_;
    std::size_t parked_ = 0;
    std::chrono::steady_clock::time_point last_sweep_{};
};

}  // namespace velto::teamserver
