/*
 * Carries a link from its start to its confirmation through one row in `links`, which the app
 * reaches by the poll code and the browser by another. start_link writes the row and returns both
 * codes, link_status and view_link only read it, and confirm_link fills in its account, which is
 * what marks it used. State is never stored: it is worked out from the account and the expiry time
 * at each call.
 */
#include "team_server/accounts/linking.h"

#include "common/utf8.h"
#include "team_server/accounts/secrets.h"
#include "team_wire/link_answer.h"

namespace velto::teamserver {
namespace {

// Links are kept a day after they expire, so a late poll still gets a clear answer.
constexpr std::uint64_t kLinkKeepSec = 86'400;
// Checked before hashing, so an overlong input costs no work; the codes made by start_link have 32
// characters.
constexpr std::size_t kCodeMax = 128;

struct LinkRow {
    std::int64_t id = 0;
    std::int64_t token_id = 0;
    std::string machine;
    std::uint64_t expires_at = 0;
    std::optional<std::int64_t> account_id;
};

// Any `sql` passed here must take one hash and select the five columns in the order of LinkRow. An
// empty or overlong code gives the same answer as an unknown one.
std::optional<LinkRow> find_link(Db& db, const char* sql, const std::string& code) {
    if (code.empty() || code.size() > kCodeMax) return std::nullopt;
    auto q = db.query(sql);
    q.with(secret_hash(code));
    if (!q.next()) return std::nullopt;
    LinkRow row{q.integer(0), q.integer(1), q.text(2), static_cast<std::uint64_t>(q.integer(3)), std::nullopt};
    if (!q.is_null(4)) row.account_id = q.integer(4);
    return row;
}

constexpr const char* kByPollCode =
    "SELECT id, token_id, machine, expires_at, account_id FROM links WHERE poll_hash = ?";
constexpr const char* kByBrowserCode =
    "SELECT id, token_id, machine, expires_at, account_id FROM links WHERE browser_hash = ?";

// Used is tested before Expired, so an app that polls late still learns that its link was
// confirmed in time.
LinkState state_of(const LinkRow& row, std::uint64_t now) {
    if (row.account_id) return LinkState::Used;
    if (now >= row.expires_at) return LinkState::Expired;
    return LinkState::Open;
}

}  // namespace

Reply start_link(Db& db, std::int64_t token_id, const std::string& machine, std::uint64_t now, std::uint64_t ttl_sec,
                 const std::string& public_url) {
    // The times are unsigned, so a clock below one day would wrap round to a huge limit and delete
    // every link; the limit is 0 then. At 200000 the links that expired before 113600 go.
    db.query("DELETE FROM links WHERE expires_at < ?").with(now > kLinkKeepSec ? now - kLinkKeepSec : 0).run();
    const std::string code = random_hex(16);
    const std::string browser_code = random_hex(16);
    db.query(
          "INSERT INTO links(poll_hash, browser_hash, token_id, machine, created_at, expires_at) "
          "VALUES(?, ?, ?, ?, ?, ?)")
        .with(secret_hash(code), secret_hash(browser_code), token_id, machine, now, now + ttl_sec)
        .run();
    return Reply{200, to_json(team_wire::LinkStart{code, public_url + "/link?c=" + browser_code, ttl_sec})};
}

Reply link_status(Db& db, std::int64_t token_id, const std::string& code, std::uint64_t now) {
    const auto row = find_link(db, kByPollCode, code);
    // Another token's code is as unknown as a made-up one.
    using team_wire::LinkStatus;
    if (!row || row->token_id != token_id)
        return Reply{404, to_json(LinkStatus{.linked = false, .error = "unknown link code"})};
    switch (state_of(*row, now)) {
        case LinkState::Used: {
            // The account is set whenever the state is Used, so it can be dereferenced; an account
            // row that is gone gives empty texts.
            const auto account = account_by_id(db, *row->account_id);
            return Reply{200, to_json(LinkStatus{.linked = true,
                                                 .email = account ? account->email : "",
                                                 .brand = account ? account->brand : ""})};
        }
        case LinkState::Expired:
            return Reply{410, to_json(LinkStatus{.linked = false, .error = "this link code has expired"})};
        // Only Open gets here, which means `now` is below `expires_at` and the subtraction cannot
        // wrap.
        default: return Reply{200, to_json(LinkStatus{.linked = false, .expires_in = row->expires_at - now})};
    }
}

int link_page_status(LinkState state) {
    switch (state) {
        case LinkState::Open: return 200;
        case LinkState::Unknown: return 404;
        case LinkState::Expired: return 410;
        case LinkState::Used: return 409;
    }
    return 404;
}

LinkView view_link(Db& db, const std::string& browser_code, std::uint64_t now) {
    const auto row = find_link(db, kByBrowserCode, browser_code);
    if (!row) return LinkView{};
    return LinkView{state_of(*row, now), row->machine};
}

// All input is checked before the first write, so a mistyped address or brand leaves the link open
// for another try with the same code.
LinkConfirmation confirm_link(Db& db, const std::string& browser_code, const std::string& email,
                              const std::string& brand, std::uint64_t now) {
    LinkConfirmation out;
    const auto row = find_link(db, kByBrowserCode, browser_code);
    if (!row) {
        out.error = "this link is not valid — click Connect in VELTO to get a new one";
        return out;
    }
    out.machine = row->machine;
    out.state = state_of(*row, now);
    if (out.state == LinkState::Used) {
        out.error = "this link was already used — click Connect in VELTO to get a new one";
        return out;
    }
    if (out.state == LinkState::Expired) {
        out.error = "this link has expired — click Connect in VELTO to get a new one";
        return out;
    }
    auto checked_email = check_email(email);
    if (!checked_email) {
        out.error = checked_email.error();
        return out;
    }
    std::string named_brand;
    // A blank brand counts as not given, while one that is given but malformed stops the
    // confirmation.
    if (has_non_space(brand)) {
        auto checked_brand = check_brand(brand);
        if (!checked_brand) {
            out.error = checked_brand.error();
            return out;
        }
        named_brand = *checked_brand;
    }
    AccountInfo account = account_for_email(db, *checked_email, now);
    // A brand the account already has wins over the one typed here.
    if (account.brand.empty() && !named_brand.empty()) {
        set_brand(db, account.id, named_brand);
        account.brand = named_brand;
    }
    // Marking it used in the same step as the check keeps a replayed form from linking twice.
    db.query("UPDATE links SET confirmed_at = ?, account_id = ? WHERE id = ? AND account_id IS NULL")
        .with(now, account.id, row->id)
        .run();
    // Zero rows means another confirmation came between the read above and this UPDATE; the token
    // is linked only after this check.
    if (db.changes() != 1) {
        out.state = LinkState::Used;
        out.error = "this link was already used — click Connect in VELTO to get a new one";
        return out;
    }
    link_token(db, row->token_id, account.id);
    out.account = account;
    return out;
}

}  // namespace velto::teamserver
