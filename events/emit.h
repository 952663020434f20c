#pragma once
// The one status operation: a "velto-status" event to the window, a line in the activity log,
// and the alert sound when the user is needed. Callable from any thread; never fails.
#include <string>

#include "core/app_handle.h"

namespace velto {

void emit(AppHandle& app, const std::string& state, const std::string& line, const std::string& severity);

}  // namespace velto
