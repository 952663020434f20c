#pragma once
// The settings view's commands: what the settings are, saving them, choosing and setting the
// workspace folder, and copying a text. Plain functions; each takes the config lock only to copy
// or to swap in a saved record.
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/timing.h"
#include "core/app_handle.h"
#include "core/page_replies.h"
#include "core/shared_state.h"

namespace velto {

// The settings the window shows. The gateway key itself never leaves: only whether there is one
// and a hint of its last four characters.
contract::reply::GetSettings get_settings(SharedState& state);

// Takes the text members endpoint_url, gateway_key (empty clears it), gateway_url and model (empty:
// the default), the object "agent" (read_agent_setting) and the boolean notifications of `settings`;
// every value is checked before anything is written, and the first that is not fit is refused.
contract::reply::SaveSettings save_settings(SharedState& state, const Json& settings);

// The desktop's folder chooser: the folder, or none when the user cancelled.
contract::reply::ChooseFolder choose_folder(AppHandle& app);

// Makes `path` the workspace. A folder with no repository is made one only when `init` is true;
// otherwise the answer asks for that with "needs_repository" and nothing changes. Each git command
// may take timing.git_limit.
contract::reply::SetWorkspace set_workspace(SharedState& state, const std::string& path, const Json& init,
                                            const Timing& timing);

// Hands the text to the clipboard; refused when it did not take it.
Status copy_text(AppHandle& app, const std::string& text);

// "…" and the last four characters of a key of at least eight; empty otherwise.
std::string key_hint(const std::string& key);

}  // namespace velto
