#pragma once
// The folder the agent works in while the settings name none: HOME/VELTO-Workspace, private to
// its owner and a repository of its own, so the first task already has a snapshot. Never a
// shared folder: a link in its place or a folder of another user is refused. Thread-safe.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/timing.h"

namespace velto {

std::filesystem::path default_workspace();

// Makes the default folder ready: created owner-only (an existing one of ours loses the access it
// gave others), then made a repository unless `known_repository` says an earlier call did so.
// The error is a sentence for the window.
Result<std::string> ready_default_workspace(const Timing& timing, bool known_repository = false);

// The folder a task or a chat works in: the settings' folder, or the default one made ready when
// the setting is empty or names it.
Result<std::string> workspace_in_use(const std::string& configured, const Timing& timing);

}  // namespace velto
