/*
 * Runs the SQL behind access tokens, accounts, settings, browser sessions and admin sign-in
 * limits, on a Db handed in by the caller. Tokens and session cookies are made at random, stored
 * as SHA-256 hashes and found again by hashing what the caller presents. Revoking or linking a
 * token and naming a brand first change the row and then notify the machines concerned. The
 * sign-in functions share one row per address: the wait is read from it, a failure adds to it and
 * a success removes it.
 */
#include "team_server/accounts/accounts.h"

#include <algorithm>

#include "common/utf8.h"
#include "team_server/accounts/secrets.h"
#include "team_server/store/changes.h"

namespace velto::teamserver {
namespace {

// Compares as unsigned: where char is signed, the bytes of a multi-byte UTF-8 letter are negative
// and would pass for control characters.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// Expects id, email and brand in three neighbouring columns starting at `first`, so each SELECT
// that feeds it must keep that order.
AccountInfo read_account(const Query& q, int first) {
    return AccountInfo{q.integer(first), q.text(first + 1), q.text(first + 2)};
}

}  // namespace

NewToken add_token(Db& db, const std::string& label, std::uint64_t now) {
    // The plain token exists only in the returned value; the row gets its hash, so the text cannot
    // be read back later.
    NewToken made{0, new_access_token()};
    made.id = db.query("INSERT INTO tokens(hash, label, created_at) VALUES(?, ?, ?) RETURNING id")
                  .with(secret_hash(made.token), label, now)
                  .single_integer();
    return made;
}

std::vector<TokenInfo> list_tokens(Db& db) {
    std::vector<TokenInfo> out;
    // The LEFT JOIN keeps tokens without an account in the list, and COALESCE turns their missing
    // email and brand into empty strings.
    auto q = db.query(
        "SELECT t.id, t.label, COALESCE(a.email, ''), COALESCE(a.brand, ''), t.created_at, t.revoked "
        "FROM tokens t LEFT JOIN accounts a ON a.id = t.account_id ORDER BY t.id");
    while (q.next())
        out.push_back(TokenInfo{q.integer(0), q.text(1), q.text(2), q.text(3), static_cast<std::uint64_t>(q.integer(4)),
                                q.integer(5) != 0});
    return out;
}

namespace {

// A machine waiting behind a gate hears at once that it opened.
void note_machines_changed(Db& db, const char* sql, std::int64_t id) {
    // The ids are collected first and the query goes out of scope before the notes are made, so no
    // half-read result is open on the same Db meanwhile.
    std::vector<std::int64_t> machines;
    {
        auto q = db.query(sql);
        q.with(id);
        while (q.next()) machines.push_back(q.integer(0));
    }
    for (const std::int64_t machine : machines) note_machine_changed(db, machine);
}

}  // namespace

Status revoke_token(Db& db, std::int64_t id) {
    db.query("UPDATE tokens SET revoked = 1 WHERE id = ?").with(id).run();
    // Has to follow the UPDATE directly, since a later statement would change the count. A token
    // that was already revoked still matches, so revoking twice succeeds.
    if (db.changes() == 0) return fail("there is no token with id " + std::to_string(id));
    // Every server process forgets the tokens it keeps in memory once this step commits.
    if (db.dialect() == Dialect::Postgres) db.exec("NOTIFY velto_tokens");
    // Its held requests end now, not at the end of their wait.
    note_machines_changed(db, "SELECT id FROM machines WHERE token_id = ?", id);
    return ok_status();
}

std::optional<std::int64_t> find_token(Db& db, const std::string& token) {
    // Looked up by hash: timing reveals at most where two hashes differ, which says nothing of the token.
    const std::string hash = secret_hash(token);
    auto q = db.query("SELECT id, hash FROM tokens WHERE hash = ? AND revoked = 0");
    q.with(hash);
    if (!q.next() || !same_secret(q.text(1), hash)) return std::nullopt;
    return q.integer(0);
}

std::optional<AccountInfo> account_of_token(Db& db, std::int64_t token_id) {
    auto q = db.query(
        "SELECT a.id, a.email, a.brand FROM tokens t JOIN accounts a ON a.id = t.account_id "
        "WHERE t.id = ?");
    q.with(token_id);
    if (!q.next()) return std::nullopt;
    return read_account(q, 0);
}

std::optional<AccountInfo> account_by_id(Db& db, std::int64_t account_id) {
    auto q = db.query("SELECT id, email, brand FROM accounts WHERE id = ?");
    q.with(account_id);
    if (!q.next()) return std::nullopt;
    return read_account(q, 0);
}

// A conflicting INSERT does nothing and leaves the existing account's brand and creation time
// alone; the SELECT then finds the row whether it is new or old.
AccountInfo account_for_email(Db& db, const std::string& email, std::uint64_t now) {
    db.query("INSERT INTO accounts(email, created_at) VALUES(?, ?) ON CONFLICT(email) DO NOTHING")
        .with(email, now)
        .run();
    auto q = db.query("SELECT id, email, brand FROM accounts WHERE email = ?");
    q.with(email);
    if (!q.next()) throw DbError("database: the account just stored is missing");
    return read_account(q, 0);
}

std::vector<AccountInfo> list_accounts(Db& db) {
    std::vector<AccountInfo> out;
    auto q = db.query("SELECT id, email, brand FROM accounts ORDER BY id");
    while (q.next()) out.push_back(read_account(q, 0));
    return out;
}

// Replaces an earlier link of the token, if there was one.
void link_token(Db& db, std::int64_t token_id, std::int64_t account_id) {
    db.query("UPDATE tokens SET account_id = ? WHERE id = ?").with(account_id, token_id).run();
    note_machines_changed(db, "SELECT id FROM machines WHERE token_id = ?", token_id);
}

void set_brand(Db& db, std::int64_t account_id, const std::string& brand) {
    db.query("UPDATE accounts SET brand = ? WHERE id = ?").with(brand, account_id).run();
    // Machines of revoked tokens are left out, as a brand opens nothing for them.
    note_machines_changed(
        db, "SELECT m.id FROM machines m JOIN tokens t ON t.id = m.token_id WHERE t.account_id = ? AND t.revoked = 0",
        account_id);
}

Result<std::string> check_email(const std::string& text) {
    std::string email = trim(text);
    std::transform(email.begin(), email.end(), email.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    const auto at = email.find('@');
    // One "@" with something on both sides is enough: "a@b" passes with `at` 1 and size 3, while
    // "ab@" fails because `at` + 1 equals the size, and "a@@b" fails on the second "@". No dot is
    // asked for.
    const bool shaped = email.size() >= 3 && email.size() <= 254 && at != std::string::npos && at > 0 &&
                        at + 1 < email.size() && email.find('@', at + 1) == std::string::npos &&
                        email.find_first_of(" \t") == std::string::npos && !has_control(email) && is_valid_utf8(email);
    if (!shaped) return fail("please enter an e-mail address such as name@example.com");
    return email;
}

Result<std::string> check_brand(const std::string& text) {
    std::string brand = trim(text);
    if (brand.empty()) return fail("please name your brand");
    if (brand.size() > 60) return fail("a brand name is at most 60 characters long");
    if (!is_valid_utf8(brand) || has_control(brand)) return fail("a brand name may only hold printable characters");
    return brand;
}

std::string new_admin_token(Db& db) {
    const std::string token = "velto-admin-" + random_hex(16);
    // There is a single row for the hash, so the old token stops matching as soon as this is
    // committed.
    put_setting(db, "admin_token_hash", secret_hash(token));
    // Whoever signed in with the old token is signed out: a new token is often made because the old leaked.
    db.query("DELETE FROM sessions WHERE kind = 'admin'").run();
    return token;
}

std::optional<std::uint64_t> sign_in_wait(Db& db, const std::string& address, std::uint64_t now,
                                          const SignInLimit& limit) {
    auto q = db.query("SELECT window_start, tries FROM sign_in_tries WHERE address = ?");
    q.with(address);
    if (!q.next()) return std::nullopt;
    // With the default limit, a window begun at 1000 ends at 1900. After 10 failures a try at 1300
    // has to wait 600 seconds; at 1900, or with only 9 failures, there is no wait.
    const auto ends = static_cast<std::uint64_t>(q.integer(0)) + limit.window_sec;
    if (now >= ends || static_cast<std::uint64_t>(q.integer(1)) < limit.tries) return std::nullopt;
    return ends - now;
}

void note_failed_sign_in(Db& db, const std::string& address, std::uint64_t now, const SignInLimit& limit) {
    // Ended windows are removed for every address before the insert. Otherwise the conflict branch
    // would add to an old count and keep its old start, and the new failure would not open a
    // window of its own.
    db.query("DELETE FROM sign_in_tries WHERE window_start + ? <= ?").with(limit.window_sec, now).run();
    db.query(
          "INSERT INTO sign_in_tries(address, window_start, tries) VALUES(?1, ?2, 1) "
          "ON CONFLICT(address) DO UPDATE SET tries = sign_in_tries.tries + 1")
        .bind(1, address)
        .bind(2, now)
        .run();
}

void clear_sign_in_tries(Db& db, const std::string& address) {
    db.query("DELETE FROM sign_in_tries WHERE address = ?").with(address).run();
}

// False while no admin token has been stored.
bool admin_token_matches(Db& db, const std::string& token) {
    const auto stored = setting(db, "admin_token_hash");
    const std::string hash = secret_hash(token);
    return stored && same_secret(*stored, hash);
}

bool has_admin_token(Db& db) { return setting(db, "admin_token_hash").has_value(); }

std::optional<std::string> setting(Db& db, const char* key) {
    auto q = db.query("SELECT value FROM settings WHERE key = ?");
    q.with(key);
    if (!q.next()) return std::nullopt;
    return q.text(0);
}

void put_setting(Db& db, const char* key, const std::string& value) {
    db.query(
          "INSERT INTO settings(key, value) VALUES(?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .with(key, value)
        .run();
}

NewSession open_session(Db& db, const std::string& kind, std::optional<std::int64_t> account_id, std::uint64_t now,
                        std::uint64_t lifetime_sec) {
    // Expired sessions are cleared out here, whenever a new one is opened.
    db.query("DELETE FROM sessions WHERE expires_at <= ?").with(now).run();
    // The cookie is 64 hex digits and is stored as a hash; the csrf value is stored as it is,
    // because find_session has to hand it back.
    NewSession made{random_hex(32), random_hex(16)};
    db.query("INSERT INTO sessions(hash, kind, account_id, csrf, expires_at) VALUES(?, ?, ?, ?, ?)")
        .with(secret_hash(made.cookie), kind, account_id, made.csrf, now + lifetime_sec)
        .run();
    return made;
}

std::optional<Session> find_session(Db& db, const std::string& cookie, std::uint64_t now) {
    if (cookie.empty()) return std::nullopt;
    // A session is over in the very second of `expires_at`, which agrees with the `<=` of the
    // clean-up in open_session.
    auto q = db.query("SELECT kind, account_id, csrf FROM sessions WHERE hash = ? AND expires_at > ?");
    q.with(secret_hash(cookie), now);
    if (!q.next()) return std::nullopt;
    Session s{q.text(0), std::nullopt, q.text(2)};
    // A session without an account keeps an empty optional instead of an account id of 0.
    if (!q.is_null(1)) s.account_id = q.integer(1);
    return s;
}

// An unknown cookie deletes nothing and is no error.
void close_session(Db& db, const std::string& cookie) {
    db.query("DELETE FROM sessions WHERE hash = ?").with(secret_hash(cookie)).run();
}

}  // namespace velto::teamserver
