/*
 * Passes values from any number of Sender copies to one Receiver through a ChannelCore that both
 * ends share. Senders push under the core's mutex and wake the receiver, which takes values from
 * the front. Each end tells the other of its departure through the core: the count of senders
 * falls to 0, or receiver_alive turns false. make_channel builds the core with both ends, and the
 * shared_ptr keeps it alive until the last end is gone.
 */
#pragma once
// An unbounded FIFO channel between threads. Thread-safe. The channel is closed for the receiver
// once every sender is gone and the queue is drained; a send fails once the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velto {

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    // Starts at 1 for the Sender that make_channel builds, since the constructor from a core does
    // not count itself. A second Sender must therefore be made by copying.
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mu);
            ++core_->senders;
        }
    }
    // Takes over the other's place in the count, so the number stays the same. The moved-from
    // sender is empty: its send returns false and its reset does nothing.
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    // The parameter is already a copy or a moved value, and after the swap its destructor leaves
    // the old channel.
    Sender& operator=(Sender other) {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone.
    bool send(T value) {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mu);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->cv.notify_one();
        return true;
    }

    void reset() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mu);
            --core_->senders;
        }
        // Wakes a waiting receiver so that it sees the count reach 0 at once and not after its
        // timeout. core_ is let go only afterwards, as the notify still needs it.
        core_->cv.notify_all();
        core_.reset();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    // Leaves the old channel first, so its senders get false from then on.
    Receiver& operator=(Receiver&& other) noexcept {
        release();
        core_ = std::move(other.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits at most `timeout` for a value.
    template <class Rep, class Period>
    RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
        // Needs a receiver that has not been moved from, as core_ is used unchecked; the same
        // holds for try_recv.
        std::unique_lock lock(core_->mu);
        const bool ready =
            core_->cv.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take_locked(out, ready);
    }

    RecvStatus try_recv(T& out) {
        std::unique_lock lock(core_->mu);
        return take_locked(out, !core_->queue.empty() || core_->senders == 0);
    }

private:
    // Call with the mutex held. The queue is looked at before the sender count, so values sent
    // before the last sender left still arrive, and Closed comes only after them. try_recv on an
    // empty queue with live senders gives Timeout.
    RecvStatus take_locked(T& out, bool ready) {
        if (!core_->queue.empty()) {
            out = std::move(core_->queue.front());
            core_->queue.pop_front();
            return RecvStatus::Value;
        }
        if (ready && core_->senders == 0) return RecvStatus::Closed;
        return RecvStatus::Timeout;
    }
    void release() {
        if (!core_) return;
        std::lock_guard lock(core_->mu);
        core_->receiver_alive = false;
        core_->queue.clear();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace velto
