/*
 * Runs a TeamServer on a local port for each test and talks to it over HTTP, while a second Store
 * on the same data arranges and checks rows directly. SetUp opens that store and creates a token
 * before the server starts, and the private start and stop pair owns the serving thread. The
 * server and the helpers that queue tasks read the same atomic clock, so a test moves time for
 * both by changing it. Failures inside the helpers are recorded as test failures, and those that
 * return a value then give back an empty or zero one.
 */
#include "tests/team_server/server_fixture.h"

#include "tests/support/wait.h"

namespace velto::teamserver::test {
namespace {

Answer to_answer(const httplib::Result& res) {
    Answer a;
    // A refused connection becomes status 0 instead of an error, which lets start() keep asking
    // until the server listens.
    if (!res) return a;
    a.status = res->status;
    a.text = res->body;
    a.headers = res->headers;
    if (auto parsed = parse_json(res->body)) a.json = *parsed;
    return a;
}

// An empty token or cookie leaves its header out entirely, so the server sees a request without
// credentials rather than with blank ones.
httplib::Headers auth(const std::string& token, const std::string& cookie = {}) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
}

}  // namespace

void ServerTest::SetUp() {
    options.data_dir = data.path() / "server";
    options.database = database;
    // Server threads read the clock while the test moves it, hence the atomic load.
    options.clock = [this] { return clock.load(); };
    options.log_requests = false;
    options.threads = 8;
    auto opened = Store::open(StoreLocation{options.data_dir, database, 2});
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    auto made = store->transact([&](Db& db) { return add_token(db, "test", kStart); });
    ASSERT_TRUE(made);
    token = made->token;
    token_id = made->id;
    start();
}

// The store stays open here. A subclass that owns the database must reset the store in its own
// TearDown, since its members are destroyed before those of this class.
void ServerTest::TearDown() { stop(); }

void ServerTest::start() {
    auto created = TeamServer::create(options);
    ASSERT_TRUE(created) << created.error();
    server = std::move(*created);
    // Binding on this thread makes the port known before the first request and reports a bind
    // error here.
    auto port = server->bind();
    ASSERT_TRUE(port) << port.error();
    // The thread holds only a raw pointer, so the server must outlive it.
    serving = std::thread([s = server.get()] { s->serve(); });
    // Listening once the root page answers.
    ASSERT_TRUE(velto::test::wait_until([&] { return get("/").status == 200; }));
}

// The order matters: stop() lets serve() return, join waits for that, and only then is the server
// destroyed. The checks allow for a start that failed halfway.
void ServerTest::stop() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    server.reset();
}

// The tweak edits the shared options, so its changes also hold for later restarts in the same
// test.
void ServerTest::restart(const std::function<void(ServerOptions&)>& tweak) {
    stop();
    tweak(options);
    start();
}

Answer ServerTest::post(const std::string& path, const Json& body, const std::string& tok) const {
    return post_raw(path, dump_compact(body), "application/json", tok);
}

Answer ServerTest::post_raw(const std::string& path, const std::string& body, const std::string& content_type,
                            const std::string& tok) const {
    // Each request has its own client, so no connection or cookie carries over from one to the
    // next.
    httplib::Client cli("127.0.0.1", server->port());
    cli.set_read_timeout(std::chrono::seconds(20));
    return to_answer(cli.Post(path.c_str(), auth(tok), body, content_type.c_str()));
}

Answer ServerTest::get(const std::string& path, const std::string& tok, const std::string& cookie) const {
    httplib::Client cli("127.0.0.1", server->port());
    cli.set_read_timeout(std::chrono::seconds(20));
    return to_answer(cli.Get(path.c_str(), auth(tok, cookie)));
}

Answer ServerTest::post_form(const std::string& path, const httplib::Params& form, const std::string& cookie) const {
    httplib::Client cli("127.0.0.1", server->port());
    return to_answer(cli.Post(path.c_str(), auth({}, cookie), form));
}

// The "now" value equals kStart and does not follow the test clock.
Json ServerTest::plan_body(const std::string& machine, Json last_outcome, Json files) {
    return Json{{"machine", machine},
                {"version", "1.4.5"},
                {"mode", "background"},
                {"state",
                 {{"workspace", "/home/u/VELTO-Workspace"},
                  {"idle_sec", 42},
                  {"manifest", Json::array({Json{{"path", "a.txt"}, {"size", 3}, {"mtime", 1}}})},
                  {"git_log", Json::array({"abc1234 first"})},
                  {"founder_words", Json::array({Json{{"ts", 5}, {"text", "make it blue"}}})},
                  {"files", std::move(files)},
                  {"pending_prompt", nullptr},
                  {"last_outcome", std::move(last_outcome)},
                  {"now", 1'700'000'000}}}};
}

// There are two layers to check: the transaction can fail, or it can succeed without finding the
// name. Both record a failure and give 0.
std::int64_t ServerTest::machine_id(const std::string& name) {
    auto found = store->transact([&](Db& db) { return resolve_machine(db, name); });
    EXPECT_TRUE(found && *found) << name;
    return found && *found ? (*found)->id : 0;
}

void ServerTest::link(std::int64_t tok, const std::string& email, const std::string& brand) {
    // One transaction covers all three steps, so the running server cannot see an account linked
    // before its brand is set.
    auto done = store->transact([&](Db& db) {
        auto account = account_for_email(db, email, kStart);
        set_brand(db, account.id, brand);
        link_token(db, tok, account.id);
        return true;
    });
    ASSERT_TRUE(done);
}

std::int64_t ServerTest::queue(const std::string& machine, const std::string& title, const std::string& prompt,
                               std::vector<std::string> need_files) {
    // The id is looked up in a transaction of its own, finished before the one that adds the task
    // begins.
    const std::int64_t id = machine_id(machine);
    auto added = store->transact([&](Db& db) {
        return add_task(db, id, NewTask{"background", title, prompt, std::move(need_files)}, clock.load());
    });
    EXPECT_TRUE(added && *added);
    return added && *added ? **added : 0;
}

std::vector<TaskInfo> ServerTest::tasks() {
    auto all = store->transact([](Db& db) { return list_tasks(db, std::nullopt, true); });
    EXPECT_TRUE(all);
    return all ? *all : std::vector<TaskInfo>{};
}

std::vector<EventInfo> ServerTest::events() {
    auto all = store->transact([](Db& db) { return list_events(db, std::nullopt, "", 1'000'000); });
    EXPECT_TRUE(all);
    return all ? *all : std::vector<EventInfo>{};
}

void ServerTest::pause(const std::string& machine, bool paused) {
    const std::int64_t id = machine_id(machine);
    ASSERT_TRUE(store->transact([&](Db& db) {
        set_paused(db, id, paused);
        return true;
    }));
}

// Linking comes first so that the plan request meets an account with a brand. That request also
// carries the machine name that queue() and pause() look up later.
void ServerTest::ready_machine(const std::string& name) {
    link(token_id, "founder@example.com", "Acme");
    ASSERT_EQ(post("/plan", plan_body(name), token).status, 200);
}

}  // namespace velto::teamserver::test
