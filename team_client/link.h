#pragma once
// Linking the user's account through the browser: the "begin_link" command and the link
// attempt it starts on the app's executor; apply_server_brand for the brand the server reports.
// A link attempt takes the config lock only to write its result.
#include <filesystem>
#include <memory>
#include <string>

#include "common/cancel_token.h"
#include "common/json.h"
#include "common/locked.h"
#include "common/timing.h"
#include "core/app_handle.h"
#include "core/shared_state.h"
#include "state/config.h"

namespace velto {

// Records a non-empty brand as the config's domain. Does not save the config. (An empty workspace
// needs nothing here: it means the default folder, made ready where the agent first works.)
void apply_server_brand(Config& config, const std::string& brand);

// One link attempt from start to end, on the calling thread: it ends with a "velto-link-state"
// event and, when linked, writes the account into the shared config and the config file. A save
// that fails leaves the shared config as it was and ends the attempt with an error that says why.
// A cancelled `stop` (the app ends) ends it at once, without a word.
void run_link_attempt(AppHandle& app, Config config, SharedState& state, const CancelToken& stop);

// "begin_link": starts a link attempt on the app's executor and returns at once.
void begin_link(AppHandle& app, SharedState& state);

}  // namespace velto
