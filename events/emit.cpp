/*
 * Builds status payloads for the window, adding the current task's title when there is one.
 * Emitting also logs the line for shipping, while tool_status only returns its payload, leaving
 * the sending to the caller.
 */
#include "events/emit.h"

namespace velto {
namespace {

void name_task(AppHandle& app, Json& payload) {
    // The title is fetched once, so the check and the value agree even if the task changes
    // meanwhile.
    if (std::string title = app.activity().task.get(); !title.empty()) payload["task"] = std::move(title);
}

}  // namespace

Json tool_status(AppHandle& app, const std::string& title) {
    Json payload{{"line", "working: " + title}, {"state", contract::state::working}};
    name_task(app, payload);
    return payload;
}

void emit(AppHandle& app, StatusState state, const std::string& line, Severity severity, StatusMarks marks) {
    if (state == contract::state::needs_you) app.desktop().play_alert();
    app.activity().log.append_status_line(state.str(), line);
    Json payload{{"state", state.str()}, {"line", line}, {"severity", severity.str()}};
    if (marks.failed_prompt) payload["failed_prompt"] = true;
    name_task(app, payload);
    app.emit_event("velto-status", payload);
}

}  // namespace velto
