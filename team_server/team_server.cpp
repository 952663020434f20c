/*
 * Serves the app's JSON requests, the browser pages, the release downloads and the operators' page
 * over one HTTP server and one store. A request goes through a route to a handler, which checks
 * its token or session, reads the body under a limit, does its database work in a single store
 * call and answers. Helpers that return an empty optional have already written the answer, so
 * their callers just return. A plan poll with nothing to report is held, and the store's change
 * watch wakes it. Call create, then bind, then serve: bind settles the port, the public address
 * and the cookie rule.
 */
#include "team_server/team_server.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <thread>

#include "common/clock.h"
#include "common/utf8.h"
#include "team_server/accounts/accounts.h"
#include "team_server/accounts/linking.h"
#include "team_server/accounts/secrets.h"
#include "team_server/cli/time_text.h"
#include "team_server/desk/machines.h"
#include "team_server/desk/plan_desk.h"
#include "team_server/http/fields.h"
#include "team_server/http/gated_server.h"
#include "team_server/pages/pages.h"
#include "team_server/releases/releases.h"
#include "team_server/store/store.h"
#include "team_server/wire.h"
#include "team_wire/paths.h"
#include "team_wire/plan_answer.h"

namespace velto::teamserver {
namespace {

// Account and admin sessions travel in cookies of different names, so one browser can be signed in
// as both at once.
constexpr const char* kAccountCookie = "velto_account";
constexpr const char* kAdminCookie = "velto_admin";
constexpr std::size_t kFormBodyMax = 256u << 10;
// Counts the whole Authorization value, scheme included: after the seven characters of "Bearer "
// at most 505 remain for the token.
constexpr std::size_t kBearerMax = 512;
// Bodies of refused requests are read and dropped up to these sizes, so the client sees the answer.
constexpr std::size_t kDrainMax = 64u << 20;
// Smaller than the other cap because it applies to callers without a valid token: at most 1 MiB is
// read for them before the connection is given up.
constexpr std::size_t kRefusedDrainMax = 1u << 20;
// Parsing multiplies a body's size in memory, so only a few large ones are read at a time.
constexpr std::size_t kLargeBody = 1u << 20;
// With two places, a third large body waits in enter() until one of the earlier requests ends.
constexpr std::ptrdiff_t kLargeBodiesAtOnce = 2;

// Holds one of the few places for a large body from when it turns out large until the request ends.
class LargeBodyGate {
public:
    // Takes no place yet. Small requests build a gate too and pass through without ever touching
    // the semaphore.
    explicit LargeBodyGate(std::counting_semaphore<>& places) : places_(places) {}
    LargeBodyGate(const LargeBodyGate&) = delete;
    LargeBodyGate& operator=(const LargeBodyGate&) = delete;
    // Releases only a place that was really taken; an unmatched release would raise the count and
    // let more large bodies in than intended.
    ~LargeBodyGate() {
        if (held_) places_.release();
    }
    // May be called repeatedly, as read_body does for every chunk past the threshold. Without the
    // check one request would take several places, and two requests each holding one and wanting
    // another would wait for each other forever.
    void enter() {
        if (held_) return;
        places_.acquire();
        held_ = true;
    }

private:
    std::counting_semaphore<>& places_;
    bool held_ = false;
};

// no-store keeps browsers and proxies from answering a later request with an old plan, link state
// or refusal.
void send_json(Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(dump_compact(reply.body), "application/json");
}

// The policy blocks scripts, images and outside styles, and lets forms post only to this server. A
// page that starts to need any of these must have the header widened here, or the browser silently
// drops that part.
void send_html(Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    // The link page's address carries its code; no other site may see it.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(html, "text/html; charset=utf-8");
}

// A 303 makes the browser fetch the new address with GET, so reloading the page that follows a
// form does not send the form again.
void see_other(Response& res, const std::string& where) {
    res.status = 303;
    res.set_header("Location", where);
    res.set_header("Cache-Control", "no-store");
}

// Request paths and addresses come from outside; the operator's terminal gets them defused.
std::string printable(std::string_view text) {
    // Cut first, so a very long path costs little and cannot flood the log. A line break inside
    // the text becomes a question mark, which keeps one request on one log line.
    std::string out = cut_bytes(text, 200);
    for (char& c : out) {
        // Compared as unsigned: where char is signed, the bytes of UTF-8 text would be negative,
        // fall below 0x20 and be replaced as well.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = '?';
    }
    return out;
}

// Gives an empty text for a missing, too long or differently schemed header; authenticate treats
// them all as no token.
std::string bearer_token(const Request& req) {
    const std::string header = req.get_header_value("Authorization");
    // Eight is the scheme with its space plus one character of token, which also makes the substr
    // calls below valid.
    if (header.size() < 8 || header.size() > kBearerMax) return {};
    std::string scheme = header.substr(0, 7);
    // The scheme's case does not matter in HTTP, so "BEARER x" is accepted too. The token itself
    // keeps its case.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "bearer ") return {};
    return trim(std::string_view(header).substr(7));
}

// Walks every Cookie header and each pair in it, and returns the first pair whose name matches
// exactly. An absent cookie and an empty one both give an empty text.
std::string cookie_value(const Request& req, const std::string& name) {
    const std::size_t count = req.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        std::size_t start = 0;
        while (start < header.size()) {
            std::size_t end = header.find(';', start);
            if (end == std::string::npos) end = header.size();
            const std::string pair = trim(std::string_view(header).substr(start, end - start));
            const std::size_t eq = pair.find('=');
            // The name must match in full: "velto_admin2=x" is not taken for velto_admin. The
            // value starts after the first equals sign, so any later ones stay part of it.
            if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size())
                return pair.substr(eq + 1);
            start = end + 1;
        }
    }
    return {};
}

std::string form_value(const Params& form, const std::string& key) { return first_value(form, key); }

// Turns the listening host into one a browser can open. A wildcard address means "every interface"
// and cannot be dialled, so the loopback address stands in. A bare IPv6 address gets brackets,
// since its colons would otherwise run into the one before the port.
std::string url_host(const std::string& host) {
    if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
    if (host == "::") return "[::1]";
    if (host.find(':') != std::string::npos) return "[" + host + "]";
    return host;
}

}  // namespace

std::size_t database_connections(const ServerOptions& options) {
    if (options.database_connections > 0) return options.database_connections;
    // hardware_concurrency may return 0 when the count is unknown; the floor then gives 2. Eight
    // hardware threads give 8.
    return std::max(2u, std::thread::hardware_concurrency());
}

// The state behind a TeamServer. Routes, hooks and held polls capture its address, so it stays in
// one heap object that is never moved once create has set them up.
struct TeamServer::Impl {
    // The HTTP server as the store's change watch reaches it: gone before the server goes.
    struct Wakes {
        // Held for the whole of each wake, so the server cannot be destroyed while the store's
        // thread is calling into it.
        std::mutex mu;
        // Null before create sets it and again once Impl is being destroyed; the watch handlers
        // then do nothing.
        GatedServer* http = nullptr;
    };

    // Runs before any member is destroyed. It waits for a wake in progress and then cuts the link,
    // since the store's watch thread goes on until the store closes, which is after the HTTP
    // server is gone.
    ~Impl() {
        std::lock_guard lock(wakes->mu);
        wakes->http = nullptr;
    }

    ServerOptions options;
    // Declared before http and therefore destroyed after it, so the HTTP server, whose handlers
    // use the store, goes first.
    std::unique_ptr<Store> store;
    std::unique_ptr<GatedServer> http;
    // Shared with the watch handlers, which hold copies of their own: the mutex and pointer they
    // check stay valid whatever happens to Impl.
    std::shared_ptr<Wakes> wakes = std::make_shared<Wakes>();
    bool tls = false;
    // Zero until bind succeeds.
    int port = 0;
    // Without a trailing slash once bind has run, so that paths can be appended to it. Start-link
    // answers are built from it.
    std::string public_url;
    std::mutex log_mu;
    // One for the whole server: every request's LargeBodyGate draws on these same places.
    std::counting_semaphore<> large_bodies{kLargeBodiesAtOnce};
    // Decided by bind and read by set_cookie for each cookie it sends.
    bool secure_cookies = false;

    // Epoch seconds for everything kept in the database. A clock given in the options replaces the
    // system's. Waiting for held requests is measured on the steady clock instead, which changes
    // to the system time do not disturb.
    std::uint64_t now() const { return options.clock ? options.clock() : now_epoch(); }
    PlanTerms plan_terms() const { return PlanTerms{options.plan_hold_sec, options.plan_wait_sec, options.lease_sec}; }
    SignInLimit sign_in_limit() const { return SignInLimit{options.sign_in_tries, options.sign_in_window_sec}; }

    // Called from handler threads at the same time; the mutex lets them write one line after
    // another.
    void log(const std::string& line) {
        std::lock_guard lock(log_mu);
        std::fprintf(stderr, "velto-server: %s\n", line.c_str());
    }

    // Runs one transaction; a database failure is logged and answered with 500.
    template <class Fn>
    auto run(Response& res, Fn&& fn) -> std::optional<std::invoke_result_t<Fn&, Db&>> {
        auto result = store->transact(fn);
        if (result) return std::move(*result);
        log("storage failed: " + result.error());
        send_json(res, refusal(500, "the server could not store this — try again"));
        return std::nullopt;
    }

    // Like `run`, for lookups that change nothing.
    template <class Fn>
    auto look(Response& res, Fn&& fn) -> std::optional<std::invoke_result_t<Fn&, Db&>> {
        auto result = store->read(fn);
        if (result) return std::move(*result);
        log("reading failed: " + result.error());
        send_json(res, refusal(500, "the server could not read its records — try again"));
        return std::nullopt;
    }

    // The caller's token id, or an answered 401.
    std::optional<std::int64_t> authenticate(const Request& req, Response& res) {
        const std::string token = bearer_token(req);
        if (!token.empty()) {
            auto found = store->find_token_id(token);
            if (!found) {
                log("reading failed: " + found.error());
                send_json(res, refusal(500, "the server could not read its records — try again"));
                return std::nullopt;
            }
            if (*found) return **found;
        }
        res.set_header("WWW-Authenticate", "Bearer");
        send_json(res, refusal(401, "missing or unknown token"));
        return std::nullopt;
    }

    // Reads and drops a body the server will not use, so the client gets to read the answer; a body
    // larger than `cap` is not read at all and the connection is closed instead.
    static void discard_body(const Request& req, Response& res, const BodyReader& reader, std::size_t cap) {
        const auto declared = parse_count(req.get_header_value("Content-Length"));
        // A length that is present but unreadable is treated like one that is too large, since
        // nothing can be said about how much would follow.
        if (req.has_header("Content-Length") && (!declared || *declared > static_cast<std::int64_t>(cap))) {
            res.set_header("Connection", "close");
            return;
        }
        // A body sent in chunks declares no length, so the cap is also enforced on the bytes that
        // actually arrive.
        std::size_t seen = 0;
        const bool whole = reader([&](const char*, std::size_t size) {
            seen += size;
            return seen <= cap;
        });
        if (!whole) res.set_header("Connection", "close");
    }

    // The whole body when it stays within `limit`, or an answered 413.
    std::optional<std::string> read_body(const Request& req, Response& res, const BodyReader& reader, std::size_t limit,
                                         LargeBodyGate& gate) {
        const std::string too_large = "the body is larger than " + std::to_string(limit) + " bytes";
        const auto declared = parse_count(req.get_header_value("Content-Length"));
        // Refused before the gate is touched: a body that is only drained is never kept in memory
        // and needs no place.
        if (req.has_header("Content-Length") && (!declared || *declared > static_cast<std::int64_t>(limit))) {
            send_json(res, refusal(413, too_large));
            discard_body(req, res, reader, kDrainMax);
            return std::nullopt;
        }
        // With a known length the place is taken before the first byte is stored. Bodies of
        // unknown length take it inside the reader below, once they pass 1 MiB.
        if (declared && *declared > static_cast<std::int64_t>(kLargeBody)) gate.enter();
        std::string body;
        std::size_t seen = 0;
        // Past the limit the rest is read and dropped (up to a cap) so the client can read the 413.
        const bool whole = reader([&](const char* data, std::size_t size) {
            seen += size;
            if (seen > kLargeBody) gate.enter();
            // A chunk that crosses the limit is dropped whole. With a limit of 262144 bytes and
            // 262000 already read, a chunk of 1000 adds nothing to the body, and the count of
            // 263000 leads to the 413.
            if (seen <= limit) body.append(data, size);
            return seen <= kDrainMax;
        });
        // Tested before the early end, because giving up on a huge body also makes the reader
        // report failure, and that client should get the 413, not the 400.
        if (seen > limit) {
            if (!whole) res.set_header("Connection", "close");
            send_json(res, refusal(413, too_large));
            return std::nullopt;
        }
        if (!whole) {
            res.set_header("Connection", "close");
            send_json(res, refusal(400, "the body ended early"));
            return std::nullopt;
        }
        return body;
    }

    // Gives whatever JSON value the body holds; its fields are checked by the parse step that
    // app_post runs next.
    std::optional<Json> read_json(const Request& req, Response& res, const BodyReader& reader, std::size_t limit,
                                  LargeBodyGate& gate) {
        auto body = read_body(req, res, reader, limit, gate);
        if (!body) return std::nullopt;
        auto parsed = parse_body(*body);
        if (!parsed) {
            send_json(res, refusal(400, parsed.error()));
            return std::nullopt;
        }
        return std::move(*parsed);
    }

    std::optional<Params> read_form(const Request& req, Response& res, const BodyReader& reader) {
        // Forms are limited to 256 KiB, below the large-body mark, so this gate matters only for
        // an oversized body without a declared length that is being drained.
        LargeBodyGate gate(large_bodies);
        auto body = read_body(req, res, reader, kFormBodyMax, gate);
        if (!body) return std::nullopt;
        return parse_query(*body);
    }

    // The app's requests with a JSON body, each the same way: authenticate (a refused body is only
    // drained), read the body within `limit`, parse it into its record, run one transaction, answer.
    template <class Parse, class Work>
    void app_post(const Request& req, Response& res, const BodyReader& reader, std::size_t limit, Parse parse,
                  Work work) {
        // Checked before the body is read, so a caller without a valid token can neither occupy a
        // large-body place nor make the server parse anything.
        const auto token_id = authenticate(req, res);
        if (!token_id) return discard_body(req, res, reader, kRefusedDrainMax);
        // Lives until this function returns, which covers the parsed JSON and the transaction as
        // well as the raw bytes.
        LargeBodyGate gate(large_bodies);
        const auto body = read_json(req, res, reader, limit, gate);
        if (!body) return;
        auto parsed = parse(*body);
        if (!parsed) return send_json(res, refusal(400, parsed.error()));
        // Read once, outside the transaction, so that a repeated run works with the same time as
        // the first.
        const std::uint64_t t = now();
        auto reply = run(res, [&](Db& db) -> Reply { return work(db, *token_id, *parsed, t); });
        if (reply) send_json(res, *reply);
    }

    // A max_age of 0 makes the browser delete the cookie, which is how the sign-out handlers use
    // it. HttpOnly keeps scripts from reading it, and SameSite=Strict keeps it off requests that
    // other sites start.
    void set_cookie(Response& res, const char* name, const std::string& value, std::uint64_t max_age) {
        res.set_header("Set-Cookie", std::string(name) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                         std::to_string(max_age) + (secure_cookies ? "; Secure" : ""));
    }

    // Gives nothing for a missing cookie, an overlong one, an unknown session or a failed read: in
    // each case the visitor counts as signed out. No answer is written, so the caller chooses the
    // page.
    std::optional<Session> session(const Request& req, const char* cookie, const char* kind) {
        const std::string value = cookie_value(req, cookie);
        if (value.empty() || value.size() > 128) return std::nullopt;
        auto found = store->read([&](Db& db) { return find_session(db, value, now()); });
        // The kind is compared as well as the cookie: an account session's value placed in the
        // admin cookie does not open the operators' page.
        if (!found || !*found || (*found)->kind != kind) return std::nullopt;
        return **found;
    }

    // Every change an operator makes carries the session's form token, so other sites cannot post it.
    std::optional<std::pair<Params, Session>> admin_form(const Request& req, Response& res, const BodyReader& reader) {
        // The form comes first because the token to compare is inside the body. A body can be read
        // only once, so the parsed fields are handed back together with the session.
        auto form = read_form(req, res, reader);
        if (!form) return std::nullopt;
        const auto s = session(req, kAdminCookie, "admin");
        if (!s || !same_secret(form_value(*form, "csrf"), s->csrf)) {
            send_html(res, 403, message_page("Signed out", "Your session has ended. Sign in again at /admin."));
            return std::nullopt;
        }
        return std::pair{std::move(*form), *s};
    }

    void routes();
    void hooks();

    // The app's requests.
    void plan(const Request& req, Response& res, const BodyReader& body);
    void poll(const Request& req, Response& res, const BodyReader& body);
    // Until is the end of the whole wait and stays the same through every wake.
    void answer_held_poll(Response& res, std::int64_t token_id, const std::string& plan_id,
                          std::chrono::steady_clock::time_point until);
    void log_batch(const Request& req, Response& res, const BodyReader& body);
    void link_start(const Request& req, Response& res, const BodyReader& body);
    void link_status(const Request& req, Response& res, const BodyReader& body);
    // The browser's pages.
    void home(const Request& req, Response& res, const BodyReader& body);
    void link_page(const Request& req, Response& res, const BodyReader& body);
    void link_confirm(const Request& req, Response& res, const BodyReader& body);
    void account(const Request& req, Response& res, const BodyReader& body);
    void account_brand(const Request& req, Response& res, const BodyReader& body);
    void account_signout(const Request& req, Response& res, const BodyReader& body);
    // The update feed.
    void latest(const Request& req, Response& res, const BodyReader& body);
    void download(const Request& req, Response& res, const BodyReader& body);
    void serve_release_file(const std::string& relative, Response& res);
    // The operators' page.
    void admin(const Request& req, Response& res, const BodyReader& body);
    void admin_login(const Request& req, Response& res, const BodyReader& body);
    void admin_logout(const Request& req, Response& res, const BodyReader& body);
    void admin_task(const Request& req, Response& res, const BodyReader& body);
    void admin_pause(const Request& req, Response& res, const BodyReader& body);
    void admin_resume(const Request& req, Response& res, const BodyReader& body);
    void admin_pause_as(const Request& req, Response& res, const BodyReader& body, bool paused);
    void admin_cancel(const Request& req, Response& res, const BodyReader& body);
    // The form handlers call this as well, to show the page again with a notice or an error.
    void show_admin(const Request& req, Response& res, const Session& s, int status, const std::string& notice,
                    const std::string& error);
};

void TeamServer::Impl::routes() {
    using Handler = void (Impl::*)(const Request&, Response&, const BodyReader&);
    // Turns the shared table's request kinds into handlers. A new kind needs its case here, or its
    // route would be registered with a null handler.
    const auto handler_of = [](const team_wire::AppRoute& route) -> Handler {
        switch (route.request) {
            case team_wire::AppRequest::Plan: return &Impl::plan;
            case team_wire::AppRequest::PlanPoll: return &Impl::poll;
            case team_wire::AppRequest::Log: return &Impl::log_batch;
            case team_wire::AppRequest::LinkStart: return &Impl::link_start;
            case team_wire::AppRequest::LinkStatus: return &Impl::link_status;
        }
        return nullptr;
    };
    // Each route keeps this Impl's address and a member pointer; the server calls the lambda,
    // which calls the member on this object.
    const auto on = [this](const char* method, const char* path, Handler handler) {
        http->route(method, path, [this, handler](const Request& req, Response& res, const BodyReader& body) {
            (this->*handler)(req, res, body);
        });
    };
    on("GET", "/", &Impl::home);
    // The app's requests, from the one table the app's client takes its paths from.
    for (const team_wire::AppRoute& route : team_wire::kAppRoutes) on(route.method, route.pattern, handler_of(route));
    on("GET", "/link", &Impl::link_page);
    on("POST", "/link/confirm", &Impl::link_confirm);
    on("GET", "/account", &Impl::account);
    on("POST", "/account/brand", &Impl::account_brand);
    on("POST", "/account/signout", &Impl::account_signout);
    on("GET", "/latest.json", &Impl::latest);
    // The group captures everything after the prefix, slashes included, and download reads it back
    // as matches[1].
    on("GET", R"(/downloads/(.+))", &Impl::download);
    on("GET", "/admin", &Impl::admin);
    on("POST", "/admin/login", &Impl::admin_login);
    on("POST", "/admin/logout", &Impl::admin_logout);
    on("POST", "/admin/task", &Impl::admin_task);
    on("POST", "/admin/pause", &Impl::admin_pause);
    on("POST", "/admin/resume", &Impl::admin_resume);
    on("POST", "/admin/cancel", &Impl::admin_cancel);
}

// Installs the answers for failures that no handler worded itself, and the request log. The
// lambdas read the options when they run, not when they are installed.
void TeamServer::Impl::hooks() {
    http->set_error_handler([](const Request&, Response& res) {
        std::string why;
        switch (res.status) {
            case 400: why = "the request is malformed"; break;
            case 404: why = "no such path"; break;
            case 413: why = "the body is too large"; break;
            case 414: why = "the address is too long"; break;
            default: why = "the request failed"; break;
        }
        send_json(res, refusal(res.status, why));
    });
    // Reached when a handler throws. The cause goes to the log, while the client gets a fixed
    // sentence that gives away nothing of the inside.
    http->set_exception_handler([this](const Request& req, Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        // Rethrowing is the way to get at the exception behind an exception_ptr. Something not
        // derived from std::exception keeps the text "unknown failure".
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log("failed on " + req.method + " " + printable(req.path) + ": " + what);
        send_json(res, refusal(500, "the server failed — try again"));
    });
    http->set_logger([this](const Request& req, const Response& res) {
        if (!options.log_requests) return;
        // The path only: query strings may carry link codes.
        log(utc_time(now()) + " " + printable(req.remote_addr) + " " + printable(req.method) + " " +
            printable(req.path) + " " + std::to_string(res.status));
    });
}

// The answer is worked out inside the same transaction that notes the request, under the hold,
// wait and lease times from the options.
void TeamServer::Impl::plan(const Request& req, Response& res, const BodyReader& body) {
    app_post(req, res, body, kPlanBodyMax, read_plan_request,
             [&](Db& db, std::int64_t token_id, const PlanRequest& plan, std::uint64_t t) {
                 return answer_plan(db, token_id, plan, t, plan_terms());
             });
}

void TeamServer::Impl::poll(const Request& req, Response& res, const BodyReader&) {
    const auto token_id = authenticate(req, res);
    if (!token_id) return;
    const std::string plan_id = req.matches[1];
    // Ends the request without a database look, since an id this long is turned down anyway.
    if (plan_id.size() > 128) return send_json(res, refusal(404, "unknown plan id"));
    // An app that asks to wait is held until there is something to say; any other is answered now.
    const auto asked = parse_count(req.get_param_value(team_wire::kPlanPollWait));
    // The app's wish is capped by the server's own setting: asking for 60 with plan_wait_sec at 25
    // waits 25. Without a readable number the wait is 0, and answer_held_poll then answers after
    // its first look.
    const std::uint64_t wait =
        std::min<std::uint64_t>(asked ? static_cast<std::uint64_t>(*asked) : 0, options.plan_wait_sec);
    answer_held_poll(res, *token_id, plan_id, std::chrono::steady_clock::now() + std::chrono::seconds(wait));
}

// Looks at the plan; when there is nothing to say yet and time is left, holds the request, to look
// again when a change of its machine wakes it or its wait ends.
void TeamServer::Impl::answer_held_poll(Response& res, std::int64_t token_id, const std::string& plan_id,
                                        std::chrono::steady_clock::time_point until) {
    // Taken before the look, so that a change committed after it still wakes the request.
    const std::uint64_t mark = http->wake_mark();
    const std::uint64_t t = now();
    auto outcome = run(res, [&](Db& db) { return answer_poll(db, token_id, plan_id, t, plan_terms()); });
    if (!outcome) return;
    // Measured after the look, so time spent in the database counts against the wait.
    const auto left = until - std::chrono::steady_clock::now();
    if (!outcome->pending || !outcome->machine_id || left <= std::chrono::milliseconds(0))
        return send_json(res, outcome->reply);
    // Never past the plan's own hold: then the answer is "nothing to do".
    const auto hold_left = std::chrono::seconds(outcome->hold_until > t ? outcome->hold_until - t : 0);
    const auto plan_ends = std::chrono::steady_clock::now() + hold_left;
    // A wait of 25 s with 10 s of hold left ends after 10 s and looks again, as the hold has run
    // out. With 40 s left it ends after 25 s and says "pending" without a look.
    const auto end = std::min(until, plan_ends);
    // The lambda runs after this call has returned and with another Response, so it keeps copies
    // of the ids and times and never touches res. The machine and the mark tell the server which
    // wakes concern this request.
    res.hold = std::make_shared<Hold>(Hold{
        *outcome->machine_id, mark, end, [this, token_id, plan_id, until, plan_ends](Response& later, HoldEnd how) {
            // Nothing came for the machine: still nothing to say, and the
            // app's next poll looks again. So a quiet machine costs one
            // look per wait.
            if (how == HoldEnd::TimedOut && std::chrono::steady_clock::now() < plan_ends)
                return send_json(later,
                                 Reply{200, Json{{team_wire::plan_answer::kStatus, team_wire::plan_answer::kPending}}});
            // Passes the original end on, so a machine with frequent changes cannot stretch one
            // request beyond the wait it asked for.
            answer_held_poll(later, token_id, plan_id, until);
        }});
}

void TeamServer::Impl::log_batch(const Request& req, Response& res, const BodyReader& body) {
    // Answered only once the whole batch is committed: a 2xx means every event is kept.
    app_post(req, res, body, kLogBodyMax, read_log_batch,
             [](Db& db, std::int64_t token_id, const LogBatch& batch, std::uint64_t t) {
                 // The token was looked up before the body was read, so it can be gone by now; the
                 // transaction checks again and refuses without storing anything.
                 const auto machine = visit_machine(db, token_id, batch.machine, t);
                 if (!machine) return refusal(401, "missing or unknown token");
                 store_events(db, machine->id, batch.events, t);
                 // Commits together with the events, so a reported run is never recorded without
                 // the events that report it, nor the other way round.
                 record_reported_runs(db, machine->id, batch.events, t);
                 return Reply{200, Json{{"ok", true}, {"stored", batch.events.size()}}};
             });
}

void TeamServer::Impl::link_start(const Request& req, Response& res, const BodyReader& body) {
    app_post(req, res, body, kSmallBodyMax, read_link_start,
             [&](Db& db, std::int64_t token_id, const std::string& machine, std::uint64_t t) {
                 // Needs public_url, which is empty before bind.
                 return start_link(db, token_id, machine, t, options.link_ttl_sec, public_url);
             });
}

void TeamServer::Impl::link_status(const Request& req, Response& res, const BodyReader&) {
    const auto token_id = authenticate(req, res);
    if (!token_id) return;
    const std::string code = req.get_param_value("code");
    const std::uint64_t t = now();
    // The namespace is spelled out because inside this class the plain name means the member
    // function. The token's id goes along with the code to the look-up.
    auto reply = look(res, [&](Db& db) { return teamserver::link_status(db, *token_id, code, t); });
    if (reply) send_json(res, *reply);
}

void TeamServer::Impl::home(const Request&, Response& res, const BodyReader&) { send_html(res, 200, home_page()); }

void TeamServer::Impl::link_page(const Request& req, Response& res, const BodyReader&) {
    const std::string code = req.get_param_value("c");
    const std::uint64_t t = now();
    // Only looks: opening or reloading the link's address does not confirm it. That takes the form
    // posted to link_confirm.
    auto view = look(res, [&](Db& db) { return view_link(db, code, t); });
    if (!view) return;
    send_html(res, link_page_status(view->state), teamserver::link_page(code, *view));
}

void TeamServer::Impl::link_confirm(const Request& req, Response& res, const BodyReader& body) {
    const auto form = read_form(req, res, body);
    if (!form) return;
    const std::string code = form_value(*form, "c");
    const std::string email = form_value(*form, "email");
    const std::uint64_t t = now();
    // Filled inside the transaction and read only when its result has an account, so a value left
    // by an earlier run is never used.
    std::optional<NewSession> session_made;
    auto done = run(res, [&](Db& db) {
        // Confirming the link and opening the session share a transaction: the browser never gets
        // a cookie for an account whose linking was undone.
        LinkConfirmation c = confirm_link(db, code, email, form_value(*form, "brand"), t);
        if (c.account) session_made = open_session(db, "account", c.account->id, t, options.session_sec);
        return c;
    });
    if (!done) return;
    if (done->account) {
        set_cookie(res, kAccountCookie, session_made->cookie, options.session_sec);
        return see_other(res, "/account?linked=1");
    }
    // The link is still open, so what was entered can be corrected: the form comes back with the
    // error and the email filled in. In any other state there is nothing left to submit, and only
    // the state is shown.
    if (done->state == LinkState::Open)
        return send_html(res, 400,
                         teamserver::link_page(code, LinkView{LinkState::Open, done->machine}, done->error, email));
    send_html(res, link_page_status(done->state), teamserver::link_page(code, LinkView{done->state, done->machine}));
}

// Without a session this still answers 200, with a page that has neither an account nor a form
// token.
void TeamServer::Impl::account(const Request& req, Response& res, const BodyReader&) {
    const auto s = session(req, kAccountCookie, "account");
    std::optional<AccountInfo> found_account;
    if (s && s->account_id) {
        // Two layers: the outer optional is empty when the read failed and was answered, the inner
        // one when there is no such account.
        auto found = look(res, [&](Db& db) { return account_by_id(db, *s->account_id); });
        if (!found) return;
        found_account = *found;
    }
    std::string notice;
    if (req.get_param_value("linked") == "1") notice = "Your account is linked. VELTO carries on by itself.";
    // Tested last, so it wins when the address carries both marks. Either notice is dropped below
    // unless an account was found, as anyone can type these addresses.
    if (req.get_param_value("saved") == "1") notice = "Your brand is saved. VELTO carries on by itself.";
    send_html(res, 200,
              account_page(found_account, s ? s->csrf : std::string(), found_account ? notice : std::string()));
}

void TeamServer::Impl::account_brand(const Request& req, Response& res, const BodyReader& body) {
    const auto form = read_form(req, res, body);
    if (!form) return;
    const auto s = session(req, kAccountCookie, "account");
    if (!s || !s->account_id || !same_secret(form_value(*form, "csrf"), s->csrf))
        return send_html(res, 403, message_page("Not signed in", "Click Connect in VELTO to sign in again."));
    // Checked before the transaction, as the rules for the text need no database; a bad brand
    // costs no write.
    auto brand = check_brand(form_value(*form, "brand"));
    if (!brand) return send_html(res, 400, message_page("Brand not saved", brand.error()));
    // Reads the account again and writes in the same transaction, so the test for an empty brand
    // and the change belong together. False means refused, while an empty optional means the
    // database failed and the 500 is already sent.
    auto saved = run(res, [&](Db& db) {
        auto account = account_by_id(db, *s->account_id);
        // A brand is named once here; renaming is for the operators.
        if (!account || !account->brand.empty()) return false;
        set_brand(db, account->id, *brand);
        return true;
    });
    if (!saved) return;
    if (!*saved)
        return send_html(res, 409, message_page("Brand already named", "Ask your team's operator to change it."));
    see_other(res, "/account?saved=1");
}

void TeamServer::Impl::account_signout(const Request& req, Response& res, const BodyReader& body) {
    const auto form = read_form(req, res, body);
    if (!form) return;
    const auto s = session(req, kAccountCookie, "account");
    if (s && same_secret(form_value(*form, "csrf"), s->csrf)) {
        const std::string cookie = cookie_value(req, kAccountCookie);
        // The stored session is closed before the cookie is cleared. If the transaction fails, the
        // browser keeps its cookie and the sign-out can be tried again.
        if (!run(res, [&](Db& db) {
                close_session(db, cookie);
                return true;
            }))
            return;
    }
    set_cookie(res, kAccountCookie, "", 0);
    see_other(res, "/account");
}

void TeamServer::Impl::serve_release_file(const std::string& relative, Response& res) {
    // The relative path may come straight from the request's address, so which files can be served
    // rests entirely with release_file.
    const auto file = release_file(options.releases_dir, relative);
    if (!file) {
        send_json(res, refusal(404, relative == "latest.json" ? "no release has been published" : "no such download"));
        return;
    }
    // Shared because the content is sent after this function has returned; the response keeps the
    // stream alive until then.
    auto stream = std::make_shared<std::ifstream>(*file, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(*file, ec);
    // The file may vanish between the look-up and the opening, for instance while a release is
    // being replaced; that also ends as a 404. The error_code form of file_size keeps it from
    // throwing.
    if (!*stream || ec) {
        send_json(res, refusal(404, "no such download"));
        return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    // Unlike no-store, this allows a kept copy but makes the client ask again before using it, so
    // a new release is noticed.
    res.set_header("Cache-Control", "no-cache");
    res.set_file(std::move(stream), size, release_content_type(*file));
}

void TeamServer::Impl::latest(const Request&, Response& res, const BodyReader&) {
    serve_release_file("latest.json", res);
}

void TeamServer::Impl::download(const Request& req, Response& res, const BodyReader&) {
    serve_release_file(req.matches[1], res);
}

void TeamServer::Impl::show_admin(const Request& req, Response& res, const Session& s, int status,
                                  const std::string& notice, const std::string& error) {
    // Optional: without a number in the address the lists are asked for with no machine chosen.
    const auto machine = parse_count(req.get_param_value("machine"));
    const std::uint64_t t = now();
    // Expired leases are given back first, so the lists read afterwards in the same transaction
    // already show those tasks in their new state. That write is why a page view goes through run.
    auto view = run(res, [&](Db& db) {
        return_expired_leases(db, std::nullopt, t);
        AdminView v;
        v.machines = list_machines(db);
        v.tasks = list_tasks(db, machine, true, 50);
        v.events = list_events(db, machine, "", 100);
        v.activity_machine = machine;
        return v;
    });
    if (!view) return;
    view->csrf = s.csrf;
    view->notice = notice;
    view->error = error;
    send_html(res, status, admin_page(*view));
}

void TeamServer::Impl::admin(const Request& req, Response& res, const BodyReader&) {
    const auto s = session(req, kAdminCookie, "admin");
    if (!s) {
        // Here the optional says whether the read worked and the bool inside says whether an admin
        // token exists. Testing only the outer one is intended: the login page is told the inner
        // value.
        auto has = look(res, [](Db& db) { return has_admin_token(db); });
        if (has) send_html(res, 200, admin_login_page(*has));
        return;
    }
    show_admin(req, res, *s, 200, {}, {});
}

void TeamServer::Impl::admin_login(const Request& req, Response& res, const BodyReader& body) {
    const auto form = read_form(req, res, body);
    if (!form) return;
    const std::string token = form_value(*form, "token");
    const std::uint64_t t = now();
    // Three outcomes: a wait means too many tries, a session means signed in, and neither means
    // the token was wrong.
    struct Outcome {
        std::optional<NewSession> session;
        std::optional<std::uint64_t> wait;
    };
    // Tries are counted per address in the database, so every server process counts them alike.
    auto made = run(res, [&](Db& db) -> Outcome {
        // Comes before the token is compared, so during the wait even the right token is turned
        // away and guessing gains nothing.
        if (auto wait = sign_in_wait(db, req.remote_addr, t, sign_in_limit())) return Outcome{std::nullopt, wait};
        if (token.empty() || !admin_token_matches(db, token)) {
            // The wrong token is returned as a value, not thrown: an error would undo the
            // transaction and with it the count of this try.
            note_failed_sign_in(db, req.remote_addr, t, sign_in_limit());
            return Outcome{};
        }
        // A correct token wipes the address's earlier failures, so a few typing slips do not add
        // up over time.
        clear_sign_in_tries(db, req.remote_addr);
        return Outcome{open_session(db, "admin", std::nullopt, t, options.session_sec), std::nullopt};
    });
    if (!made) return;
    if (made->wait) {
        // Rounded up, so the text never promises too early a time: 60 seconds gives 1 minute and
        // 61 gives 2. The header carries the exact seconds.
        const std::uint64_t minutes = (*made->wait + 59) / 60;
        res.set_header("Retry-After", std::to_string(*made->wait));
        return send_html(
            res, 429,
            message_page("Too many tries", "Too many wrong admin tokens came from your address. Try again in " +
                                               std::to_string(minutes) + (minutes == 1 ? " minute." : " minutes.")));
    }
    if (!made->session) {
        auto has = look(res, [](Db& db) { return has_admin_token(db); });
        if (has) send_html(res, 401, admin_login_page(*has, "That admin token is not right."));
        return;
    }
    set_cookie(res, kAdminCookie, made->session->cookie, options.session_sec);
    see_other(res, "/admin");
}

void TeamServer::Impl::admin_logout(const Request& req, Response& res, const BodyReader& body) {
    if (!admin_form(req, res, body)) return;
    // Read again because closing needs the cookie's own value. As in account_signout, the stored
    // session goes first and the browser's copy after it.
    const std::string cookie = cookie_value(req, kAdminCookie);
    if (!run(res, [&](Db& db) {
            close_session(db, cookie);
            return true;
        }))
        return;
    set_cookie(res, kAdminCookie, "", 0);
    see_other(res, "/admin");
}

void TeamServer::Impl::admin_task(const Request& req, Response& res, const BodyReader& body) {
    const auto posted = admin_form(req, res, body);
    if (!posted) return;
    // References into posted, which must stay alive as long as they are used.
    const auto& [form, s] = *posted;
    const auto machine_id = parse_count(form_value(form, "machine_id"));
    NewTask task;
    task.channel = trim(form_value(form, "channel"));
    task.title = trim(form_value(form, "title"));
    // Browsers send form text with CRLF line ends; the prompt keeps plain ones.
    const std::string prompt = form_value(form, "prompt");
    // Drops a carriage return only when a line feed follows: "a\r\nb" becomes "a\nb", while a lone
    // one in the middle or at the very end stays.
    for (std::size_t i = 0; i < prompt.size(); ++i)
        if (!(prompt[i] == '\r' && i + 1 < prompt.size() && prompt[i + 1] == '\n')) task.prompt += prompt[i];
    task.need_files = split_paths(form_value(form, "files"));
    const std::uint64_t t = now();
    // The optional covers the database and the Result inside it the refusal, so a refused task
    // comes back with its own text instead of a 500. The machine is looked up in the same
    // transaction that adds its task.
    auto added = run(res, [&](Db& db) -> Result<std::int64_t> {
        if (!machine_id || !machine_by_id(db, *machine_id)) return fail("choose a machine from the list");
        return add_task(db, *machine_id, task, t);
    });
    if (!added) return;
    if (!*added) return show_admin(req, res, s, 400, {}, added->error());
    show_admin(req, res, s, 200, "Task " + std::to_string(**added) + " is queued.", {});
}

void TeamServer::Impl::admin_pause(const Request& req, Response& res, const BodyReader& body) {
    admin_pause_as(req, res, body, true);
}

void TeamServer::Impl::admin_resume(const Request& req, Response& res, const BodyReader& body) {
    admin_pause_as(req, res, body, false);
}

// Sets the state instead of flipping it, so sending the same form twice leaves the machine as the
// first one did.
void TeamServer::Impl::admin_pause_as(const Request& req, Response& res, const BodyReader& body, bool paused) {
    const auto posted = admin_form(req, res, body);
    if (!posted) return;
    const auto& [form, s] = *posted;
    const auto machine_id = parse_count(form_value(form, "machine_id"));
    auto done = run(res, [&](Db& db) {
        if (!machine_id || !machine_by_id(db, *machine_id)) return false;
        set_paused(db, *machine_id, paused);
        return true;
    });
    if (!done) return;
    if (!*done) return show_admin(req, res, s, 400, {}, "there is no such machine");
    see_other(res, "/admin");
}

void TeamServer::Impl::admin_cancel(const Request& req, Response& res, const BodyReader& body) {
    const auto posted = admin_form(req, res, body);
    if (!posted) return;
    const auto& [form, s] = *posted;
    // An unreadable number is refused inside the transaction, so it comes back the same way as a
    // refusal from cancel_task.
    const auto task_id = parse_count(form_value(form, "task_id"));
    const std::uint64_t t = now();
    auto done = run(res, [&](Db& db) -> Status {
        if (!task_id) return fail("there is no such task");
        return cancel_task(db, *task_id, t);
    });
    if (!done) return;
    if (!*done) return show_admin(req, res, s, 400, {}, done->error());
    see_other(res, "/admin");
}

// Opens the store the options describe and passes it on. The options are moved only in the last
// line, after everything needed here has been read from them.
Result<std::unique_ptr<TeamServer>> TeamServer::create(ServerOptions options) {
    auto store = Store::open(StoreLocation{options.data_dir, options.database, database_connections(options)});
    if (!store) return Error{store.error()};
    return create(std::move(options), std::move(*store));
}

// Takes a store that is already open and puts the server together: TLS first, then the HTTP
// server, its routes and, last, the change watch. An error on the way returns before the watch has
// started.
Result<std::unique_ptr<TeamServer>> TeamServer::create(ServerOptions options, std::unique_ptr<Store> store) {
    auto impl = std::make_unique<Impl>();
    if (options.releases_dir.empty()) options.releases_dir = options.data_dir / "releases";
    impl->store = std::move(store);
    const bool has_cert = !options.cert_file.empty(), has_key = !options.key_file.empty();
    // One without the other is refused, since going on would quietly serve plain HTTP to someone
    // who asked for TLS.
    if (has_cert != has_key) return fail("TLS needs both a certificate and its key");
    SSL_CTX* tls = nullptr;
    if (has_cert) {
        std::string error;
        tls = GatedServer::tls_context(options.cert_file.string(), options.key_file.string(), error);
        if (!tls) return fail(error);
        impl->tls = true;
    }
    impl->http = std::make_unique<GatedServer>(GateLimits{options.header_read, options.body_read, options.idle,
                                                          options.connections_per_address, options.threads},
                                               tls);
    // Moved only after the gate limits and TLS files have been read from the local copy; handlers
    // read this one from now on.
    impl->options = std::move(options);
    impl->hooks();
    impl->routes();
    // News of a machine, from this process or another, wakes its held poll.
    impl->wakes->http = impl->http.get();
    // Started after wakes->http is set, because the handlers run on the store's own thread and may
    // be called at once; with a null pointer the news would be lost.
    impl->store->watch_changes(
        [wakes = impl->wakes](std::int64_t machine) {
            std::lock_guard lock(wakes->mu);
            if (wakes->http) wakes->http->wake(machine);
        },
        [wakes = impl->wakes] {
            // There is no machine to name when changes were missed, so every held poll is woken
            // and looks for itself.
            std::lock_guard lock(wakes->mu);
            if (wakes->http) wakes->http->wake_all();
        });
    return std::unique_ptr<TeamServer>(new TeamServer(std::move(impl)));
}

TeamServer::TeamServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops serving before the members go. It may follow an explicit stop, so stop can run twice on
// one server.
TeamServer::~TeamServer() { stop(); }

// Must succeed before serve. It returns the port the server really got and fills in what depends
// on it.
Result<int> TeamServer::bind() {
    auto& o = impl_->options;
    const auto port = impl_->http->bind(o.host, o.port);
    if (!port)
        return fail("cannot listen on " + o.host + ":" + std::to_string(o.port) +
                    " — is the address right and the port free?");
    impl_->port = *port;
    impl_->public_url = o.public_url;
    while (!impl_->public_url.empty() && impl_->public_url.back() == '/') impl_->public_url.pop_back();
    // Browsers reach the pages over TLS here or at a proxy in front: cookies then travel only that way.
    impl_->secure_cookies = impl_->tls || impl_->public_url.rfind("https://", 0) == 0;
    // Comes after the cookie rule, which looks at the configured address. The fallback takes its
    // scheme from TLS and uses the port actually bound, not the one asked for.
    if (impl_->public_url.empty())
        impl_->public_url =
            std::string(impl_->tls ? "https" : "http") + "://" + url_host(o.host) + ":" + std::to_string(*port);
    return *port;
}

// Connections still at the gate are closed when serving ends; requests in progress are answered first.
void TeamServer::serve() { impl_->http->serve(); }

void TeamServer::stop() {
    if (impl_ && impl_->http) impl_->http->stop();
}

int TeamServer::port() const { return impl_->port; }

// Empty before bind. The reference points into the server and is valid only as long as the server
// is.
const std::string& TeamServer::public_url() const { return impl_->public_url; }

std::uint64_t TeamServer::database_round_trips() const { return impl_->store->round_trips(); }

std::size_t TeamServer::held() const { return impl_->http->held(); }

}  // namespace velto::teamserver
