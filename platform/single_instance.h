#pragma once
// One VELTO per user: a lock file in the app's private folder, held for the process's life, and a
// FIFO beside it on which a later start asks the running copy to bring its window to the front.
// The lock goes with the process however it ends; nothing is left to clean up. claim() and
// serve() run once, on the main thread; the show callback runs on the instance's own thread,
// which stop_serving() (or the destructor) ends and joins.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velto::platform {

class SingleInstance {
public:
    // Takes the lock "instance.lock" in `dir` (made private to the user first). When another
    // process holds it, asks that one to show its window, waiting at most `reach_limit` for it to
    // listen, and the result says this start is not the first. The error says why no lock could
    // be taken at all.
    static Result<SingleInstance> claim(const std::filesystem::path& dir, std::chrono::milliseconds reach_limit);

    // True when this process holds the lock.
    bool first() const { return first_; }
    // False when a later start found the first but could not reach it in time.
    bool reached() const { return reached_; }

    // First instance only: calls `show` for every later start, on a thread of the instance's own
    // until stop_serving(). Requests made before this call are kept and served by it.
    void serve(std::function<void()> show);
    // Ends the serving thread and joins it; a later start is then not answered. Idempotent.
    void stop_serving();

    SingleInstance(SingleInstance&&) noexcept = default;
    SingleInstance& operator=(SingleInstance&&) noexcept = default;
    ~SingleInstance() { stop_serving(); }

    // Gives the lock up, so that a successor this process starts (the restart into an update)
    // can be the first.
    void release() { lock_.reset(); }

private:
    SingleInstance() = default;
    bool first_ = false;
    bool reached_ = false;
    UniqueFd lock_;
    // Kept open for reading and writing, so it never reports an end and never blocks an asker.
    std::shared_ptr<UniqueFd> requests_;
    // The serving thread and the pipe whose closing ends it.
    std::thread server_;
    UniqueFd stop_write_;
};

}  // namespace velto::platform
