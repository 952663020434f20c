#pragma once
// The server's few HTML pages. Every text that comes from a machine, a user or an operator is
// escaped before it is placed in the page. Thread-safe (pure).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "team_server/accounts/accounts.h"
#include "team_server/accounts/linking.h"
#include "team_server/desk/machines.h"

namespace velto::teamserver {

std::string html_escape(std::string_view text);

std::string home_page();
// A short page with a heading and one message, for errors and notices.
std::string message_page(const std::string& title, const std::string& message);

// The page behind the link the app opens: e-mail (and brand) and a Confirm button.
std::string link_page(const std::string& browser_code, const LinkView& view, const std::string& error = {},
                      const std::string& email = {});

// The account page: the signed-in account with its brand, or the form to name it.
std::string account_page(const std::optional<AccountInfo>& account, const std::string& csrf,
                         const std::string& notice = {});

std::string admin_login_page(bool admin_token_set, const std::string& error = {});

struct AdminView {
    std::vector<MachineInfo> machines;
    std::vector<TaskInfo> tasks;
    std::vector<EventInfo> events;
    std::optional<std::int64_t> activity_machine;
    std::string csrf;
    std::string notice;
    std::string error;
};
std::string admin_page(const AdminView& view);

}  // namespace velto::teamserver
