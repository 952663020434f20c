#pragma once
// The one status operation: a "velto-status" event to the window, a line in the activity log,
// and the alert sound when the user is needed. Callable from any thread; never fails.
#include <string>

#include "core/app_handle.h"

namespace velto {

// What a status offers the page besides its words.
struct StatusMarks {
    // The prompt the agent could not deliver waits for "copy_failed_prompt".
    bool failed_prompt = false;
};

void emit(AppHandle& app, StatusState state, const std::string& line, Severity severity, StatusMarks marks = {});

// The title of the task a run works on, named as `task` on every status sent meanwhile, so the
// window can say what the agent is working on; empty between runs. Thread-safe.
std::string current_task();
// Names the task for its scope; the run's closing status comes after it ends.
class TaskMark {
public:
    explicit TaskMark(const std::string& title);
    ~TaskMark();
    TaskMark(const TaskMark&) = delete;
    TaskMark& operator=(const TaskMark&) = delete;
};

// The "velto-status" payload of a tool's progress during a turn: no severity, the task named.
Json tool_status(const std::string& title);

}  // namespace velto
