/*
 * Runs the linking of an account from the button press to the stored settings, with a TestServer
 * as the team server and a RecordingApp in place of the desktop. A press goes through the
 * dispatcher as "begin_link" and returns at once; the attempt then asks /link/start for an address
 * and a code, offers the address, and polls /link/status until it is linked or the deadline
 * passes. The tests follow it through its "velto-link-state" events and wait for the closing one
 * before they look at settings, files or requests. The last test calls apply_server_brand
 * directly, without a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "common/files.h"
#include "team_client/link.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

using namespace velto;
using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;

namespace {

const std::string kLinkToken = "tok-5ecret-0123456789";
const std::string kLinkUrl = "https://velto.example/link?c=1";
const std::string kNoLink = "the server returned no link \u2014 try again";
const std::string kTimedOut = "timed out waiting for the browser \u2014 click Connect again";
// Ends with an open bracket: the error text of the request follows, then ")". Expected texts built
// on it therefore finish with a bracket of their own.
const std::string kUnreachable = "could not reach the server \u2014 check your internet and try again (";

class Link : public ::testing::Test {
protected:
    // The order of these members matters. HOME must point at the temporary folder before anything
    // can look for settings, and the server must be up before state is built, because
    // initial_config() asks it for its address. Destruction runs the other way, so the dispatcher
    // goes before the app and state it refers to.
    test::TempHome home;
    TestServer server;
    test::RecordingApp app;
    SharedState state{initial_config()};
    Dispatcher dispatcher{app, state};

    void SetUp() override { register_all_commands(dispatcher); }

    // The endpoint ends in a slash, as a user may type it, and the old email and brand differ from
    // those the servers send, so a test can tell what was replaced and what was kept.
    Config initial_config() const {
        Config config;
        config.endpoint_url = server.base_url() + "/";
        config.token = kLinkToken;
        config.machine = "box";
        config.email = "old@example.com";
        config.domain = "Old Brand";
        return config;
    }

    void start_answers(const Json& answer) { server.route("POST", "/link/start", test::json_reply(answer)); }
    void start_answers_link() { start_answers(Json{{"url", kLinkUrl}, {"code", "c-1"}}); }

    // A failed dispatch also yields null, the same as the normal answer, so it is the expectation
    // here that tells the two apart.
    Json begin_link() {
        auto answer = dispatcher.dispatch("begin_link", Json::object());
        EXPECT_TRUE(answer.ok());
        return answer.ok() ? Json::parse(*answer) : Json();
    }

    // The payloads of "velto-link-state" events: the "waiting" notes, or those that close an attempt.
    std::vector<Json> link_events(bool waiting) const {
        std::vector<Json> out;
        // An event without a "state" counts as a closing one, so a malformed event is seen by
        // link_state() and not silently passed over.
        for (auto& e : app.events_named("velto-link-state"))
            if ((e.payload.value("state", "") == "waiting") == waiting) out.push_back(e.payload);
        return out;
    }

    // The payload of the attempt's closing event; the attempt's thread is done with `app` by then.
    Json link_state(std::size_t nth = 1) {
        // nth counts from 1 over the closing events recorded since the last clear_events(). If the
        // event does not come within 10 s the result is null, so the caller's comparison fails
        // without reading past the end.
        const bool arrived = test::wait_until([&] { return link_events(false).size() >= nth; }, 10s);
        EXPECT_TRUE(arrived) << "no closing velto-link-state event";
        auto events = link_events(false);
        return events.size() >= nth ? events[nth - 1] : Json();
    }

    std::vector<test::RecordedRequest> status_polls() const {
        std::vector<test::RecordedRequest> polls;
        // The start request is a POST, so the method alone picks out the polls.
        for (auto& request : server.requests())
            if (request.method == "GET") polls.push_back(request);
        return polls;
    }

    static Json error(const std::string& detail) { return Json{{"state", "error"}, {"detail", detail}}; }
};

}  // namespace

TEST_F(Link, begin_link_answers_at_once_and_the_attempt_reports_later) {
    Reply slow_failure = test::json_reply(Json{{"error", "boom"}}, 500);
    // The delay leaves time to see that the command has answered while no event has been sent yet;
    // a command that waited for the server would already have its closing event.
    slow_failure.delay = 300ms;
    server.route("POST", "/link/start", slow_failure);

    EXPECT_EQ(begin_link(), Json(nullptr));
    EXPECT_TRUE(app.events_named("velto-link-state").empty());

    // The last bracket in the raw string's text closes the one that kUnreachable opens.
    EXPECT_EQ(link_state(), error(kUnreachable + R"(500 Internal Server Error: {"error":"boom"}))"));
    EXPECT_TRUE(link_events(true).empty()) << "no address to offer";
    auto start = server.wait_for_request(1);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->target, "/link/start");
    EXPECT_EQ(start->json(), (Json{{"machine", "box"}}));
    EXPECT_EQ(start->header("authorization"), "Bearer " + kLinkToken);
}

TEST_F(Link, a_start_that_fails_or_gives_no_usable_link_ends_the_attempt_and_changes_nothing) {
    std::string closed_url;
    {
        TestServer gone;
        closed_url = gone.base_url();
    }
    struct Case {
        const char* name;
        Reply start;
        std::string detail_prefix;
        // False where the text goes on with the JSON parser's own words; then only the start and
        // the closing bracket are compared.
        bool exact = true;
    };
    auto echoing = test::json_reply(Json{{"error", "token " + kLinkToken + " refused"}}, 403);
    const Case cases[] = {
        {"status outside 2xx hides the token", echoing,
         kUnreachable + R"(403 Forbidden: {"error":"token [hidden] refused"}))"},
        {"answer not json", Reply{.body = "<html>"}, kUnreachable + "parse: ", false},
        {"empty code", test::json_reply(Json{{"url", kLinkUrl}, {"code", ""}}), kNoLink},
        {"missing url", test::json_reply(Json{{"code", "c-1"}}), kNoLink},
        {"url not a string", test::json_reply(Json{{"url", 5}, {"code", "c-1"}}), kNoLink},
        {"answer not an object", test::json_reply(Json::array({kLinkUrl, "c-1"})), kNoLink},
        {"file url", test::json_reply(Json{{"url", "file:///etc/passwd"}, {"code", "c-1"}}), kNoLink},
        {"script url", test::json_reply(Json{{"url", "javascript:alert(1)"}, {"code", "c-1"}}), kNoLink},
        {"option-like url", test::json_reply(Json{{"url", "--help"}, {"code", "c-1"}}), kNoLink},
        {"scheme without host", test::json_reply(Json{{"url", "https://"}, {"code", "c-1"}}), kNoLink},
        {"url with a space", test::json_reply(Json{{"url", "https://a.example/ x"}, {"code", "c-1"}}), kNoLink},
    };
    const Config before = state.config->get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With the earlier events gone, link_state() finds the closing event of this case as the
        // first one.
        app.clear_events();
        server.route("POST", "/link/start", c.start);
        begin_link();
        const Json payload = link_state();
        EXPECT_EQ(payload.value("state", ""), "error");
        const std::string detail = payload.value("detail", "");
        if (c.exact) {
            EXPECT_EQ(detail, c.detail_prefix);
        } else {
            EXPECT_TRUE(detail.starts_with(c.detail_prefix) && detail.ends_with(")")) << detail;
        }
    }
    // Checked once after all the cases, since any of them opening an address, polling or saving
    // would leave its trace here.
    EXPECT_TRUE(app.recording_desktop().opened_urls().empty());
    EXPECT_TRUE(status_polls().empty());
    EXPECT_EQ(state.config->get(), before);
    EXPECT_FALSE(std::filesystem::exists(home.velto() / "app.json"));
    EXPECT_FALSE(state.ask_now.asked());

    // An unreachable server.
    app.clear_events();
    // The change is made in the live settings after earlier attempts have run, so the next press
    // has to use the endpoint as it stands then, not one remembered from before.
    state.config->with([&](Config& c) { c.endpoint_url = closed_url; });
    begin_link();
    const std::string detail = link_state().value("detail", "");
    EXPECT_TRUE(detail.starts_with(kUnreachable) && detail.ends_with(")")) << detail;
}

TEST_F(Link, polling_goes_on_until_linked_is_true_and_then_the_account_is_stored) {
    start_answers_link();
    std::atomic<int> polls{0};
    server.route("GET", "/link/status", [&](const test::RecordedRequest&) {
        // Only the boolean true links. The text "true", the number 1 and an answer without the
        // field each mean "not yet", even when an email comes along, and so does a 404. The fourth
        // poll ends the attempt, which is why exactly four are expected below.
        switch (++polls) {
            case 1: return test::json_reply(Json{{"linked", "true"}, {"email", "x@y"}, {"brand", "X"}});
            case 2: return test::json_reply(Json{{"linked", 1}});
            case 3: return test::json_reply(Json{{"status", "pending"}}, 404);
            default: return test::json_reply(Json{{"linked", true}, {"email", "ada@example.com"}, {"brand", "Acme"}});
        }
    });

    begin_link();
    EXPECT_EQ(link_state(), (Json{{"state", "linked"}}));

    EXPECT_EQ(app.recording_desktop().opened_urls(), std::vector<std::string>{kLinkUrl});
    // The offer of the address comes before the closing event, so it is the first one recorded.
    EXPECT_EQ(app.events_named("velto-link-state").front().payload,
              (Json{{"opened", true}, {"state", "waiting"}, {"url", kLinkUrl}}));
    auto polled = status_polls();
    ASSERT_EQ(polled.size(), 4u);
    for (auto& request : polled) {
        EXPECT_EQ(request.target, "/link/status?code=c-1");
        EXPECT_EQ(request.header("authorization"), "Bearer " + kLinkToken);
    }

    const Config linked = state.config->get();
    EXPECT_TRUE(linked.logged_in);
    EXPECT_EQ(linked.email, "ada@example.com");
    EXPECT_EQ(linked.domain, "Acme");
    EXPECT_EQ(linked.workspace, "") << "the default folder, made ready where the agent first works";
    EXPECT_EQ(linked.machine, "box");
    EXPECT_EQ(linked.token, kLinkToken);
    EXPECT_TRUE(state.ask_now.asked());

    // The file is read back and parsed, and must equal the settings in memory, so that a restart
    // finds the same account.
    auto saved = read_file(config_path());
    ASSERT_TRUE(saved.ok()) << saved.error();
    auto parsed = parse_config(*saved);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, linked);
    for (auto& event : app.events()) EXPECT_EQ(event.payload.dump().find(kLinkToken), std::string::npos);
}

TEST_F(Link, a_link_whose_settings_cannot_be_saved_says_so_and_keeps_the_settings_as_they_were) {
    // A folder that is not empty stands where the settings file belongs, so the file can neither
    // be written nor be moved into place.
    std::filesystem::create_directories(config_path() / "in-the-way");
    start_answers_link();
    server.route("GET", "/link/status",
                 test::json_reply(Json{{"linked", true}, {"email", "ada@example.com"}, {"brand", "Acme"}}));

    begin_link();
    const std::string line = "the settings could not be saved: Is a directory (os error 21)";
    EXPECT_EQ(link_state(), error("the account is linked, but " + line));
    // The new account must not stay in memory when it could not be saved, or it would be lost
    // without a word at the next start.
    EXPECT_EQ(state.config->get(), initial_config());
    EXPECT_FALSE(state.ask_now.asked());
    // The status line carries the bare reason, while the event adds that the account is linked on
    // the server's side.
    EXPECT_EQ(app.status_lines(), std::vector<std::string>{"ERROR: " + line});
}

TEST_F(Link, a_link_without_email_or_brand_empties_the_email_and_keeps_the_brand) {
    start_answers_link();
    // The brand is a number, which counts as no brand at all, and the email is missing altogether.
    // The two are treated differently: the old email belongs to another account and is emptied,
    // while "Old Brand" stays.
    server.route("GET", "/link/status", test::json_reply(Json{{"linked", true}, {"brand", 7}}));

    begin_link();
    EXPECT_EQ(link_state(), (Json{{"state", "linked"}}));

    const Config linked = state.config->get();
    EXPECT_TRUE(linked.logged_in);
    EXPECT_EQ(linked.email, "");
    EXPECT_EQ(linked.domain, "Old Brand");
    EXPECT_EQ(linked.workspace, "");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "VELTO-Workspace"));
    EXPECT_TRUE(state.ask_now.asked());
}

TEST_F(Link, the_address_is_offered_once_known_saying_whether_a_browser_could_open_it) {
    // The system's opener, found on PATH: one that fails, one that is missing, one that keeps
    // running (a browser it started in the foreground).
    test::TempDir bins;
    const std::filesystem::path failing = bins / "failing", hanging = bins / "hanging", none = bins / "none";
    std::filesystem::create_directories(none);
    // PATH will hold nothing but the script's own folder, so the scripts name /bin/sh and
    // /bin/sleep in full and otherwise use what the shell has built in.
    test::write_text(failing / "xdg-open", "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
    test::write_text(hanging / "xdg-open", "#!/bin/sh\nexec /bin/sleep 3\n");
    for (const auto& dir : {failing, hanging})
        std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        std::filesystem::path path;
        bool opened;
    };
    // An opener that is still running counts as a success, because a browser started in the
    // foreground does not return until it is closed.
    const Case cases[] = {{"the opener fails", failing, false},
                          {"there is no opener", none, false},
                          {"the opener keeps running", hanging, true}};
    start_answers_link();
    server.route("GET", "/link/status", test::json_reply(Json{{"linked", true}, {"email", "ada@example.com"}}));
    app.recording_desktop().use_system_browser = true;
    const std::string old_path = std::getenv("PATH");
    // Events are not cleared between the cases, so the n-th case looks for the n-th closing event
    // and expects n "waiting" notes in all.
    std::size_t attempts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("PATH", c.path.c_str(), 1);
        begin_link();
        ++attempts;
        // Polling goes on either way: the user may open the address by hand.
        EXPECT_EQ(link_state(attempts), (Json{{"state", "linked"}}));
        const auto waiting = link_events(true);
        ASSERT_EQ(waiting.size(), attempts);
        EXPECT_EQ(waiting.back(), (Json{{"opened", c.opened}, {"state", "waiting"}, {"url", kLinkUrl}}));
        const auto events = app.events_named("velto-link-state");
        // The closing event is the last one, so the one before it must be this attempt's offer.
        EXPECT_EQ(events[events.size() - 2].payload.value("state", ""), "waiting") << "before the end";
    }
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(Link, a_server_unreachable_while_polling_times_out_at_the_deadline) {
    start_answers_link();
    // Each poll loses its connection without an answer. That must not end the attempt, so at least
    // two polls are expected and the final message speaks of the time running out, not of the
    // server.
    server.route("GET", "/link/status", Reply{.fault = Reply::Fault::Drop});
    const Config before = state.config->get();

    const auto started = std::chrono::steady_clock::now();
    begin_link();
    EXPECT_EQ(link_state(), error(kTimedOut));
    // Giving up early would also produce an error, so the time spent is checked against the
    // deadline itself.
    EXPECT_GE(std::chrono::steady_clock::now() - started, app.timing().link_deadline);

    EXPECT_GE(status_polls().size(), 2u);
    EXPECT_EQ(app.recording_desktop().opened_urls(), std::vector<std::string>{kLinkUrl});
    EXPECT_EQ(state.config->get(), before);
    EXPECT_FALSE(state.ask_now.asked());
}

TEST_F(Link, two_presses_run_two_independent_attempts) {
    std::atomic<int> starts{0};
    server.route("POST", "/link/start", [&](const test::RecordedRequest&) {
        // The presses get the codes "c-1" and "c-2", which lets the status route tell the attempts
        // apart.
        const std::string code = "c-" + std::to_string(++starts);
        return test::json_reply(Json{{"url", kLinkUrl}, {"code", code}});
    });
    server.route("GET", "/link/status", [](const test::RecordedRequest& request) {
        // The email is the last three characters of the target: "/link/status?code=c-1" gives
        // "c-1". The stored email thus shows which attempt wrote it.
        return test::json_reply(Json{{"linked", true}, {"email", request.target.substr(request.target.size() - 3)}});
    });

    begin_link();
    begin_link();
    // Asking for the second closing event first makes sure both attempts have ended before
    // anything is counted.
    EXPECT_EQ(link_state(2), (Json{{"state", "linked"}}));
    EXPECT_EQ(link_state(1), (Json{{"state", "linked"}}));
    EXPECT_EQ(starts.load(), 2);
    EXPECT_EQ(app.recording_desktop().opened_urls().size(), 2u);
    const std::string email = state.config->get().email;
    // Either attempt may finish last, so either email is right; a mixture or the old address is
    // not.
    EXPECT_TRUE(email == "c-1" || email == "c-2") << email;
}

TEST(ApplyServerBrand, records_a_brand_and_leaves_the_workspace_alone) {
    test::TempHome home;
    struct Case {
        const char* name;
        std::string domain, workspace, brand;
        std::string want_domain;
    };
    // Only a brand that is not empty replaces the domain: "Old" with "" stays "Old", and "Old"
    // with "Acme" becomes "Acme". The workspace comes out as it went in, whether it was set or
    // empty.
    const Case cases[] = {
        {"empty brand changes nothing", "Old", "", "", "Old"},
        {"same brand", "Acme", "", "Acme", "Acme"},
        {"set workspace is kept", "Old", "/work/mine", "Acme", "Acme"},
        {"new brand and fresh install", "", "", "Acme", "Acme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config;
        config.domain = c.domain;
        config.workspace = c.workspace;
        config.email = "kept@example.com";
        apply_server_brand(config, c.brand);
        EXPECT_EQ(config.domain, c.want_domain);
        EXPECT_EQ(config.workspace, c.workspace);
        EXPECT_EQ(config.email, "kept@example.com");
    }
    // No folder is made either, not even for the fresh install, whose workspace is still empty.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "VELTO-Workspace"));
    EXPECT_FALSE(std::filesystem::exists(home.velto() / "app.json"));  // the caller saves
}
