#pragma once
// The settings file's notices (reset, kept aside, a reload that did not take), said in the window.
// Callable from any thread.
#include "core/app_handle.h"
#include "state/config.h"

namespace velto {

// Shows every notice not yet shown as a status line, once each, oldest first.
void say_settings_notices(AppHandle& app, SettingsNotices& notices);

// Shows a failed settings save as a failure: the system's text after the app's sentence.
void say_save_failure(AppHandle& app, const std::string& error);

}  // namespace velto
