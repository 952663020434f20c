#include "events/emit.h"

#include <mutex>

#include "events/activity_log.h"

namespace velto {
namespace {

struct Task {
    std::mutex mu;
    std::string title;
};
// Never destroyed: a supervisor still ending at exit may still report.
Task& task() {
    static auto* t = new Task;
    return *t;
}

void set_task(std::string title) {
    std::lock_guard lock(task().mu);
    task().title = std::move(title);
}

void name_task(Json& payload) {
    if (std::string title = current_task(); !title.empty()) payload["task"] = std::move(title);
}

}  // namespace

std::string current_task() {
    std::lock_guard lock(task().mu);
    return task().title;
}

TaskMark::TaskMark(const std::string& title) { set_task(title); }
TaskMark::~TaskMark() { set_task({}); }

Json tool_status(const std::string& title) {
    Json payload{{"line", "working: " + title}, {"state", contract::state::working}};
    name_task(payload);
    return payload;
}

void emit(AppHandle& app, StatusState state, const std::string& line, Severity severity, StatusMarks marks) {
    if (state == contract::state::needs_you) app.desktop().play_alert();
    append_status_line(state.str(), line);
    Json payload{{"state", state.str()}, {"line", line}, {"severity", severity.str()}};
    if (marks.failed_prompt) payload["failed_prompt"] = true;
    name_task(payload);
    app.emit_event("velto-status", payload);
}

}  // namespace velto
