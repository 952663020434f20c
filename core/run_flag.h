#pragma once
// Whether a run of a server prompt is working in the workspace, and how many runs have started.
// The work loop marks its runs here; the reset and its undo consult it so that they never race a
// run, and the undo of a reset is refused once a run has started since. Thread-safe.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velto {

class RunFlag {
public:
    // A run starts; it first waits for a reset or undo under way to end (they take seconds).
    void begin_run() {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [&] { return !changing_; });
        running_ = true;
        ++started_;
    }
    void end_run() {
        std::lock_guard lock(mu_);
        running_ = false;
    }

    // A change of the workspace from outside the loop (reset, undo): false while a run works.
    // On true the caller must call end_change when done.
    bool try_begin_change() {
        std::lock_guard lock(mu_);
        if (running_ || changing_) return false;
        changing_ = true;
        return true;
    }
    void end_change() {
        {
            std::lock_guard lock(mu_);
            changing_ = false;
        }
        idle_.notify_all();
    }

    bool running() const {
        std::lock_guard lock(mu_);
        return running_;
    }
    // Runs started since the process began.
    std::uint64_t runs_started() const {
        std::lock_guard lock(mu_);
        return started_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable idle_;
    bool running_ = false;
    bool changing_ = false;
    std::uint64_t started_ = 0;
};

// Marks a run for its whole length.
class RunMark {
public:
    explicit RunMark(RunFlag& flag) : flag_(flag) { flag_.begin_run(); }
    ~RunMark() { flag_.end_run(); }
    RunMark(const RunMark&) = delete;
    RunMark& operator=(const RunMark&) = delete;

private:
    RunFlag& flag_;
};

// Holds the workspace for one reset or undo; `held()` is false when a run works.
class ChangeMark {
public:
    explicit ChangeMark(RunFlag& flag) : flag_(flag), held_(flag.try_begin_change()) {}
    ~ChangeMark() {
        if (held_) flag_.end_change();
    }
    ChangeMark(const ChangeMark&) = delete;
    ChangeMark& operator=(const ChangeMark&) = delete;
    bool held() const { return held_; }

private:
    RunFlag& flag_;
    bool held_;
};

}  // namespace velto
