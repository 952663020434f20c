#pragma once
// The commands with no other home: settings, the undelivered prompt, the manual, the account page.
#include "app/dispatcher.h"

namespace velto {

void register_small_commands(Dispatcher& dispatcher);

// The account page's address: the build's site followed by "/account".
std::string account_page_url();

}  // namespace velto
