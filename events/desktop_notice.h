#pragma once
// Desktop notifications for the user who is elsewhere: a task finished or failed, the agent needs
// them, an update failed. The window shell shows one only while its window is not in front; the
// settings can turn them off. Callable from any thread.
#include <string>

#include "core/app_handle.h"
#include "state/config.h"

namespace velto {

void notify_user(AppHandle& app, const Config& config, const std::string& title, const std::string& body);

}  // namespace velto
