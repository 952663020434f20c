#pragma once
// What the status icon's menu and the window's close button do in the app: a mode picked in the
// menu switches the agent as the page's buttons do, and the first close that only hides the window
// is told on the desktop. Callable from any thread.
#include <string>

#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// "foreground" or "background" as set_mode, "off" as stop_backend. A switch that fails is said in
// the status line and on the desktop (the window may be hidden), and the menu is set back to the
// mode the agent is really in.
void switch_from_status_icon(AppHandle& app, SharedState& state, const std::string& mode);

// The one notification of the first hide: the agent keeps working, and how to end it.
void say_window_hidden(AppHandle& app, const Config& config, bool status_icon);

}  // namespace velto
