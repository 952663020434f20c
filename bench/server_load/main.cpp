// Load on velto-server from a second process over loopback: many machines, each posting "/plan" and
// "/log" the way the app does (a new connection per request). Every machine has tasks queued; it
// reports each one it gets (a work-done event in its next batch, the outcome in its next plan
// request). Reports requests per second and latency percentiles, checks that every acknowledged
// event is stored, and counts tasks handed out twice and tasks lost.
//
// Runs: the SQLite store in one process; the same with slow clients beside the load (connections
// that send one header line every few seconds); and two processes on one PostgreSQL database (a
// throw-away cluster made by scripts/pg-test-cluster.sh), requests alternating between them as a
// load balancer would.
#include <arpa/inet.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "tests/support/read_line.h"
#include "tools/server/machines.h"
#include "tools/server/store.h"

using namespace velto;
using velto::test::read_line;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    std::string server = VELTO_SERVER_BIN;
    std::string cluster_script = VELTO_SOURCE_DIR "/scripts/pg-test-cluster.sh";
    std::vector<int> machines = {100, 1000};
    int max_requests = 12'000;  // per run: rounds per machine = max_requests / (2 * machines)
    int seconds = 120;          // per run: no new round starts after this
    int threads = 16;           // each server's request threads
    int pace_ms = 0;            // 0: each machine sends as fast as it is answered; else one round per pace
    int rounds = 0;             // 0: from max_requests
    int tasks = 2;              // queued per machine before the run
    int slow = 200;             // slow connections of the slow-client run (0: no such run)
    int slow_line_ms = 5000;    // a slow connection sends one header line this often
    bool sqlite = true;
    bool postgres = true;
};

// Where the counts come from after a run.
struct Database {
    std::filesystem::path sqlite_file;
    std::string postgres_url;
};

struct RunResult {
    std::string label;
    int machines = 0;
    std::size_t requests = 0;
    std::size_t failed = 0;
    double seconds = 0;
    std::vector<double> plan_ms;
    std::vector<double> log_ms;
    std::int64_t events_acked = 0;
    std::int64_t events_stored = 0;
    std::int64_t tasks = 0;
    std::int64_t twice = 0;
    std::int64_t lost = 0;
};

Json plan_body(const std::string& machine, int round, const Json& outcome) {
    Json manifest = Json::array();
    for (int i = 0; i < 50; ++i)
        manifest.push_back(Json{{"path", "src/file" + std::to_string(i) + ".md"}, {"size", 1000 + i}, {"mtime", 1'700'000'000 + i}});
    Json git = Json::array();
    for (int i = 0; i < 10; ++i) git.push_back("abc12" + std::to_string(i) + " change number " + std::to_string(i));
    return Json{{"machine", machine},
                {"version", "1.4.5"},
                {"mode", "background"},
                {"state",
                 {{"workspace", "/Users/someone/VELTO-Workspace"},
                  {"idle_sec", round * 5},
                  {"manifest", manifest},
                  {"git_log", git},
                  {"founder_words", {{{"ts", 1'700'000'000}, {"text", "please tidy the landing page"}}}},
                  {"files", Json::object()},
                  {"pending_prompt", nullptr},
                  {"last_outcome", outcome},
                  {"now", 1'700'000'000 + round}}}};
}

constexpr int kEventsPerBatch = 11;

Json log_body(const std::string& machine, int round, const std::string& finished_title) {
    Json events = Json::array();
    events.push_back(Json{{"kind", "trace"}, {"summary", "did the work"}, {"payload", "zeph-background"},
                          {"content", std::string(4000, 't')}});
    if (!finished_title.empty())
        events.push_back(Json{{"kind", "work-done"}, {"summary", "done well"}, {"payload", finished_title}});
    while (static_cast<int>(events.size()) < kEventsPerBatch)
        events.push_back(Json{{"kind", "log"},
                              {"summary", std::to_string(1'700'000'000 + round) + " IDLE: nothing to do right now " +
                                              std::to_string(events.size())}});
    return Json{{"machine", machine}, {"events", events}};
}

// One number from the database: SQL with "?1" as the machine-name prefix.
std::int64_t count(const Database& db, const std::string& sqlite_sql, const std::string& pg_sql, const std::string& prefix) {
    std::int64_t n = -1;
    if (!db.postgres_url.empty()) {
        PGconn* conn = PQconnectdb(db.postgres_url.c_str());
        const char* values[] = {prefix.c_str()};
        PGresult* res = PQexecParams(conn, pg_sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) n = std::atoll(PQgetvalue(res, 0, 0));
        else std::fprintf(stderr, "count failed: %s\n", PQerrorMessage(conn));
        PQclear(res);
        PQfinish(conn);
        return n;
    }
    sqlite3* s = nullptr;
    if (sqlite3_open_v2(db.sqlite_file.c_str(), &s, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(s, sqlite_sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(s);
    return n;
}

std::int64_t stored_events(const Database& db, const std::string& prefix) {
    return count(db,
                 "SELECT COUNT(*) FROM events e JOIN machines m ON m.id = e.machine_id "
                 "WHERE substr(m.name, 1, length(?1)) = ?1",
                 "SELECT COUNT(*) FROM events e JOIN machines m ON m.id = e.machine_id "
                 "WHERE left(m.name, length($1)) = $1",
                 prefix);
}

std::int64_t unfinished_tasks(const Database& db, const std::string& prefix) {
    return count(db,
                 "SELECT COUNT(*) FROM tasks k JOIN machines m ON m.id = k.machine_id "
                 "WHERE substr(m.name, 1, length(?1)) = ?1 AND k.status <> 'done'",
                 "SELECT COUNT(*) FROM tasks k JOIN machines m ON m.id = k.machine_id "
                 "WHERE left(m.name, length($1)) = $1 AND k.status <> 'done'",
                 prefix);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

// A running velto-server.
struct ServerChild {
    platform::Process process;
    int port = 0;
};

std::optional<ServerChild> start_server(const Settings& s, const std::filesystem::path& data, const std::string& database) {
    std::vector<std::string> args = {"serve", "--data", data.string(), "--port", "0", "--quiet", "--hold", "0",
                                     "--threads", std::to_string(s.threads), "--per-address", "100000"};
    if (!database.empty()) args.insert(args.end(), {"--database", database});
    auto server = platform::Process::start({.program = s.server, .args = args, .out = platform::Stdio::Pipe,
                                            .err = platform::Stdio::Inherit});
    if (!server) return std::nullopt;
    const auto out = server->take_stdout();
    const std::string line = read_line(out.get(), std::chrono::seconds(30));
    const auto colon = line.rfind(':');
    if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "the server did not start: %s\n", line.c_str());
        return std::nullopt;
    }
    return ServerChild{std::move(*server), std::stoi(line.substr(colon + 1))};
}

void stop_server(ServerChild& child) {
    ::kill(child.process.pid(), SIGTERM);
    (void)child.process.wait();
}

// Connections that send a request line, then one header line every `line_ms`, and start again when
// the server closes them; they run until `stop`.
class SlowClients {
public:
    SlowClients(int port, int count, int line_ms) : port_(port), line_ms_(line_ms) {
        for (int i = 0; i < count; ++i) fds_.push_back(open());
        thread_ = std::thread([this] { drip(); });
    }
    ~SlowClients() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    std::size_t reopened() const { return reopened_; }

private:
    int open() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            (void)::send(fd, "POST /log HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
        return fd;
    }
    void drip() {
        auto next = Clock::now();
        while (!stop_) {
            next += std::chrono::milliseconds(line_ms_);
            while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int& fd : fds_) {
                if (::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) == 11) continue;
                ::close(fd);
                fd = open();
                ++reopened_;
            }
        }
    }

    int port_;
    int line_ms_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::thread thread_;
};

RunResult run(const Settings& s, const std::vector<int>& ports, const std::string& token, int machines,
              const Database& db, const std::string& label, const std::string& prefix) {
    RunResult r;
    r.label = label;
    r.machines = machines;
    const int rounds = s.rounds > 0 ? s.rounds : std::max(s.tasks + 1, s.max_requests / (2 * machines));
    std::mutex mu;
    std::atomic<std::int64_t> acked{0};
    std::atomic<std::size_t> failed{0};
    std::map<std::int64_t, int> handed;
    const auto deadline = Clock::now() + std::chrono::seconds(s.seconds);

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int m = 0; m < machines; ++m) {
        threads.emplace_back([&, m] {
            const std::string name = prefix + std::to_string(m);
            const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
            std::vector<double> plan_ms, log_ms;
            std::vector<std::int64_t> got;
            Json outcome = nullptr;
            ++ready;
            while (!go) std::this_thread::yield();
            // Paced machines start spread over one round, as real ones would be.
            auto next_round = Clock::now() + std::chrono::milliseconds(s.pace_ms > 0 ? (m * 7919) % s.pace_ms : 0);
            for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
                std::this_thread::sleep_until(next_round);
                next_round += std::chrono::milliseconds(s.pace_ms);
                std::string finished;
                for (int kind = 0; kind < 2; ++kind) {
                    const std::string body = dump_compact(kind == 0 ? plan_body(name, round, outcome)
                                                                    : log_body(name, round, finished));
                    // A new client per request, as the app makes; requests alternate between the processes.
                    const int port = ports[static_cast<std::size_t>(m + round + kind) % ports.size()];
                    httplib::Client cli("127.0.0.1", port);
                    cli.set_connection_timeout(std::chrono::seconds(30));
                    cli.set_read_timeout(std::chrono::seconds(60));
                    const auto t0 = Clock::now();
                    auto res = cli.Post(kind == 0 ? "/plan" : "/log", auth, body, "application/json");
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    if (!res || res->status != 200) {
                        ++failed;
                        continue;
                    }
                    (kind == 0 ? plan_ms : log_ms).push_back(ms);
                    if (kind == 1) acked += kEventsPerBatch;
                    if (kind == 0) {
                        const auto answer = parse_json(res->body);
                        if (answer && answer->value("type", "") == "prompt") {
                            got.push_back((*answer)["task_id"].get<std::int64_t>());
                            finished = (*answer)["title"].get<std::string>();
                            // The run ends at once; the next request carries its outcome.
                            outcome = Json{{"channel", "background"}, {"title", finished}, {"ok", true},
                                           {"summary", "done well"}, {"finished_at", 1'700'000'000 + round}};
                        }
                    }
                }
            }
            std::lock_guard lock(mu);
            r.plan_ms.insert(r.plan_ms.end(), plan_ms.begin(), plan_ms.end());
            r.log_ms.insert(r.log_ms.end(), log_ms.begin(), log_ms.end());
            for (auto id : got) ++handed[id];
        });
    }
    while (ready < machines) std::this_thread::yield();
    start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.failed = failed;
    r.requests = r.plan_ms.size() + r.log_ms.size() + r.failed;
    r.events_acked = acked;
    r.events_stored = stored_events(db, prefix);
    r.tasks = static_cast<std::int64_t>(machines) * s.tasks;
    for (const auto& [id, times] : handed) r.twice += times > 1 ? 1 : 0;
    // Lost: queued and never handed out, or handed out and never finished, by the end of the run.
    r.lost = unfinished_tasks(db, prefix);
    return r;
}

void print_header() {
    std::printf("%-34s %8s %9s %8s %8s %8s %8s %8s %8s %8s %7s %9s %9s %6s %6s %5s\n", "run", "machines", "requests",
                "seconds", "req/s", "p50 ms", "p99 ms", "plan p99", "log p99", "max ms", "failed", "events", "kept",
                "tasks", "twice", "lost");
}

bool print(const RunResult& r) {
    std::vector<double> all = r.plan_ms;
    all.insert(all.end(), r.log_ms.begin(), r.log_ms.end());
    const bool good = r.failed == 0 && r.events_acked == r.events_stored && r.twice == 0 && r.lost == 0;
    std::printf("%-34s %8d %9zu %8.2f %8.0f %8.2f %8.2f %8.2f %8.2f %8.2f %7zu %9lld %9lld %6lld %6lld %5lld %s\n",
                r.label.c_str(), r.machines, r.requests, r.seconds, static_cast<double>(r.requests) / r.seconds,
                percentile(all, 0.5), percentile(all, 0.99), percentile(r.plan_ms, 0.99), percentile(r.log_ms, 0.99),
                percentile(all, 1.0), r.failed, static_cast<long long>(r.events_acked),
                static_cast<long long>(r.events_stored), static_cast<long long>(r.tasks),
                static_cast<long long>(r.twice), static_cast<long long>(r.lost), good ? "ok" : "LOSS OR FAILURES");
    std::fflush(stdout);
    return good;
}

// Makes the run's machines known and queues `tasks` tasks for each, in one step through the store
// itself (the command line would take a process per task).
bool queue_tasks(const Settings& s, const std::filesystem::path& data, const std::string& database,
                 const std::string& prefix, int machines) {
    auto store = teamserver::Store::open(teamserver::StoreLocation{data, database, 1});
    if (!store) {
        std::fprintf(stderr, "cannot open the store: %s\n", store.error().c_str());
        return false;
    }
    auto done = (*store)->transact([&](teamserver::Db& db) {
        for (int m = 0; m < machines; ++m) {
            const auto id = teamserver::touch_machine(db, 1, prefix + std::to_string(m), 1);
            for (int k = 0; k < s.tasks; ++k) {
                std::string title = "t";
                title += std::to_string(m);
                title += '-';
                title += std::to_string(k);
                (void)teamserver::add_task(db, id, teamserver::NewTask{"background", title, "Do it.", {}}, 1);
            }
        }
        return true;
    });
    if (!done) std::fprintf(stderr, "cannot queue the tasks: %s\n", done.error().c_str());
    return static_cast<bool>(done);
}

// A data folder with a linked token; the token.
std::optional<std::string> prepare(const Settings& s, const std::filesystem::path& data, const std::string& database) {
    auto cli = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--data", data.string()});
        if (!database.empty()) args.insert(args.end(), {"--database", database});
        return platform::run_capture({.program = s.server, .args = std::move(args)});
    };
    auto made = cli({"token", "add", "--label", "bench"});
    if (!made || made->status != 0) {
        std::fprintf(stderr, "cannot run %s\n", s.server.c_str());
        return std::nullopt;
    }
    auto linked = cli({"token", "link", "1", "bench@example.com", "--brand", "Bench"});
    if (!linked || linked->status != 0) return std::nullopt;
    return made->out.substr(0, made->out.find('\n'));
}

// The SQLite runs: one process; the machine counts, then the largest again beside slow clients.
bool sqlite_runs(const Settings& s, const std::filesystem::path& root) {
    const auto data = root / "sqlite";
    const auto token = prepare(s, data, "");
    if (!token) return false;
    auto server = start_server(s, data, "");
    if (!server) return false;
    const Database db{data / "velto-server.db", ""};
    bool ok = true;
    for (int machines : s.machines) {
        const std::string prefix = "sqlite-" + std::to_string(machines) + "-";
        ok = queue_tasks(s, data, "", prefix, machines) && ok;
        ok = print(run(s, {server->port}, *token, machines, db, "SQLite, 1 process", prefix)) && ok;
    }
    if (s.slow > 0 && !s.machines.empty()) {
        const int machines = s.machines.back();
        const std::string prefix = "slow-" + std::to_string(machines) + "-";
        ok = queue_tasks(s, data, "", prefix, machines) && ok;
        SlowClients slow(server->port, s.slow, s.slow_line_ms);
        const std::string label = "SQLite, 1 process, " + std::to_string(s.slow) + " slow";
        ok = print(run(s, {server->port}, *token, machines, db, label, prefix)) && ok;
        std::printf("  (slow connections closed by the server and opened again: %zu)\n", slow.reopened());
    }
    stop_server(*server);
    return ok;
}

// Two processes on one PostgreSQL database in a throw-away cluster.
bool postgres_runs(const Settings& s, const std::filesystem::path& root) {
    const auto state = root / "pg.state";
    auto started = platform::run_capture({.program = s.cluster_script, .args = {"start", state.string()}});
    if (!started || started->status != 0) {
        std::fprintf(stderr, "cannot start a PostgreSQL cluster: %s\n", started ? started->err.c_str() : "");
        return false;
    }
    std::string url;
    {
        std::ifstream in(state);
        std::getline(in, url);
    }
    bool ok = true;
    const auto a = root / "pg-a", b = root / "pg-b";
    const auto token = prepare(s, a, url);
    auto one = token ? start_server(s, a, url) : std::nullopt;
    auto two = token ? start_server(s, b, url) : std::nullopt;
    if (one && two) {
        const Database db{{}, url};
        for (int machines : s.machines) {
            if (machines != s.machines.back()) continue;
            const std::string prefix = "pg-" + std::to_string(machines) + "-";
            ok = queue_tasks(s, a, url, prefix, machines) && ok;
            ok = print(run(s, {one->port, two->port}, *token, machines, db, "PostgreSQL, 2 processes", prefix)) && ok;
        }
        if (s.slow > 0) {
            const int machines = s.machines.back();
            const std::string prefix = "pgslow-" + std::to_string(machines) + "-";
            ok = queue_tasks(s, a, url, prefix, machines) && ok;
            SlowClients slow_one(one->port, s.slow / 2, s.slow_line_ms);
            SlowClients slow_two(two->port, s.slow - s.slow / 2, s.slow_line_ms);
            const std::string label = "PostgreSQL, 2 processes, " + std::to_string(s.slow) + " slow";
            ok = print(run(s, {one->port, two->port}, *token, machines, db, label, prefix)) && ok;
        }
    } else {
        ok = false;
    }
    if (one) stop_server(*one);
    if (two) stop_server(*two);
    (void)platform::run_capture({.program = s.cluster_script, .args = {"stop", state.string()}});
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--sqlite-only") { s.postgres = false; continue; }
        if (key == "--postgres-only") { s.sqlite = false; continue; }
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (key == "--server") s.server = value;
        else if (key == "--requests") s.max_requests = std::stoi(value);
        else if (key == "--seconds") s.seconds = std::stoi(value);
        else if (key == "--threads") s.threads = std::stoi(value);
        else if (key == "--pace-ms") s.pace_ms = std::stoi(value);
        else if (key == "--rounds") s.rounds = std::stoi(value);
        else if (key == "--tasks") s.tasks = std::stoi(value);
        else if (key == "--slow") s.slow = std::stoi(value);
        else if (key == "--machines") {
            s.machines.clear();
            for (std::size_t at = 0; at <= value.size();) {
                const std::size_t comma = std::min(value.find(',', at), value.size());
                s.machines.push_back(std::stoi(value.substr(at, comma - at)));
                at = comma + 1;
            }
        }
    }
    char tmpl[] = "/tmp/velto-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path root(tmpl);

    std::printf("velto-server load, loopback, %d request threads per process, new connection per request, %s,\n"
                "%d tasks queued per machine, each reported in its next round; slow clients send one header "
                "line every %d ms\n",
                s.threads,
                s.pace_ms > 0 ? ("each machine one /plan and one /log every " + std::to_string(s.pace_ms) + " ms").c_str()
                              : "each machine sending as fast as it is answered",
                s.tasks, s.slow_line_ms);
    print_header();
    bool ok = true;
    if (s.sqlite) ok = sqlite_runs(s, root) && ok;
    if (s.postgres) ok = postgres_runs(s, root) && ok;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return ok ? 0 : 1;
}
