// The update feed and its downloads; the operators' page behind its admin token.
#include "tests/team_server/server_fixture.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

// Checks over HTTP the release feed and the operators' page. The feed tests put files into a
// releases folder and expect the same bytes back, whole or in part. The page tests take an admin
// token from the store in SetUp, trade it at /admin/login for a session cookie and send that
// cookie with later requests. The forms that queue, pause, resume, cancel and sign out also carry
// the csrf value read from the page of that session. Effects are checked in the database or by
// asking /plan as the app would.
class Feed : public ServerTest {};

class AdminPage : public ServerTest {
protected:
    std::string admin_token;

    void SetUp() override {
        // The base fixture goes first because the store used on the next line is its own.
        ServerTest::SetUp();
        auto made = store->transact([](Db& db) { return new_admin_token(db); });
        ASSERT_TRUE(made);
        admin_token = *made;
    }

    // Signs in and returns the session cookie pair.
    std::string sign_in() {
        const Answer a = post_form("/admin/login", {{"token", admin_token}});
        // EXPECT, because a fatal assertion can only return from a void function; after a failed
        // sign-in the caller goes on with whatever cookie the answer holds.
        EXPECT_EQ(a.status, 303);
        return a.cookie();
    }
};

}  // namespace

TEST_F(Feed, the_feed_and_its_downloads_come_from_the_releases_folder) {
    // Asked before any file exists. The same running server must later find the new files without
    // a restart.
    const Answer missing = get("/latest.json");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json, (Json{{"error", "no release has been published"}}));

    const auto releases = options.data_dir / "releases";
    const std::string feed =
        R"({"version":"1.5.0","notes":"","pub_date":"2025-01-01T00:00:00Z","platforms":{"linux-x86_64":)"
        R"({"url":"http://127.0.0.1/downloads/velto-1.5.0.tar.gz","signature":"sig"}}})";
    std::string archive;
    // Since 7 is odd, the low byte runs through all 256 values before it repeats (0, 7, 14, ...
    // 252, 3), so zero bytes and line breaks are included and text handling on the way would show.
    for (int i = 0; i < 300'000; ++i) archive += static_cast<char>(i * 7);
    velto::test::write_text(releases / "latest.json", feed);
    velto::test::write_text(releases / "velto-1.5.0.tar.gz", archive);
    velto::test::write_text(releases / "velto-1.5.0.tar.gz.minisig", "untrusted comment\n");

    const Answer latest = get("/latest.json");
    EXPECT_EQ(latest.status, 200);
    // Compared as text, not as parsed JSON: the feed must be passed on byte for byte.
    EXPECT_EQ(latest.text, feed);
    EXPECT_EQ(latest.header("Content-Type"), "application/json");

    const Answer download = get("/downloads/velto-1.5.0.tar.gz");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.text, archive);
    EXPECT_EQ(download.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(get("/downloads/velto-1.5.0.tar.gz.minisig").header("Content-Type"), "text/plain; charset=utf-8");

    httplib::Client cli("127.0.0.1", server->port());
    auto part = cli.Get("/downloads/velto-1.5.0.tar.gz", {{"Range", "bytes=10-19"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Both ends of a byte range are inclusive, so 10-19 is ten bytes starting at offset 10.
    EXPECT_EQ(part->body, archive.substr(10, 10));
}

TEST_F(Feed, a_releases_folder_can_be_named_on_the_command_line) {
    velto::test::write_text(data.path() / "elsewhere" / "latest.json", R"({"version":"2.0.0"})");
    // The folder lies outside the data folder's own "releases", so an answer from there proves
    // that the option took effect.
    restart([&](ServerOptions& o) { o.releases_dir = data.path() / "elsewhere"; });
    EXPECT_EQ(get("/latest.json").json["version"], "2.0.0");
}

TEST_F(AdminPage, without_a_session_the_page_asks_for_the_admin_token_and_refuses_a_wrong_one) {
    const Answer page = get("/admin");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text.find("name=\"token\""), std::string::npos);
    // "Machines" stands only on the signed-in page, so these tests use its presence or absence to
    // tell whether a session was accepted.
    EXPECT_EQ(page.text.find("Machines"), std::string::npos);
    // The third value is the right token with one character added, which a comparison of prefixes
    // would let through; the last is the app's own token.
    for (const std::string& wrong : std::vector<std::string>{"", "velto-admin-0", admin_token + "0", token}) {
        const Answer a = post_form("/admin/login", {{"token", wrong}});
        EXPECT_EQ(a.status, 401) << wrong;
        EXPECT_TRUE(a.header("Set-Cookie").empty());
    }
    // A made-up session cookie is no session.
    EXPECT_EQ(get("/admin", "", "velto_admin=00112233").text.find("Machines"), std::string::npos);
    // The app's token does not open the operators' page either.
    EXPECT_EQ(get("/admin", token).text.find("Machines"), std::string::npos);
}

TEST_F(AdminPage, a_replaced_admin_token_no_longer_signs_in) {
    auto replaced = store->transact([](Db& db) { return new_admin_token(db); });
    EXPECT_EQ(post_form("/admin/login", {{"token", admin_token}}).status, 401);
    EXPECT_EQ(post_form("/admin/login", {{"token", *replaced}}).status, 303);
}

TEST_F(AdminPage, the_page_shows_machines_and_activity_with_everything_escaped) {
    const std::string evil = "<img src=x onerror=alert(1)>";
    post("/plan", plan_body(evil), token);
    // Each field a client controls carries its own markup, so a single field left unescaped is
    // caught.
    post("/log",
         Json{{"machine", evil},
              {"events",
               {{{"kind", "<b>kind</b>"}, {"summary", "\"quoted\" <i>"}, {"content", "</pre><script>x()</script>"}}}}},
         token);
    const Answer page = get("/admin", "", sign_in());
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text.find("Machines"), std::string::npos);
    EXPECT_NE(page.text.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(page.text.find("&quot;quoted&quot; &lt;i&gt;"), std::string::npos);
    EXPECT_NE(page.text.find("make it blue"), std::string::npos);
    // These fragments are searched for in the whole page, so the page's own markup cannot use them
    // either: adding an <img or a plain <script> tag there fails this test.
    for (const char* raw : {"<img", "<script>", "<b>kind", "<i>"})
        EXPECT_EQ(page.text.find(raw), std::string::npos) << raw;
    EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

TEST_F(AdminPage, operators_queue_pause_and_cancel_only_with_the_session_form_token) {
    link(token_id, "founder@example.com", "Acme");
    restart([](ServerOptions& o) { o.plan_hold_sec = 0; });
    // This request makes the machine known to the server, so its id can be looked up next.
    post("/plan", plan_body("m1"), token);
    const std::string id = std::to_string(machine_id("m1"));
    const std::string cookie = sign_in();
    const std::string csrf = get("/admin", "", cookie).csrf();
    ASSERT_EQ(csrf.size(), 32u);

    // The prompt has the CRLF line ends that browsers send from a text area, and the file list has
    // stray spaces and a trailing comma.
    const httplib::Params task = {{"machine_id", id},
                                  {"channel", "background"},
                                  {"title", "launch"},
                                  {"prompt", "Write\r\nthe launch post."},
                                  {"files", " README.md , notes.txt,"}};
    httplib::Params no_token = task;
    EXPECT_EQ(post_form("/admin/task", no_token, cookie).status, 403);
    // Each variant starts from a fresh copy: Params is a multimap, so a second emplace of "csrf"
    // would keep both values.
    httplib::Params wrong_token = task;
    wrong_token.emplace("csrf", std::string(32, '0'));
    EXPECT_EQ(post_form("/admin/task", wrong_token, cookie).status, 403);
    // The right form token without the cookie: it counts only together with its session.
    httplib::Params signed_out = task;
    signed_out.emplace("csrf", csrf);
    EXPECT_EQ(post_form("/admin/task", signed_out).status, 403);
    EXPECT_TRUE(tasks().empty());

    httplib::Params good = task;
    good.emplace("csrf", csrf);
    const Answer queued = post_form("/admin/task", good, cookie);
    EXPECT_EQ(queued.status, 200);
    EXPECT_NE(queued.text.find("is queued"), std::string::npos);
    ASSERT_EQ(tasks().size(), 1u);
    EXPECT_EQ(tasks()[0].prompt, "Write\nthe launch post.");
    // The list is split at commas, each name is trimmed and the empty piece after the last comma
    // is dropped, which leaves two names.
    EXPECT_EQ(tasks()[0].need_files, (std::vector<std::string>{"README.md", "notes.txt"}));

    // A prompt of one space counts as empty.
    httplib::Params empty_prompt = {{"machine_id", id}, {"channel", "background"}, {"prompt", " "}, {"csrf", csrf}};
    EXPECT_EQ(post_form("/admin/task", empty_prompt, cookie).status, 400);
    httplib::Params bad_file = {
        {"machine_id", id}, {"channel", "c"}, {"prompt", "p"}, {"files", "../x"}, {"csrf", csrf}};
    EXPECT_EQ(post_form("/admin/task", bad_file, cookie).status, 400);
    httplib::Params no_machine = {{"machine_id", "999"}, {"channel", "c"}, {"prompt", "p"}, {"csrf", csrf}};
    EXPECT_EQ(post_form("/admin/task", no_machine, cookie).status, 400);
    EXPECT_EQ(tasks().size(), 1u);

    EXPECT_EQ(post_form("/admin/pause", {{"machine_id", id}, {"csrf", csrf}}, cookie).status, 303);
    // The task is still queued here, yet the exact match shows that a paused machine is told only
    // of the pause.
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json, (Json{{"brand", "Acme"}, {"paused", true}}));
    EXPECT_EQ(post_form("/admin/resume", {{"machine_id", id}, {"csrf", csrf}}, cookie).status, 303);

    const std::string task_id = std::to_string(tasks()[0].id);
    EXPECT_EQ(post_form("/admin/cancel", {{"task_id", task_id}, {"csrf", csrf}}, cookie).status, 303);
    EXPECT_EQ(tasks()[0].status, "cancelled");
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("type", ""), "idle");
    // A task that is already cancelled cannot be cancelled again.
    EXPECT_EQ(post_form("/admin/cancel", {{"task_id", task_id}, {"csrf", csrf}}, cookie).status, 400);

    EXPECT_EQ(post_form("/admin/logout", {{"csrf", csrf}}, cookie).status, 303);
    // The old cookie is sent once more: signing out has to end the session on the server, not just
    // in the browser.
    EXPECT_EQ(get("/admin", "", cookie).text.find("Machines"), std::string::npos);
}
