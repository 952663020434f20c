// Load on velto-server from a second process over loopback: many machines, each posting "/plan" and
// "/log" the way the app does (a new connection per request). Reports requests per second and
// latency percentiles, and checks that every acknowledged event is in the database.
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "tests/support/read_line.h"

using namespace velto;
using velto::test::read_line;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    std::string server = VELTO_SERVER_BIN;
    std::vector<int> machines = {100, 1000};
    int max_requests = 12'000;  // per run: rounds per machine = max_requests / (2 * machines)
    int seconds = 120;          // per run: no new round starts after this
    int threads = 16;           // the server's request threads
    int pace_ms = 0;            // 0: each machine sends as fast as it is answered; else one round per pace
    int rounds = 0;             // 0: from max_requests
};

struct RunResult {
    int machines = 0;
    std::size_t requests = 0;
    std::size_t failed = 0;
    double seconds = 0;
    std::vector<double> plan_ms;
    std::vector<double> log_ms;
    std::int64_t events_acked = 0;
    std::int64_t events_stored = 0;
};

Json plan_body(const std::string& machine, int round) {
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
                  {"last_outcome",
                   {{"channel", "background"}, {"title", "work"}, {"ok", true}, {"summary", "+1 added"},
                    {"finished_at", 1'700'000'000 + round}}},
                  {"now", 1'700'000'000 + round}}}};
}

constexpr int kEventsPerBatch = 11;

Json log_body(const std::string& machine, int round) {
    Json events = Json::array();
    events.push_back(Json{{"kind", "trace"}, {"summary", "did the work"}, {"payload", "zeph-background"},
                          {"content", std::string(4000, 't')}});
    for (int i = 0; i < kEventsPerBatch - 1; ++i)
        events.push_back(Json{{"kind", "log"},
                              {"summary", std::to_string(1'700'000'000 + round) + " IDLE: nothing to do right now " +
                                              std::to_string(i)}});
    return Json{{"machine", machine}, {"events", events}};
}

std::int64_t stored_events(const std::filesystem::path& db_file, const std::string& prefix) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const char* sql =
            "SELECT COUNT(*) FROM events e JOIN machines m ON m.id = e.machine_id WHERE substr(m.name, 1, ?2) = ?1";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, prefix.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 2, static_cast<int>(prefix.size()));
            if (sqlite3_step(st) == SQLITE_ROW) count = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

RunResult run(const Settings& s, int port, const std::string& token, int machines, const std::filesystem::path& db) {
    RunResult r;
    r.machines = machines;
    const int rounds = s.rounds > 0 ? s.rounds : std::max(1, s.max_requests / (2 * machines));
    const std::string prefix = "bench-" + std::to_string(machines) + "-";
    std::mutex mu;
    std::atomic<std::int64_t> acked{0};
    std::atomic<std::size_t> failed{0};
    const auto deadline = Clock::now() + std::chrono::seconds(s.seconds);
    // Bodies are built before the clock starts; the server's work is what is measured.
    std::vector<std::string> plan_bodies, log_bodies;
    for (int round = 0; round < rounds; ++round) {
        plan_bodies.push_back(dump_compact(plan_body("MACHINE", round)));
        log_bodies.push_back(dump_compact(log_body("MACHINE", round)));
    }
    auto named = [](std::string body, const std::string& name) {
        body.replace(body.find("MACHINE"), 7, name);
        return body;
    };

    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto start = std::make_shared<Clock::time_point>();
    for (int m = 0; m < machines; ++m) {
        threads.emplace_back([&, m] {
            const std::string name = prefix + std::to_string(m);
            const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
            std::vector<double> plan_ms, log_ms;
            ++ready;
            while (!go) std::this_thread::yield();
            // Paced machines start spread over one round, as real ones would be.
            auto next_round = Clock::now() + std::chrono::milliseconds(s.pace_ms > 0 ? (m * 7919) % s.pace_ms : 0);
            for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
                std::this_thread::sleep_until(next_round);
                next_round += std::chrono::milliseconds(s.pace_ms);
                for (int kind = 0; kind < 2; ++kind) {
                    const std::string body = named(kind == 0 ? plan_bodies[round] : log_bodies[round], name);
                    // A new client per request: the app opens a new connection for each exchange.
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
                }
            }
            std::lock_guard lock(mu);
            r.plan_ms.insert(r.plan_ms.end(), plan_ms.begin(), plan_ms.end());
            r.log_ms.insert(r.log_ms.end(), log_ms.begin(), log_ms.end());
        });
    }
    while (ready < machines) std::this_thread::yield();
    *start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - *start).count();
    r.failed = failed;
    r.requests = r.plan_ms.size() + r.log_ms.size() + r.failed;
    r.events_acked = acked;
    r.events_stored = stored_events(db, prefix);
    return r;
}

void print(const RunResult& r) {
    std::vector<double> all = r.plan_ms;
    all.insert(all.end(), r.log_ms.begin(), r.log_ms.end());
    std::printf("%8d %9zu %8.2f %9.0f %8.2f %8.2f %8.2f %8.2f %8.2f %7zu %11lld %11lld %s\n", r.machines, r.requests,
                r.seconds, static_cast<double>(r.requests) / r.seconds, percentile(all, 0.5), percentile(all, 0.99),
                percentile(r.plan_ms, 0.99), percentile(r.log_ms, 0.99), percentile(all, 1.0), r.failed,
                static_cast<long long>(r.events_acked), static_cast<long long>(r.events_stored),
                r.failed == 0 && r.events_acked == r.events_stored ? "nothing lost" : "LOSS OR FAILURES");
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--server") s.server = value;
        else if (key == "--requests") s.max_requests = std::stoi(value);
        else if (key == "--seconds") s.seconds = std::stoi(value);
        else if (key == "--threads") s.threads = std::stoi(value);
        else if (key == "--pace-ms") s.pace_ms = std::stoi(value);
        else if (key == "--rounds") s.rounds = std::stoi(value);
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
    const std::filesystem::path data = std::filesystem::path(tmpl) / "data";
    auto cli = [&](std::vector<std::string> args) {
        args.push_back("--data");
        args.push_back(data.string());
        return platform::run_capture({.program = s.server, .args = std::move(args)});
    };
    auto made = cli({"token", "add", "--label", "bench"});
    if (!made || made->status != 0) {
        std::fprintf(stderr, "cannot run %s\n", s.server.c_str());
        return 1;
    }
    const std::string token = made->out.substr(0, made->out.find('\n'));
    (void)cli({"token", "link", "1", "bench@example.com", "--brand", "Bench"});

    auto server = platform::Process::start(
        {.program = s.server,
         .args = {"serve", "--data", data.string(), "--port", "0", "--quiet", "--hold", "0", "--threads",
                  std::to_string(s.threads)},
         .out = platform::Stdio::Pipe});
    if (!server) return 1;
    const auto out = server->take_stdout();
    const std::string line = read_line(out.get(), std::chrono::seconds(30));
    const auto colon = line.rfind(':');
    if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "the server did not start: %s\n", line.c_str());
        return 1;
    }
    const int port = std::stoi(line.substr(colon + 1));

    std::printf("velto-server load, loopback, %d server threads, new connection per request, %s\n", s.threads,
                s.pace_ms > 0 ? ("each machine one /plan and one /log every " + std::to_string(s.pace_ms) + " ms").c_str()
                              : "each machine sending as fast as it is answered");
    std::printf("%8s %9s %8s %9s %8s %8s %8s %8s %8s %7s %11s %11s\n", "machines", "requests", "seconds", "req/s",
                "p50 ms", "p99 ms", "plan p99", "log p99", "max ms", "failed", "events sent", "events kept");
    bool ok = true;
    for (int machines : s.machines) {
        const RunResult r = run(s, port, token, machines, data / "velto-server.db");
        print(r);
        ok = ok && r.failed == 0 && r.events_acked == r.events_stored;
    }
    ::kill(server->pid(), SIGTERM);
    (void)server->wait();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return ok ? 0 : 1;
}
