#pragma once
// The permission policy the agent runs under, written into its settings file
// (HOME/.zeph/settings.json) at every backend start. Other members of the file are kept; a file
// that is not a JSON object is never touched.
#include <filesystem>

#include <mutex>
#include "common/json.h"

#include "core/app_handle.h"

namespace velto {

Json permission_policy();
// Runs on the work-loop thread; reports through emit. `turn` as for change_agent_settings.
void write_permission_policy(AppHandle& app, std::mutex& turn);

}  // namespace velto
