#include "events/emit.h"

#include "events/activity_log.h"

namespace velto {

void emit(AppHandle& app, const std::string& state, const std::string& line, const std::string& severity) {
    if (state == "NEEDS-YOU") app.desktop().play_alert();
    append_status_line(state, line);
    app.emit_event("velto-status", Json{{"state", state}, {"line", line}, {"severity", severity}});
}

}  // namespace velto
