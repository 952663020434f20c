#pragma once
// Linking a token to an account through the browser. The app starts a link and polls it with one
// code; the page it opens carries another, so the address in the browser cannot be used to poll.
// Both are random, stored as hashes, one-time, and expire `ttl_sec` after the start.
// Functions run inside a Store transaction and throw DbError on database failure.
#include <cstdint>
#include <optional>
#include <string>

#include "team_server/accounts/accounts.h"
#include "team_server/http/reply.h"
#include "team_server/store/db.h"

namespace velto::teamserver {

// POST "/link/start": {"code", "url", "expires_in"}.
Reply start_link(Db& db, std::int64_t token_id, const std::string& machine, std::uint64_t now, std::uint64_t ttl_sec,
                 const std::string& public_url);

// GET "/link/status?code=": "linked" true with "email" and "brand" once confirmed.
Reply link_status(Db& db, std::int64_t token_id, const std::string& code, std::uint64_t now);

enum class LinkState { Unknown, Expired, Used, Open };

struct LinkView {
    LinkState state = LinkState::Unknown;
    std::string machine;
};

// The HTTP status of the link page for a link in this state: 200 open, 404 unknown, 410 expired,
// 409 used.
int link_page_status(LinkState state);

// What the browser page shows for its code.
LinkView view_link(Db& db, const std::string& browser_code, std::uint64_t now);

struct LinkConfirmation {
    LinkState state = LinkState::Unknown;  // Open when it worked
    std::string error;                     // for the person at the page, when it did not
    std::optional<AccountInfo> account;
    std::string machine;
};

// Confirms an open link for this e-mail address: the account is created when new, the token is
// linked to it, and a brand given here is kept when the account has none yet.
LinkConfirmation confirm_link(Db& db, const std::string& browser_code, const std::string& email,
                              const std::string& brand, std::uint64_t now);

}  // namespace velto::teamserver
