/*
 * Runs tasks on a fixed set of threads fed from one bounded queue. submit adds under mu_ and wakes
 * a worker, and work takes tasks in order and runs them with the lock released. Stopping drops the
 * queued tasks, cancels the token that running tasks were given, and then waits for the threads.
 */
#include "common/executor.h"

#include <algorithm>

namespace velto {

Executor::Executor(std::size_t workers, std::size_t queue_bound) : bound_(queue_bound) {
    workers = std::max<std::size_t>(1, workers);
    workers_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        // The destructor does not run after a throwing constructor, so the threads already started
        // must be joined here; destroying a joinable std::thread ends the program.
        stop();
        throw;
    }
}

Executor::~Executor() { stop(); }

bool Executor::submit(Task task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || queue_.size() >= bound_) return false;
        queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    return true;
}

void Executor::request_stop() {
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    stop_.cancel();
    ready_.notify_all();
    // Dropped outside the lock: a task's captures may do work when destroyed.
    dropped.clear();
}

void Executor::stop() {
    request_stop();
    // Callers of stop join one after another, and later ones find nothing joinable.
    std::lock_guard join(join_mu_);
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

std::size_t Executor::queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

std::size_t Executor::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

void Executor::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        try {
            task(stop_);
        } catch (...) {
            // A task's failure is its own to report.
        }
        // Frees the captures while the task still counts as running.
        task = nullptr;
        std::lock_guard lock(mu_);
        --running_;
    }
}

}  // namespace velto
