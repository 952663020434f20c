#include "events/emit.h"

#include "events/activity_log.h"

namespace velto {

void emit(AppHandle& app, StatusState state, const std::string& line, Severity severity, StatusMarks marks) {
    if (state == contract::state::needs_you) app.desktop().play_alert();
    append_status_line(state.str(), line);
    Json payload{{"state", state.str()}, {"line", line}, {"severity", severity.str()}};
    if (marks.failed_prompt) payload["failed_prompt"] = true;
    app.emit_event("velto-status", payload);
}

}  // namespace velto
