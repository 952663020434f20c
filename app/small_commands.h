#pragma once
// The commands with no other home: settings, the undelivered prompt, the manual, the account page.
#include <cstddef>
#include <string>

#include "common/json.h"
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// The whole config as a compact object in the file's key order (its text, ready to answer), with
// the two secrets, `token` and `gateway_key`, as empty texts: the page never holds them.
std::string get_config(SharedState& state);
// Applies the window's update rule and saves the config file; answers null. An empty `token`
// leaves the saved one as it is. A failed save keeps the settings as they were, is said in the
// window and answers {"ok": false, "error": sentence}.
Json save_config(AppHandle& app, SharedState& state, const Json& update);
// True when the last undelivered prompt was handed to the clipboard.
bool copy_failed_prompt(AppHandle& app, SharedState& state);
// What the manual keeps of each file: documents, not data; a longer one is cut.
inline constexpr std::size_t kManualFileBytes = 1'000'000;
// The workspace's founder note and docs in one text.
Json view_manual(SharedState& state);
// Hands the account page to the default browser, waiting up to timing.browser_wait to see it
// fail: {"opened": whether it did, "url": the address, for the window to offer by hand}.
Json open_account(AppHandle& app);

// The account page's address: the build's site followed by "/account".
std::string account_page_url();

}  // namespace velto
