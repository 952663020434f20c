#pragma once
// The lines read from one agent's output, waiting for their owner. Bounded by bytes: a reader that
// finds it full waits, so an agent that writes faster than it is read blocks on its own full pipe
// instead of filling memory, and no line is dropped. Thread-safe: one producer (the reader thread)
// and one consumer (the owner).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "common/channel.h"

namespace velto {

class LineQueue {
public:
    explicit LineQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

    // Waits while the queue is full (an empty queue takes any line); false once the consumer left.
    bool push(std::string line) {
        const std::size_t cost = cost_of(line);
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return abandoned_ || lines_.empty() || bytes_ + cost <= max_bytes_; });
        if (abandoned_) return false;
        bytes_ += cost;
        lines_.push_back(std::move(line));
        lock.unlock();
        ready_.notify_one();
        return true;
    }

    // The producer is done: once the queue is drained, pop_for reports Closed.
    void finish() {
        {
            std::lock_guard lock(mu_);
            finished_ = true;
        }
        ready_.notify_all();
    }

    // The consumer is gone: a waiting push returns false and the lines held are freed.
    void abandon() {
        std::deque<std::string> dropped;
        {
            std::lock_guard lock(mu_);
            abandoned_ = true;
            dropped.swap(lines_);
            bytes_ = 0;
        }
        room_.notify_all();
    }

    // The next line, waiting `timeout` at most.
    RecvStatus pop_for(std::string& out, std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mu_);
        ready_.wait_for(lock, timeout, [&] { return !lines_.empty() || finished_; });
        if (lines_.empty()) return finished_ ? RecvStatus::Closed : RecvStatus::Timeout;
        out = std::move(lines_.front());
        lines_.pop_front();
        bytes_ -= cost_of(out);
        lock.unlock();
        room_.notify_one();
        return RecvStatus::Value;
    }

    // The bytes held now (lines plus their bookkeeping).
    std::size_t bytes() const {
        std::lock_guard lock(mu_);
        return bytes_;
    }

private:
    // A line costs its text plus what a string and its slot take, so many tiny lines are bounded too.
    static std::size_t cost_of(const std::string& line) { return line.size() + 64; }

    const std::size_t max_bytes_;
    mutable std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    bool finished_ = false;
    bool abandoned_ = false;
};

}  // namespace velto
