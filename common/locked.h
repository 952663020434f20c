#pragma once
// A value behind its own mutex. Thread-safe; hold the lock only to copy or swap, never across I/O.
#include <mutex>
#include <utility>

namespace velto {

template <class T>
class Locked {
public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    T take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, T{});
    }
    // Runs `fn` on the value with the lock held.
    template <class Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mu_);
        return std::forward<Fn>(fn)(value_);
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

}  // namespace velto
