#pragma once
// The title of the task a run works on, named as `task` on every status sent meanwhile, so the
// window can say what the agent is working on; empty between runs. Thread-safe.
#include <mutex>
#include <string>

namespace velto {

class TaskTitle {
public:
    std::string get() const {
        std::lock_guard lock(mu_);
        return title_;
    }
    void set(std::string title) {
        std::lock_guard lock(mu_);
        title_ = std::move(title);
    }

private:
    mutable std::mutex mu_;
    std::string title_;
};

// Names the task for its scope; the run's closing status comes after it ends.
class TaskMark {
public:
    TaskMark(TaskTitle& task, const std::string& title) : task_(task) { task_.set(title); }
    ~TaskMark() { task_.set({}); }
    TaskMark(const TaskMark&) = delete;
    TaskMark& operator=(const TaskMark&) = delete;

private:
    TaskTitle& task_;
};

}  // namespace velto
