#pragma once
// A fixed set of worker threads with a bounded queue: page commands and background work run here
// instead of on a thread of their own. Every task is handed the executor's stop token, which stop()
// cancels; stop() then joins every worker, so nothing runs once it returns. Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cancel_token.h"

namespace velto {

class Executor {
public:
    using Task = std::function<void(const CancelToken& stop)>;

    // `workers` threads (at least one) and at most `queue_bound` tasks waiting for one.
    Executor(std::size_t workers, std::size_t queue_bound);
    // Stops and joins, as stop() does.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues a task; false (and the task is dropped unrun) when the queue is full or stop began.
    // What a task throws stays inside it.
    bool submit(Task task);
    // Cancels the stop token, drops the tasks not yet started and refuses new ones, without
    // waiting. Idempotent.
    void request_stop();
    // request_stop(), then waits for the running tasks to end. Idempotent; never call it from one
    // of the executor's own tasks.
    void stop();

    const CancelToken& stop_token() const { return stop_; }
    // Tasks waiting for a worker, and tasks running now.
    std::size_t queued() const;
    std::size_t running() const;

private:
    void work();

    const std::size_t bound_;
    CancelToken stop_;
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Task> queue_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::mutex join_mu_;
    std::vector<std::thread> workers_;
};

}  // namespace velto
