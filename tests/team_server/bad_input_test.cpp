// Bodies that are huge, not JSON or of the wrong shape; hostile download paths; many machines at once.
// The server answers each with a clear status and error, stays up, and keeps what it stored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/team_server/server_fixture.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

// Drives a live server from the ServerTest fixture with input a well-behaved client would not
// send, and checks the answer, then the store or a follow-up request. Ordinary requests go through
// the fixture's post, post_raw and get; raw_request writes bytes straight to a socket when the
// request line, headers or path must arrive untouched. The fixture's server, token and store are
// shared by the helpers. Checks that nothing was stored hold only while no valid post has come
// before them, so expect_still_serving, which stores an event, runs last where it is used.
class BadInput : public ServerTest {
protected:
    // Sends bytes exactly as given and returns the whole answer text.
    std::string raw_request(const std::string& bytes) const {
        // Reads until the peer closes, so a call returns only once the server has ended the
        // connection. Requests sent this way must either ask for that with Connection: close or be
        // ones the server refuses and hangs up on.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(server->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect gives an empty answer. That still fails the calling test, since callers
        // look for a status line at position 0.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return {};
        }
        (void)!::write(fd, bytes.data(), bytes.size());
        std::string answer;
        char buf[4096];
        // Appends exactly the n bytes read, so binary content with zero bytes in it is kept for
        // the searches that follow.
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return answer;
    }

    void expect_still_serving() {
        // A complete, valid batch with a good token, so anything but 200 means the server was
        // harmed by what came before. It leaves an event for the machine "probe" in the store.
        EXPECT_EQ(
            post("/log", Json{{"machine", "probe"}, {"events", {{{"kind", "log"}, {"summary", "ok"}}}}}, token).status,
            200);
    }
};

// Starts from a valid plan body and replaces only the named members of its state, so a refusal can
// be blamed on that one change. A member is replaced whole, not merged: passing last_outcome with
// only "ok" leaves no other field in it.
Json with_state(const Json& changes) {
    Json body = ServerTest::plan_body("m1");
    for (const auto& [key, value] : changes.items()) body["state"][key] = value;
    return body;
}

}  // namespace

TEST_F(BadInput, plan_bodies_of_the_wrong_shape_are_refused_naming_the_problem_and_store_nothing) {
    struct Case {
        const char* label;
        std::string body;
        std::string error_part;
    };
    // Json reads a braced list as an object only if each element is a pair that starts with a
    // string. So {1} is the array [1], and {{{"path", 1}}} is an array holding the object {"path":
    // 1}. In the UTF-8 case, C3 opens a two-byte character but 28 cannot continue one.
    const std::vector<Case> cases = {
        {"empty body", "", "not JSON"},
        {"truncated object", "{\"machine\":", "not JSON"},
        {"plain text", "hello", "not JSON"},
        {"invalid UTF-8 in a string", "{\"machine\":\"\xC3\x28\"}", "not JSON"},
        {"an array", "[1,2]", "must be a JSON object"},
        {"a string", "\"m1\"", "must be a JSON object"},
        {"no machine", R"({"state":{}})", "\"machine\" is missing"},
        {"numeric machine", R"({"machine":5,"state":{}})", "\"machine\" must be text"},
        {"no state", R"({"machine":"m1"})", "\"state\" must be an object"},
        {"state as a list", R"({"machine":"m1","state":[]})", "\"state\" must be an object"},
        {"numeric version", R"({"machine":"m1","version":3,"state":{}})", "\"version\" must be text"},
        {"idle as text", dump_compact(with_state({{"idle_sec", "3"}})), "state.idle_sec"},
        {"negative idle", dump_compact(with_state({{"idle_sec", -1}})), "state.idle_sec"},
        {"fractional idle", dump_compact(with_state({{"idle_sec", 1.5}})), "state.idle_sec"},
        {"manifest as text", dump_compact(with_state({{"manifest", "a.txt"}})), "state.manifest"},
        {"manifest of numbers", dump_compact(with_state({{"manifest", {1}}})), "state.manifest"},
        {"manifest path a number", dump_compact(with_state({{"manifest", {{{"path", 1}}}}})), "state.manifest[].path"},
        {"git log of numbers", dump_compact(with_state({{"git_log", {1}}})), "state.git_log"},
        {"words without text", dump_compact(with_state({{"founder_words", {{{"ts", 1}}}}})),
         "state.founder_words[].text"},
        {"file text a number", dump_compact(with_state({{"files", {{"a", 1}}}})), "state.files"},
        {"files as a list", dump_compact(with_state({{"files", Json::array()}})), "state.files"},
        {"pending prompt a number", dump_compact(with_state({{"pending_prompt", 5}})), "state.pending_prompt"},
        {"outcome ok as text", dump_compact(with_state({{"last_outcome", {{"ok", "yes"}}}})), "state.last_outcome.ok"},
        {"outcome title a list", dump_compact(with_state({{"last_outcome", {{"ok", true}, {"title", Json::array()}}}})),
         "state.last_outcome.title"},
    };
    for (const auto& c : cases) {
        // The body goes out as text because several cases are not JSON at all and could not be
        // built as a Json value.
        const Answer a = post_raw("/plan", c.body, "application/json", token);
        EXPECT_EQ(a.status, 400) << c.label;
        // This must stop the test, unlike the status check: value() below throws when the answer
        // is not an object.
        ASSERT_TRUE(a.json.is_object()) << c.label << ": " << a.text;
        EXPECT_NE(a.json.value("error", "").find(c.error_part), std::string::npos) << c.label << ": " << a.text;
    }
    // Many cases carry a proper machine name with a bad state. A server that recorded the machine
    // before checking the state would leave "m1" in this list.
    auto machines = store->transact([](Db& db) { return list_machines(db); });
    EXPECT_TRUE(machines->empty());
}

TEST_F(BadInput, a_log_batch_with_one_bad_event_is_refused_whole) {
    // The last case matters most: its first event is valid and only the second is wrong, so it
    // shows that events are not stored one by one as they are checked.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"events as an object", Json{{"machine", "m1"}, {"events", Json::object()}}},
        {"no events", Json{{"machine", "m1"}}},
        {"an event that is a number", Json{{"machine", "m1"}, {"events", {1}}}},
        {"an event without a kind", Json{{"machine", "m1"}, {"events", {{{"summary", "x"}}}}}},
        {"good events then a numeric content",
         Json{{"machine", "m1"},
              {"events", {{{"kind", "log"}, {"summary", "kept?"}}, {{"kind", "file"}, {"content", 5}}}}}},
    };
    for (const auto& [label, body] : cases) {
        const Answer a = post("/log", body, token);
        EXPECT_EQ(a.status, 400) << label;
        EXPECT_TRUE(a.json.contains("error")) << label;
    }
    // Read once after all the cases, so an event kept from any of them, such as "kept?", would
    // show here.
    EXPECT_TRUE(events().empty());
}

TEST_F(BadInput, huge_bodies_are_refused_with_413_and_the_server_carries_on) {
    // One byte over the limit. A body of spaces is not JSON either, so 413 instead of 400 shows
    // that size is judged before the content is parsed.
    const Answer plan = post_raw("/plan", std::string(kPlanBodyMax + 1, ' '), "application/json", token);
    EXPECT_EQ(plan.status, 413);
    // The number is 4 x 1024 x 1024. It is written out here, so a change to the plan limit must be
    // made in this text too.
    EXPECT_EQ(plan.json.value("error", ""), "the body is larger than 4194304 bytes");

    const Answer log = post_raw("/log", std::string(kLogBodyMax + 1, ' '), "application/json", token);
    EXPECT_EQ(log.status, 413);

    // A body sent in chunks, without a length, is cut off at the limit too.
    httplib::Client cli("127.0.0.1", server->port());
    std::size_t sent = 0;
    auto chunked = cli.Post(
        "/plan", {{"Authorization", "Bearer " + token}},
        [&](std::size_t, httplib::DataSink& sink) {
            const std::string piece(64 * 1024, ' ');
            // The sender stops only when it is clearly past the limit. With 4194304 bytes and
            // pieces of 65536, the limit is 64 pieces; the test is first true after 66, so a
            // server that never cut the body off would receive all of them.
            if (sent > kPlanBodyMax + piece.size()) {
                sink.done();
                return true;
            }
            sent += piece.size();
            // A failed write returns false, which makes the client give up the upload when the
            // server has already closed the connection.
            return sink.write(piece.data(), piece.size());
        },
        "application/json");
    // The server may close while the client is still writing, and then the client has no answer to
    // show. The status is checked only if one arrived.
    if (chunked) {
        EXPECT_EQ(chunked->status, 413);
    }

    // Without a token the body is only skipped, and a big one is not read at all.
    const Answer anonymous = post_raw("/log", std::string(512u << 10, 'x'), "application/json", "");
    EXPECT_EQ(anonymous.status, 401);
    const Answer big_anonymous = post_raw("/log", std::string(8u << 20, 'x'), "application/json", "");
    // For 8 MiB the check leaves the exact outcome open and asks only that the request was not
    // accepted.
    EXPECT_NE(big_anonymous.status, 200);
    expect_still_serving();
}

TEST_F(BadInput, deeply_nested_json_is_refused_without_harm) {
    // The brackets balance, so depth is the only thing wrong with this text. Code that recursed
    // once per level could run out of stack on 200,000 of them.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const Answer refused = post_raw("/log", deep, "application/json", token);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json, (Json{{"error", "the body is not JSON: nested deeper than 512 levels"}}));
    // The same nesting inside an event's member, to show that the depth limit holds within a
    // well-formed batch and not just at the top of the body.
    const std::string deep_member = R"({"machine":"m1","events":[{"kind":"x","payload":)" + deep + "}]}";
    EXPECT_EQ(post_raw("/log", deep_member, "application/json", token).status, 400);
    expect_still_serving();
}

TEST_F(BadInput, unknown_paths_and_methods_get_a_json_error) {
    const Answer a = get("/nothing/here", token);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.json, (Json{{"error", "no such path"}}));
    // /log exists for POST; asking for it with GET gives the same 404 as an unknown path.
    EXPECT_EQ(get("/log", token).status, 404);
    const std::string reply = raw_request("NONSENSE\r\n\r\n");
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    expect_still_serving();
}

TEST_F(BadInput, requests_whose_body_framing_is_ambiguous_are_refused_and_close_the_connection) {
    // A proxy in front and this server must never read a different body out of the same bytes.
    const std::string auth = "Authorization: Bearer " + token + "\r\n";
    const struct {
        const char* label;
        std::string headers;
        const char* status;
    } cases[] = {
        {"a length and chunks", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
        {"two lengths", "Content-Length: 4\r\nContent-Length: 5\r\n", "HTTP/1.1 400"},
        {"a coding other than chunked", "Transfer-Encoding: gzip\r\n", "HTTP/1.1 501"},
        {"a folded header line", "Content-Length: 4\r\n X-Folded: yes\r\n", "HTTP/1.1 400"},
        {"a space before the colon", "Content-Length : 4\r\n", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        // The token is valid, so the refusal cannot be about authorization. The body "{}" plus its
        // line end is 4 bytes, matching the length of 4 given in most cases, and a second request
        // follows at once. Nothing asks for the connection to be closed, so the server must do
        // that itself.
        const std::string reply = raw_request("POST /log HTTP/1.1\r\nHost: x\r\n" + auth + c.headers + "\r\n{}\r\n" +
                                              "GET /latest.json HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.label << "\n" << reply.substr(0, 200);
        // The search starts at 1 to pass over the first status line; any later one would be the
        // answer to the GET that was sent behind the body.
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.label << ": a second request was read";
    }
    expect_still_serving();
}

TEST_F(BadInput, download_paths_that_leave_the_releases_folder_are_not_found) {
    const auto releases = options.data_dir / "releases";
    // Makes the releases folder as well as sub. The links added below point out of it, one to a
    // file and one to a whole folder, so a check of the path's text alone would not catch them.
    std::filesystem::create_directories(releases / "sub");
    velto::test::write_text(releases / "sub" / "ok.bin", "fine");
    velto::test::write_text(releases / ".hidden", "hidden");
    velto::test::write_text(data.path() / "outside.txt", "outside");
    std::filesystem::create_symlink(data.path() / "outside.txt", releases / "escape.txt");
    std::filesystem::create_directory_symlink(data.path(), releases / "up");

    // The same escapes are spelled in several ways: %2e is a dot, %2f a slash, %5c a backslash and
    // %00 a zero byte. They go through raw_request so that no client library tidies or re-encodes
    // them first.
    const std::vector<std::string> targets = {
        "/downloads/../velto-server.db",
        "/downloads/%2e%2e/velto-server.db",
        "/downloads/..%2fvelto-server.db",
        "/downloads/sub/../../velto-server.db",
        "/downloads/sub/..%2f..%2fvelto-server.db",
        "/downloads/%2fetc%2fpasswd",
        "/downloads//etc/passwd",
        "/downloads/.hidden",
        "/downloads/escape.txt",
        "/downloads/up/outside.txt",
        "/downloads/sub",
        "/downloads/sub/",
        "/downloads/sub%00/ok.bin",
        "/downloads/sub%5cok.bin",
        "/downloads/missing.bin",
    };
    for (const auto& target : targets) {
        const std::string reply = raw_request("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        // Either status counts as a refusal, because some targets are malformed and others merely
        // name nothing that may be served.
        const bool refused = reply.rfind("HTTP/1.1 404", 0) == 0 || reply.rfind("HTTP/1.1 400", 0) == 0;
        EXPECT_TRUE(refused) << target << "\n" << reply.substr(0, 200);
        // The content is searched as well as the status. SQLite files begin with this text, and
        // "root:" below is typical of /etc/passwd. Since some targets contain "outside" or
        // "hidden" themselves, an answer that echoed the path would fail too.
        EXPECT_EQ(reply.find("SQLite format"), std::string::npos) << target;
        EXPECT_EQ(reply.find("outside"), std::string::npos) << target;
        EXPECT_EQ(reply.find("hidden"), std::string::npos) << target;
        EXPECT_EQ(reply.find("root:"), std::string::npos) << target;
    }
    // The control case: a real file in the same folder is served, so the refusals above do not
    // come from a wrong or empty releases folder.
    EXPECT_EQ(get("/downloads/sub/ok.bin").text, "fine");
}

TEST_F(BadInput, many_machines_posting_at_once_lose_no_event) {
    link(token_id, "founder@example.com", "Acme");
    // Done before the threads start, because they all use the server that this call replaces.
    restart([](ServerOptions& o) { o.plan_hold_sec = 0; });
    constexpr int kMachines = 40;
    constexpr int kRounds = 10;
    // Threads only count their failures here; the verdict is given once, after they have been
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> machines;
    for (int m = 0; m < kMachines; ++m) {
        // m is copied because the loop changes it while the threads run. The rest is taken by
        // reference and stays alive until the joins below.
        machines.emplace_back([&, m] {
            const std::string name = "machine-" + std::to_string(m);
            for (int r = 0; r < kRounds; ++r) {
                if (post("/plan", plan_body(name), token).status != 200) ++failures;
                // A machine sends its next batch only after the last one was answered, so its
                // order is fixed: "0 a", "0 b", "1 a" and so on. Only the order between machines
                // is left to chance.
                const Json batch = {{"machine", name},
                                    {"events",
                                     {{{"kind", "log"}, {"summary", std::to_string(r) + " a"}},
                                      {{"kind", "log"}, {"summary", std::to_string(r) + " b"}}}}};
                if (post("/log", batch, token).status != 200) ++failures;
            }
        });
    }
    for (auto& t : machines) t.join();
    EXPECT_EQ(failures.load(), 0);
    const auto all = events();
    // 40 machines x 10 rounds x 2 events makes 800. With the check below that each name has 20,
    // this also proves that all 40 machines are present.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kMachines * kRounds * 2));
    // Each machine's events keep their order.
    std::map<std::string, std::vector<std::string>> by_machine;
    for (const auto& e : all) by_machine[e.machine].push_back(e.summary);
    for (const auto& [name, summaries] : by_machine) {
        // Stops the test before the loop can index past the end: the last index used is 2 x 9 + 1
        // = 19.
        ASSERT_EQ(summaries.size(), static_cast<std::size_t>(kRounds * 2)) << name;
        for (int r = 0; r < kRounds; ++r) {
            EXPECT_EQ(summaries[2 * r], std::to_string(r) + " a");
            EXPECT_EQ(summaries[2 * r + 1], std::to_string(r) + " b");
        }
    }
}

TEST_F(BadInput, stored_events_survive_a_restart_of_the_server) {
    post("/log", Json{{"machine", "m1"}, {"events", {{{"kind", "log"}, {"summary", "before"}}}}}, token);
    // Changes no option, so the second server differs from the first only in having been started
    // anew. The post after it also needs the old token to be accepted still.
    restart([](ServerOptions&) {});
    post("/log", Json{{"machine", "m1"}, {"events", {{{"kind", "log"}, {"summary", "after"}}}}}, token);
    const auto all = events();
    // Guards the two index reads that follow.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].summary, "before");
    EXPECT_EQ(all[1].summary, "after");
}
