#pragma once
// The commands with no other home: settings, the undelivered prompt, the manual, the account page.
#include <cstddef>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "core/app_handle.h"
#include "core/page_replies.h"
#include "core/shared_state.h"

namespace velto {

// The whole config with the two secrets, `token` and `gateway_key`, as empty texts: the page never
// holds them.
contract::reply::GetConfig get_config(SharedState& state);
// Applies the window's update rule and saves the config file. An empty `token` leaves the saved
// one as it is. A failed save keeps the settings as they were, is said in the window and refused
// with its sentence.
contract::reply::SaveConfig save_config(AppHandle& app, SharedState& state, const Json& update);
// Hands the last undelivered prompt to the clipboard; refused when there is none or it failed.
Status copy_failed_prompt(AppHandle& app, SharedState& state);
// What the manual keeps of each file: documents, not data; a longer one is cut.
inline constexpr std::size_t kManualFileBytes = 1'000'000;
// The workspace's founder note and docs in one text.
contract::reply::ViewManual view_manual(SharedState& state);
// Hands the account page to the default browser, waiting up to timing.browser_wait to see it
// fail: whether it did, and the address, for the window to offer by hand.
contract::reply::OpenAccount open_account(AppHandle& app);

// The account page's address: the build's site followed by "/account".
std::string account_page_url();

}  // namespace velto
