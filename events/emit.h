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

// The "velto-status" payload of a tool's progress during a turn: no severity, the task the app's
// run works on named.
Json tool_status(AppHandle& app, const std::string& title);

}  // namespace velto
