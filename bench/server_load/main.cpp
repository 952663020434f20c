// Load on velto-server from a second process over loopback: many machines, each posting "/plan" and
// "/log" the way the app does (a new connection per request) and as fast as it is answered. Every
// machine has tasks queued; it reports each one it gets (a work-done event with the task's id in its
// next batch, the outcome in its next plan request). One thread drives every machine (epoll), so the
// generator costs little beside the server.
//
// Prints, for SQLite in one process and PostgreSQL with two processes (requests alternating between
// them, as a load balancer would): requests per second, latency p50/p99, CPU per request of the
// server, of the database and of the generator, events acknowledged and kept, tasks handed out twice
// and lost; for PostgreSQL also the statements a request costs (pg_stat_statements, every build) and
// the round trips (the server's own count, printed when it stops). `--compare PATH` runs another
// velto-server build the same way, turn about, side by side.
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/process_cpu.h"
#include "common/json.h"
#include "platform/process.h"
#include "team_server/desk/machines.h"
#include "team_server/store/store.h"
#include "tests/support/read_line.h"

using namespace velto;
using velto::test::read_line;
using Clock = std::chrono::steady_clock;

using velto::bench::cpu_seconds;

namespace {

struct Settings {
    std::vector<std::string> servers = {VELTO_SERVER_BIN};
    std::string cluster_script = VELTO_SOURCE_DIR "/scripts/pg-test-cluster.sh";
    std::vector<int> machines = {1000};
    int seconds = 15;        // per run: no new request starts after this
    int threads = 16;        // each server's request threads
    int db_connections = 0;  // 0: the server's default
    int tasks = 2;           // queued per machine before the run
    int repeat = 1;          // runs of each build, turn about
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
    std::vector<double> ms;
    double server_cpu = 0;          // seconds, every server process
    double database_cpu = 0;        // seconds, the PostgreSQL cluster's processes
    double generator_cpu = 0;       // seconds
    std::int64_t statements = -1;   // PostgreSQL: statements run during the run, every process
    std::int64_t round_trips = -1;  // PostgreSQL: as the servers counted them, if they do
    std::int64_t events_acked = 0;
    std::int64_t events_stored = 0;
    std::int64_t tasks = 0;
    std::int64_t twice = 0;
    std::int64_t lost = 0;
};

constexpr int kEventsPerBatch = 11;

double own_cpu_seconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(index, v.size() - 1)];
}

// The bodies a machine sends, built once; only the outcome and the run's report change.
struct Bodies {
    std::string plan_head;  // up to the last outcome's value
    std::string plan_tail;
    std::string log_head;  // up to the events list's first member
    std::string log_rest;  // the batch's usual events, then the end
};

Bodies bodies_for(const std::string& machine) {
    Json manifest = Json::array();
    for (int i = 0; i < 50; ++i)
        manifest.push_back(
            Json{{"path", "src/file" + std::to_string(i) + ".md"}, {"size", 1000 + i}, {"mtime", 1'700'000'000 + i}});
    Json git = Json::array();
    for (int i = 0; i < 10; ++i) git.push_back("abc12" + std::to_string(i) + " change number " + std::to_string(i));
    const Json plan = {{"machine", machine},
                       {"version", "1.4.5"},
                       {"mode", "background"},
                       {"state",
                        {{"workspace", "/Users/someone/VELTO-Workspace"},
                         {"idle_sec", 5},
                         {"manifest", manifest},
                         {"git_log", git},
                         {"founder_words", {{{"ts", 1'700'000'000}, {"text", "please tidy the landing page"}}}},
                         {"files", Json::object()},
                         {"pending_prompt", nullptr},
                         {"last_outcome", "@OUTCOME@"},
                         {"now", 1'700'000'000}}}};
    Bodies b;
    const std::string text = dump_compact(plan);
    const auto at = text.find("\"@OUTCOME@\"");
    b.plan_head = text.substr(0, at);
    b.plan_tail = text.substr(at + 11);
    Json events = Json::array();
    events.push_back(Json{{"kind", "trace"},
                          {"summary", "did the work"},
                          {"payload", "zeph-background"},
                          {"content", std::string(4000, 't')}});
    for (int i = 1; i < kEventsPerBatch; ++i)
        events.push_back(
            Json{{"kind", "log"}, {"summary", "1700000000 IDLE: nothing to do right now " + std::to_string(i)}});
    const std::string batch = dump_compact(Json{{"events", events}, {"machine", machine}});
    const auto list = batch.find('[') + 1;
    b.log_head = batch.substr(0, list);
    b.log_rest = batch.substr(list);
    return b;
}

// One simulated machine: a plan request, then a log batch, round after round.
struct Machine {
    std::string name;
    Bodies bodies;
    int fd = -1;
    bool log_next = false;  // the next request is the log batch
    bool connecting = false;
    std::string out;
    std::size_t sent = 0;
    std::string in;
    Clock::time_point started;
    std::string outcome = "null";
    std::string report;  // the run's work-done event for the next batch
    // A task was handed out and its outcome has not reached the server yet: the machine carries on
    // past the end of the run until it has.
    bool owes_report = false;
};

// Drives every machine from one thread until `seconds` have passed and every request in flight ended.
class Generator {
public:
    Generator(std::vector<int> ports, std::string token, int machines, const std::string& prefix)
        : ports_(std::move(ports)), token_(std::move(token)) {
        for (int m = 0; m < machines; ++m) {
            Machine machine;
            machine.name = prefix + std::to_string(m);
            machine.bodies = bodies_for(machine.name);
            machines_.push_back(std::move(machine));
        }
    }

    void run(int seconds, RunResult& r) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        deadline_ = Clock::now() + std::chrono::seconds(seconds);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < machines_.size(); ++i) begin(i);
        std::vector<epoll_event> ready(1024);
        while (in_flight_ > 0) {
            const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 1000);
            for (int k = 0; k < n; ++k) step(ready[static_cast<std::size_t>(k)].data.u32);
            // A request that got no answer within a minute counts as failed.
            const auto now = Clock::now();
            for (std::size_t i = 0; i < machines_.size(); ++i)
                if (machines_[i].fd >= 0 && now - machines_[i].started > std::chrono::seconds(60)) end(i, false);
        }
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ::close(epoll_);
        r.ms = std::move(ms_);
        r.failed = failed_;
        r.requests = r.ms.size() + failed_;
        r.events_acked = acked_;
        for (const auto& [id, times] : handed_) r.twice += times > 1 ? 1 : 0;
    }

private:
    void begin(std::size_t i) {
        Machine& m = machines_[i];
        const auto now = Clock::now();
        if (now >= deadline_ + std::chrono::seconds(60) || (now >= deadline_ && !m.owes_report)) return;
        std::string body;
        if (m.log_next) {
            body = m.bodies.log_head + m.report + (m.report.empty() ? "" : ",") + m.bodies.log_rest;
            m.report.clear();
        } else {
            body = m.bodies.plan_head + m.outcome + m.bodies.plan_tail;
        }
        m.out =
            std::string("POST ") + (m.log_next ? "/log" : "/plan") +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
            token_ + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        m.sent = 0;
        m.in.clear();
        m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(ports_[next_port_++ % ports_.size()]));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m.started = Clock::now();
        ++in_flight_;
        const int rc = ::connect(m.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) return end(i, false);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, m.fd, &ev);
    }

    void step(std::size_t i) {
        Machine& m = machines_[i];
        if (m.fd < 0) return;
        if (m.sent < m.out.size()) {
            const ssize_t n = ::send(m.fd, m.out.data() + m.sent, m.out.size() - m.sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return end(i, false);
            if (n > 0) m.sent += static_cast<std::size_t>(n);
            if (m.sent == m.out.size()) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u32 = static_cast<std::uint32_t>(i);
                ::epoll_ctl(epoll_, EPOLL_CTL_MOD, m.fd, &ev);
            }
            return;
        }
        char buf[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(m.fd, buf, sizeof buf, 0);
            if (n > 0) {
                m.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EAGAIN) break;
            return end(i, answered(m));  // the server closed the connection
        }
        if (answered(m)) end(i, true);
    }

    // Whether the whole answer has arrived (its length is known from Content-Length).
    static bool answered(Machine& m) {
        const auto head_end = m.in.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::string head = m.in.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return false;
        const std::size_t length = std::stoul(head.substr(at + 17));
        return m.in.size() >= head_end + 4 + length;
    }

    void end(std::size_t i, bool whole) {
        Machine& m = machines_[i];
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, m.fd, nullptr);
        ::close(m.fd);
        m.fd = -1;
        --in_flight_;
        const bool ok = whole && m.in.rfind("HTTP/1.1 200", 0) == 0;
        if (!ok) {
            ++failed_;
        } else {
            ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - m.started).count());
            if (m.log_next) {
                acked_ += kEventsPerBatch;
            } else {
                // This plan request carried the last outcome.
                if (m.outcome != "null") m.owes_report = false;
                take_answer(m);
            }
        }
        // After a failure the machine asks again, as the app does at its next round.
        m.log_next = ok ? !m.log_next : false;
        begin(i);
    }

    void take_answer(Machine& m) {
        const auto answer = parse_json(m.in.substr(m.in.find("\r\n\r\n") + 4));
        if (!answer || answer->value("type", "") != "prompt") return;
        const Json id = (*answer)["task_id"];
        const std::string title = (*answer)["title"].get<std::string>();
        ++handed_[id.get<std::int64_t>()];
        m.owes_report = true;
        // The run ends at once; its report goes with the next batch, its outcome with the next plan.
        m.report =
            dump_compact(Json{{"kind", "work-done"}, {"summary", "done well"}, {"payload", title}, {"task_id", id}});
        m.outcome = dump_compact(Json{{"channel", "background"},
                                      {"title", title},
                                      {"ok", true},
                                      {"summary", "done well"},
                                      {"finished_at", 1'700'000'000},
                                      {"task_id", id}});
    }

    std::vector<int> ports_;
    std::string token_;
    std::vector<Machine> machines_;
    int epoll_ = -1;
    Clock::time_point deadline_;
    std::size_t next_port_ = 0;
    std::size_t in_flight_ = 0;
    std::size_t failed_ = 0;
    std::int64_t acked_ = 0;
    std::vector<double> ms_;
    std::map<std::int64_t, int> handed_;
};

// One number from the database: SQL with "?1" as the machine-name prefix.
std::int64_t count(const Database& db, const std::string& sqlite_sql, const std::string& pg_sql,
                   const std::string& prefix) {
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
                 "WHERE substr(m.name, 1, length(?1)) = ?1 AND e.kind <> 'work-done'",
                 "SELECT COUNT(*) FROM events e JOIN machines m ON m.id = e.machine_id "
                 "WHERE left(m.name, length($1)) = $1 AND e.kind <> 'work-done'",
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

// A running velto-server.
struct ServerChild {
    platform::Process process;
    UniqueFd out;
    int port = 0;
};

std::optional<ServerChild> start_server(const Settings& s, const std::string& program,
                                        const std::filesystem::path& data, const std::string& database) {
    std::vector<std::string> args = {"serve",         "--data", data.string(), "--port",    "0",
                                     "--quiet",       "--hold", "0",           "--threads", std::to_string(s.threads),
                                     "--per-address", "100000"};
    if (s.db_connections > 0) args.insert(args.end(), {"--db-connections", std::to_string(s.db_connections)});
    if (!database.empty()) args.insert(args.end(), {"--database", database});
    auto server = platform::Process::start(
        {.program = program, .args = args, .out = platform::Stdio::Pipe, .err = platform::Stdio::Inherit});
    if (!server) return std::nullopt;
    auto out = server->take_stdout();
    const std::string line = read_line(out.get(), std::chrono::seconds(30));
    const auto colon = line.rfind(':');
    if (line.rfind("listening on", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "the server did not start: %s\n", line.c_str());
        return std::nullopt;
    }
    return ServerChild{std::move(*server), std::move(out), std::stoi(line.substr(colon + 1))};
}

// Stops the server; the round trips to the database it counted, or -1 when it does not say.
std::int64_t stop_server(ServerChild& child) {
    ::kill(child.process.pid(), SIGTERM);
    std::int64_t trips = -1;
    for (;;) {
        const std::string line = read_line(child.out.get(), std::chrono::seconds(30));
        const auto at = line.find(" database round trips");
        if (at != std::string::npos) trips = std::stoll(line.substr(0, at));
        if (line.empty() || line == "stopped") break;
    }
    (void)child.process.wait();
    return trips;
}

// One number from a PostgreSQL database.
std::int64_t pg_number(const std::string& url, const char* sql) {
    std::int64_t n = -1;
    PGconn* conn = PQconnectdb(url.c_str());
    PGresult* res = PQexec(conn, sql);
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1) n = std::atoll(PQgetvalue(res, 0, 0));
    PQclear(res);
    PQfinish(conn);
    return n;
}

// Statements run in this database since the last reset, as pg_stat_statements counts them.
std::int64_t statements_run(const std::string& url) {
    return pg_number(url,
                     "SELECT coalesce(sum(calls), 0)::bigint FROM pg_stat_statements "
                     "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())");
}

struct Prepared {
    std::string token;
    std::int64_t token_id = 0;
};

// A data folder made by `init`; with `token`, also a token linked to an account that named its brand.
std::optional<Prepared> prepare(const std::string& program, const std::filesystem::path& data,
                                const std::string& database, bool token) {
    auto cli = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--data", data.string()});
        if (!database.empty()) args.insert(args.end(), {"--database", database});
        return platform::run_capture({.program = program, .args = std::move(args)});
    };
    auto init = cli({"init"});
    if (!init || init->status != 0) {
        std::fprintf(stderr, "cannot make a data folder with %s: %s\n", program.c_str(), init ? init->err.c_str() : "");
        return std::nullopt;
    }
    if (!token) return Prepared{};
    auto made = cli({"token", "add", "--label", "bench"});
    if (!made || made->status != 0) return std::nullopt;
    const std::string id = made->err.substr(6, made->err.find(' ', 6) - 6);  // "token N made; ..."
    auto linked = cli({"token", "link", id, "bench@example.com", "--brand", "Bench"});
    if (!linked || linked->status != 0) return std::nullopt;
    return Prepared{made->out.substr(0, made->out.find('\n')), std::stoll(id)};
}

// Makes the run's machines known and queues `tasks` tasks for each, in one step through the store.
bool queue_tasks(const Settings& s, const std::filesystem::path& data, const std::string& database, std::int64_t token,
                 const std::string& prefix, int machines) {
    auto store = teamserver::Store::open(teamserver::StoreLocation{data, database, 1});
    if (!store) {
        std::fprintf(stderr, "cannot open the store: %s\n", store.error().c_str());
        return false;
    }
    auto done = (*store)->transact([&](teamserver::Db& db) {
        for (int m = 0; m < machines; ++m) {
            const auto id = teamserver::touch_machine(db, token, prefix + std::to_string(m), 1);
            for (int k = 0; k < s.tasks; ++k) {
                // Built by appending: GCC 12 warns wrongly about a literal plus a number's text here.
                std::string title = "t";
                title += std::to_string(k);
                (void)teamserver::add_task(db, id, teamserver::NewTask{"background", title, "Do it.", {}}, 1);
            }
        }
        return true;
    });
    if (!done) std::fprintf(stderr, "cannot queue the tasks: %s\n", done.error().c_str());
    return static_cast<bool>(done);
}

void print_header() {
    std::printf("%-28s %5s %8s %7s %7s %7s %7s %8s %8s %8s %6s %6s %6s %8s %8s %6s %5s %4s\n", "run", "mach",
                "requests", "req/s", "p50 ms", "p99 ms", "srv ms", "db ms", "gen ms", "all ms", "stmts", "trips",
                "failed", "events", "kept", "tasks", "twice", "lost");
}

bool print(const RunResult& r) {
    const double n = static_cast<double>(std::max<std::size_t>(r.requests, 1));
    const bool good = r.failed == 0 && r.events_acked == r.events_stored && r.twice == 0 && r.lost == 0;
    // Per request; "-" where it was not counted.
    const auto per_request = [n](std::int64_t count) {
        char text[16] = "-";
        if (count >= 0) std::snprintf(text, sizeof text, "%.2f", static_cast<double>(count) / n);
        return std::string(text);
    };
    std::printf(
        "%-28s %5d %8zu %7.0f %7.2f %7.2f %7.3f %8.3f %8.3f %8.3f %6s %6s %6zu %8lld %8lld %6lld %5lld %4lld %s\n",
        r.label.c_str(), r.machines, r.requests, static_cast<double>(r.requests) / r.seconds, percentile(r.ms, 0.5),
        percentile(r.ms, 0.99), 1000 * r.server_cpu / n, 1000 * r.database_cpu / n, 1000 * r.generator_cpu / n,
        1000 * (r.server_cpu + r.database_cpu) / n, per_request(r.statements).c_str(),
        per_request(r.round_trips).c_str(), r.failed, static_cast<long long>(r.events_acked),
        static_cast<long long>(r.events_stored), static_cast<long long>(r.tasks), static_cast<long long>(r.twice),
        static_cast<long long>(r.lost), good ? "ok" : "LOSS OR FAILURES");
    std::fflush(stdout);
    return good;
}

// One run of one build: its servers on a fresh data folder (or a fresh PostgreSQL database).
bool run_once(const Settings& s, const std::string& program, const std::string& label,
              const std::filesystem::path& root, const std::string& database, pid_t database_pid, int processes,
              int machines, int serial) {
    const std::string tag = std::to_string(serial);
    std::vector<std::filesystem::path> dirs;
    for (int p = 0; p < processes; ++p) dirs.push_back(root / ("data-" + tag + "-" + std::to_string(p)));
    const auto token = prepare(program, dirs[0], database, true);
    if (!token) return false;
    // The other processes share the first one's database, and so its token.
    for (std::size_t p = 1; p < dirs.size(); ++p)
        if (!prepare(program, dirs[p], database, false)) return false;
    const std::string prefix = "m" + tag + "-";
    if (!queue_tasks(s, dirs[0], database, token->token_id, prefix, machines)) return false;
    std::vector<ServerChild> servers;
    for (const auto& dir : dirs) {
        auto child = start_server(s, program, dir, database);
        if (!child) return false;
        servers.push_back(std::move(*child));
    }
    std::vector<int> ports;
    for (const auto& c : servers) ports.push_back(c.port);

    RunResult r;
    r.label = label;
    r.machines = machines;
    r.tasks = static_cast<std::int64_t>(machines) * s.tasks;
    Generator generator(ports, token->token, machines, prefix);
    const auto server_cpu = [&] {
        double total = 0;
        for (auto& c : servers) total += cpu_seconds(c.process.pid(), false);
        return total;
    };
    const double server_before = server_cpu();
    const double database_before = database_pid > 0 ? cpu_seconds(database_pid, true) : 0;
    const double own_before = own_cpu_seconds();
    const bool counts_statements =
        !database.empty() && pg_number(database, "SELECT 1 FROM pg_stat_statements_reset()") == 1;
    generator.run(s.seconds, r);
    r.generator_cpu = own_cpu_seconds() - own_before;
    r.server_cpu = server_cpu() - server_before;
    r.database_cpu = database_pid > 0 ? cpu_seconds(database_pid, true) - database_before : 0;
    if (counts_statements) r.statements = statements_run(database);
    for (auto& c : servers) {
        // Counted from the server's start: the few round trips before the run are left in.
        const auto trips = stop_server(c);
        if (trips >= 0) r.round_trips = std::max<std::int64_t>(r.round_trips, 0) + trips;
    }

    const Database db{database.empty() ? dirs[0] / "velto-server.db" : std::filesystem::path(), database};
    r.events_stored = stored_events(db, prefix);
    // Lost: queued and never handed out, or handed out and never finished, by the end of the run.
    r.lost = unfinished_tasks(db, prefix);
    return print(r);
}

// A database of its own in the cluster for each run.
std::string new_database(const std::string& cluster, int serial) {
    const std::string name = "bench" + std::to_string(serial);
    PGconn* conn = PQconnectdb(cluster.c_str());
    PGresult* res = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    PQclear(res);
    PQfinish(conn);
    const auto at = cluster.find("/postgres?");
    const std::string url = cluster.substr(0, at) + "/" + name + cluster.substr(at + 9);
    conn = PQconnectdb(url.c_str());
    PQclear(PQexec(conn, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
    PQfinish(conn);
    return url;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    bool own_servers = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--sqlite-only") {
            s.postgres = false;
            continue;
        }
        if (key == "--postgres-only") {
            s.sqlite = false;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string value = argv[++i];
        if (key == "--server") {
            if (!own_servers) s.servers.clear();
            own_servers = true;
            s.servers.insert(s.servers.begin(), value);
        } else if (key == "--compare") s.servers.push_back(value);
        else if (key == "--seconds") s.seconds = std::stoi(value);
        else if (key == "--threads") s.threads = std::stoi(value);
        else if (key == "--db-connections") s.db_connections = std::stoi(value);
        else if (key == "--tasks") s.tasks = std::stoi(value);
        else if (key == "--repeat") s.repeat = std::stoi(value);
        else if (key == "--machines") {
            s.machines.clear();
            for (std::size_t at = 0; at <= value.size();) {
                const std::size_t comma = std::min(value.find(',', at), value.size());
                s.machines.push_back(std::stoi(value.substr(at, comma - at)));
                at = comma + 1;
            }
        }
    }
    // Many machines mean many sockets at once.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    char tmpl[] = "/tmp/velto-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::filesystem::path root(tmpl);
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);

    std::printf(
        "velto-server load, loopback, %d request threads per process, a new connection per request, each\n"
        "machine sending as fast as it is answered for %d s, %d tasks queued per machine, each reported in its\n"
        "next round. CPU per request: srv = the server processes, db = PostgreSQL's, gen = this generator's.\n"
        "PostgreSQL per request: stmts = statements run (pg_stat_statements), trips = round trips the servers\n"
        "counted (- when a build does not count them).\n"
        "load average before: %s\n",
        s.threads, s.seconds, s.tasks, load.c_str());
    for (std::size_t i = 0; i < s.servers.size(); ++i)
        std::printf("  build %c: %s\n", static_cast<char>('A' + i), s.servers[i].c_str());
    print_header();
    bool ok = true;
    int serial = 0;
    std::string cluster;
    pid_t postmaster = 0;
    const auto state = root / "pg.state";
    if (s.postgres) {
        // Every statement counted, whichever build sends it.
        auto started = platform::run_capture(
            {.program = s.cluster_script,
             .args = {"start", state.string()},
             .env = {{"PG_TEST_OPTIONS",
                      "-c shared_preload_libraries=pg_stat_statements -c pg_stat_statements.track_utility=on"}}});
        if (!started || started->status != 0) {
            std::fprintf(stderr, "cannot start a PostgreSQL cluster: %s\n", started ? started->err.c_str() : "");
            return 1;
        }
        std::ifstream in(state);
        std::string folder;
        std::getline(in, cluster);
        std::getline(in, folder);
        std::ifstream pid_file(std::filesystem::path(folder) / "data" / "postmaster.pid");
        pid_file >> postmaster;
    }
    for (int machines : s.machines) {
        for (int round = 0; round < s.repeat; ++round) {
            for (std::size_t b = 0; b < s.servers.size(); ++b) {
                const std::string build = s.servers.size() > 1 ? std::string(" ") + static_cast<char>('A' + b) : "";
                if (s.sqlite)
                    ok = run_once(s, s.servers[b], "SQLite, 1 process" + build, root, "", 0, 1, machines, ++serial) &&
                         ok;
                if (s.postgres) {
                    ++serial;
                    ok = run_once(s, s.servers[b], "PostgreSQL, 2 processes" + build, root,
                                  new_database(cluster, serial), postmaster, 2, machines, serial) &&
                         ok;
                }
            }
        }
    }
    if (s.postgres) (void)platform::run_capture({.program = s.cluster_script, .args = {"stop", state.string()}});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return ok ? 0 : 1;
}
