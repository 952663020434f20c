#pragma once
// Access tokens, accounts, the admin token and browser sessions. Functions run inside a Store
// transaction (they take its Db) and throw DbError on database failure.
// Secrets are kept only as hashes; a new secret is shown once, when it is made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "team_server/store/db.h"

namespace velto::teamserver {

struct TokenInfo {
    std::int64_t id = 0;
    std::string label;
    std::string email;  // empty until the token is linked to an account
    std::string brand;
    std::uint64_t created_at = 0;
    bool revoked = false;
};

struct AccountInfo {
    std::int64_t id = 0;
    std::string email;
    std::string brand;
};

struct NewToken {
    std::int64_t id = 0;
    std::string token;
};

NewToken add_token(Db& db, const std::string& label, std::uint64_t now);
std::vector<TokenInfo> list_tokens(Db& db);
// An error when no such token exists.
Status revoke_token(Db& db, std::int64_t id);

// The id of the live token with this text, if any.
std::optional<std::int64_t> find_token(Db& db, const std::string& token);

// The account a token is linked to, if any.
std::optional<AccountInfo> account_of_token(Db& db, std::int64_t token_id);
std::optional<AccountInfo> account_by_id(Db& db, std::int64_t account_id);
// The account for this (already checked) e-mail address, created when new.
AccountInfo account_for_email(Db& db, const std::string& email, std::uint64_t now);
std::vector<AccountInfo> list_accounts(Db& db);
void link_token(Db& db, std::int64_t token_id, std::int64_t account_id);
void set_brand(Db& db, std::int64_t account_id, const std::string& brand);

// A lower-cased address when the text looks like one, else an error for the person typing it.
Result<std::string> check_email(const std::string& text);
// The brand trimmed, when it is 1 to 60 bytes of printable text.
Result<std::string> check_brand(const std::string& text);

// The admin token: a new one replaces the old and ends every admin session; checking compares hashes
// in constant time.
std::string new_admin_token(Db& db);

// Admin sign-in tries from one address: at most `tries` failed ones in a window of `window_sec`
// (from the first failure); the window's end lets the address try again.
struct SignInLimit {
    std::uint64_t tries = 10;
    std::uint64_t window_sec = 900;
};
// Seconds until the address may try again, or nothing when it may now.
std::optional<std::uint64_t> sign_in_wait(Db& db, const std::string& address, std::uint64_t now,
                                          const SignInLimit& limit);
void note_failed_sign_in(Db& db, const std::string& address, std::uint64_t now, const SignInLimit& limit);
// A right token forgets the address's failures.
void clear_sign_in_tries(Db& db, const std::string& address);
bool admin_token_matches(Db& db, const std::string& token);
bool has_admin_token(Db& db);

// Stored settings of the server (the local port chosen once, ...).
std::optional<std::string> setting(Db& db, const char* key);
void put_setting(Db& db, const char* key, const std::string& value);

// Browser sessions: "account" sessions after a link is confirmed, "admin" sessions after login.
struct Session {
    std::string kind;
    std::optional<std::int64_t> account_id;
    std::string csrf;
};
struct NewSession {
    std::string cookie;
    std::string csrf;
};
NewSession open_session(Db& db, const std::string& kind, std::optional<std::int64_t> account_id, std::uint64_t now,
                        std::uint64_t lifetime_sec);
std::optional<Session> find_session(Db& db, const std::string& cookie, std::uint64_t now);
void close_session(Db& db, const std::string& cookie);

}  // namespace velto::teamserver
