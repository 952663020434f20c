// Many quiet machines held open by one velto-server process: each posts "/plan", gets a plan id and
// a wait, and polls with that wait on a kept-alive connection, asking again whenever a wait runs out,
// as the app does. One thread drives every machine (epoll) in a second process.
//
// Measured while every machine is held for the idle window: the server's memory per held machine
// (its resident size against before the machines came), its CPU and the database's, and the
// requests per second it gets. Then tasks are queued at random machines at random moments through
// a store opened here (another process, as the operators' command line is), and each task's time
// from its commit to its answer reaching its machine is taken; every task must reach its own
// machine exactly once.
//
//   bench_held_polls [--machines N] [--seconds S] [--wait W] [--tasks K] [--postgres] [--server PATH]
//                    (defaults 10000, 60, 50, 200; SQLite unless --postgres: a throw-away
//                    cluster, the machines held by a second server process)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_cpu.h"
#include "common/json.h"
#include "platform/process.h"
#include "team_server/desk/machines.h"
#include "team_server/store/store.h"
#include "tests/support/read_line.h"

using namespace velto;
using namespace velto::teamserver;
using Clock = std::chrono::steady_clock;

using velto::bench::cpu_seconds;

namespace {

struct Settings {
    // Another build of the server (a Release one: the sanitizers' memory is not the server's).
    std::string server = VELTO_SERVER_BIN;
    int machines = 10000;
    int seconds = 60;
    int wait = 50;
    int tasks = 200;
    bool postgres = false;
};

double proc_field(pid_t pid, const char* file, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

std::string plan_body(const std::string& machine, const std::string& outcome) {
    return R"({"machine":")" + machine +
           R"(","mode":"background","state":{"files":{},"founder_words":[],"git_log":[],"idle_sec":5,)"
           R"("last_outcome":)" +
           outcome +
           R"(,"manifest":[],"now":1700000000,"pending_prompt":null,"workspace":"/w"},)"
           R"("takes_work":true,"version":"1.4.5"})";
}

struct Machine {
    std::string name;
    int fd = -1;
    std::string out;
    std::size_t sent = 0;
    std::string in;
    std::string plan_id;
    std::string outcome = "null";
    bool polling = false;
};

class Machines {
public:
    Machines(int port, std::string token, int count, int wait) : port_(port), token_(std::move(token)), wait_(wait) {
        for (int i = 0; i < count; ++i) machines_.push_back(Machine{.name = "m" + std::to_string(i)});
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~Machines() {
        for (auto& m : machines_)
            if (m.fd >= 0) ::close(m.fd);
        ::close(epoll_);
    }

    // Every machine posts its first plan request, a few hundred at a time.
    void start_all() {
        for (std::size_t i = 0; i < machines_.size(); ++i) {
            post(i);
            if (i % 500 == 499) pump(std::chrono::milliseconds(50));
        }
    }
    // Drives the machines for `d`.
    void pump(std::chrono::milliseconds d) {
        const auto until = Clock::now() + d;
        std::vector<epoll_event> ready(1024);
        for (auto now = Clock::now(); now < until; now = Clock::now()) {
            const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
            const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), std::max(1, ms));
            for (int k = 0; k < n; ++k) step(ready[static_cast<std::size_t>(k)].data.u32);
        }
    }
    std::size_t polling() const {
        return static_cast<std::size_t>(
            std::count_if(machines_.begin(), machines_.end(), [](const Machine& m) { return m.polling; }));
    }

    std::size_t posts = 0, polls = 0, reconnects = 0, failures = 0;
    // Task id → the times it reached a machine and whether the machine was its own.
    struct Delivery {
        Clock::time_point at;
        bool right_machine = false;
        int times = 0;
    };
    std::map<std::int64_t, Delivery> delivered;
    std::map<std::int64_t, std::string> owner;

private:
    void connect(std::size_t i) {
        Machine& m = machines_[i];
        if (m.fd >= 0) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, m.fd, nullptr);
            ::close(m.fd);
        }
        m.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(m.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, m.fd, &ev);
    }
    void send(std::size_t i, std::string request) {
        Machine& m = machines_[i];
        m.out = std::move(request);
        m.sent = 0;
        m.in.clear();
        if (m.fd < 0) connect(i);
        flush(i);
    }
    void post(std::size_t i) {
        Machine& m = machines_[i];
        ++posts;
        m.polling = false;
        const std::string body = plan_body(m.name, m.outcome);
        send(i, "POST /plan HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token_ +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    void poll(std::size_t i) {
        Machine& m = machines_[i];
        ++polls;
        m.polling = true;
        send(i, "GET /plan/" + m.plan_id + "?wait=" + std::to_string(wait_) +
                    " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + token_ + "\r\n\r\n");
    }
    void flush(std::size_t i) {
        Machine& m = machines_[i];
        while (m.sent < m.out.size()) {
            const ssize_t n = ::send(m.fd, m.out.data() + m.sent, m.out.size() - m.sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            m.sent += static_cast<std::size_t>(n);
        }
    }
    void step(std::size_t i) {
        Machine& m = machines_[i];
        if (m.fd < 0) return;
        flush(i);
        char buf[16 * 1024];
        bool closed = false;
        for (;;) {
            const ssize_t n = ::recv(m.fd, buf, sizeof buf, 0);
            if (n > 0) {
                m.in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        std::string body;
        bool close_after = false;
        if (!whole_answer(m.in, body, close_after)) {
            if (closed) {
                // The server ended the kept-alive connection (its request count ran out): again.
                ++reconnects;
                std::string again = m.out;
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, m.fd, nullptr);
                ::close(m.fd);
                m.fd = -1;
                send(i, std::move(again));
            }
            return;
        }
        if (closed || close_after) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, m.fd, nullptr);
            ::close(m.fd);
            m.fd = -1;
        }
        answered(i, parse_json(body).value_or(Json()));
    }
    static bool whole_answer(const std::string& in, std::string& body, bool& close_after) {
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = in.substr(0, end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return false;
        const std::size_t length = std::stoul(head.substr(at + 17));
        if (in.size() < end + 4 + length) return false;
        close_after = head.find("\r\nconnection: close") != std::string::npos;
        body = in.substr(end + 4, length);
        return true;
    }
    void answered(std::size_t i, const Json& a) {
        Machine& m = machines_[i];
        if (!a.is_object()) {
            ++failures;
            return post(i);
        }
        if (a.value("status", "") == "pending") return poll(i);
        if (a.value("type", "") == "prompt") {
            const std::int64_t id = a.value("task_id", std::int64_t(0));
            Delivery& d = delivered[id];
            if (d.times++ == 0) d.at = Clock::now();
            d.right_machine = owner.count(id) && owner[id] == m.name && a.value("title", "") == m.name;
            m.outcome = R"({"channel":"background","finished_at":1700000001,"ok":true,"summary":"done","task_id":)" +
                        std::to_string(id) + R"(,"title":")" + m.name + R"("})";
            return post(i);
        }
        if (a.contains("plan_id")) {
            m.plan_id = a["plan_id"].get<std::string>();
            return poll(i);
        }
        // "idle" at the end of the machine's hold, or anything else: a new request, as the app asks.
        if (!a.contains("type")) ++failures;
        post(i);
    }

    int port_;
    std::string token_;
    int wait_;
    int epoll_;
    std::vector<Machine> machines_;
};

std::string g_server = VELTO_SERVER_BIN;

platform::ProcessOutput command(std::vector<std::string> args, const std::string& data) {
    args.insert(args.end(), {"--data", data});
    auto out = platform::run_capture({.program = g_server, .args = args});
    return out ? *out : platform::ProcessOutput{};
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (a == "--machines") s.machines = next();
        else if (a == "--seconds") s.seconds = next();
        else if (a == "--wait") s.wait = next();
        else if (a == "--tasks") s.tasks = next();
        else if (a == "--postgres") s.postgres = true;
        else if (a == "--server" && i + 1 < argc) s.server = argv[++i];
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    g_server = s.server;
    // One descriptor per machine here and in the server.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(s.machines) + 1000) {
        std::fprintf(stderr, "only %llu open files allowed\n", static_cast<unsigned long long>(files.rlim_cur));
        return 1;
    }

    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-held-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::filesystem::path dir = tmpl;
    const std::string data = (dir / "a").string(), other = (dir / "b").string();
    std::string database;
    const auto cluster_state = dir / "pg.state";
    if (s.postgres) {
        auto started = platform::run_capture(
            {.program = VELTO_SOURCE_DIR "/scripts/pg-test-cluster.sh", .args = {"start", cluster_state.string()}});
        std::ifstream state(cluster_state);
        if (!started || started->status != 0 || !std::getline(state, database)) {
            std::fprintf(stderr, "no PostgreSQL cluster\n");
            return 1;
        }
    }
    for (const auto& folder : {data, other}) {
        std::vector<std::string> init = {"init"};
        if (!database.empty()) init.insert(init.end(), {"--database", database});
        if (command(init, folder).status != 0) return 1;
    }
    const auto made = command({"token", "add", "--label", "bench"}, data);
    const std::string token = made.out.substr(0, made.out.find('\n'));
    if (command({"token", "link", "1", "bench@example.com", "--brand", "bench"}, data).status != 0) return 1;

    // With PostgreSQL the machines are held by a second process; tasks come through neither.
    const std::string served = s.postgres ? other : data;
    const std::string per_address = std::to_string(s.machines + 100);
    auto server = platform::Process::start({.program = s.server,
                                            .args = {"serve", "--data", served, "--port", "0", "--quiet", "--wait",
                                                     std::to_string(s.wait), "--per-address", per_address},
                                            .out = platform::Stdio::Pipe,
                                            .err = platform::Stdio::Inherit});
    if (!server) return 1;
    auto out = server->take_stdout();
    const std::string line = velto::test::read_line(out.get(), std::chrono::seconds(30));
    if (line.rfind("listening on ", 0) != 0) {
        std::fprintf(stderr, "the server did not start: %s\n", line.c_str());
        return 1;
    }
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    const pid_t pid = server->pid();
    const double rss_before = proc_field(pid, "status", "VmRSS:");

    auto store = Store::open(data);
    if (!store) return 1;
    Machines machines(port, token, s.machines, s.wait);
    const auto ramp = Clock::now();
    machines.start_all();
    while (machines.polling() < static_cast<std::size_t>(s.machines) && Clock::now() - ramp < std::chrono::minutes(5))
        machines.pump(std::chrono::milliseconds(200));
    // Settle: the last polls reach the gate.
    machines.pump(std::chrono::seconds(2));
    const double ramp_s = std::chrono::duration<double>(Clock::now() - ramp).count();

    // The idle window.
    const double rss_held = proc_field(pid, "status", "VmRSS:");
    pid_t db_root = 0;
    if (s.postgres) {
        auto backend = (*store)->read([](Db& db) {
            auto q = db.query("SELECT pg_backend_pid()");
            return q.next() ? q.integer(0) : 0;
        });
        if (backend && *backend) {
            std::ifstream in("/proc/" + std::to_string(*backend) + "/stat");
            std::string stat;
            std::getline(in, stat);
            const auto close = stat.rfind(')');
            db_root = static_cast<pid_t>(std::stoi(stat.substr(close + 4)));
        }
    }
    const double cpu0 = cpu_seconds(pid, false), db0 = db_root ? cpu_seconds(db_root, true) : 0;
    const std::size_t polls0 = machines.polls, posts0 = machines.posts;
    const auto idle = Clock::now();
    machines.pump(std::chrono::seconds(s.seconds));
    const double idle_s = std::chrono::duration<double>(Clock::now() - idle).count();
    const double cpu1 = cpu_seconds(pid, false), db1 = db_root ? cpu_seconds(db_root, true) : 0;
    const std::size_t asked = machines.polls - polls0 + machines.posts - posts0;

    // Tasks at random machines at random moments, committed here.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> which(0, s.machines - 1), gap(0, 200);
    std::map<std::int64_t, Clock::time_point> committed;
    for (int k = 0; k < s.tasks; ++k) {
        machines.pump(std::chrono::milliseconds(gap(random)));
        const std::string name = "m" + std::to_string(which(random));
        auto id = (*store)->transact([&](Db& db) -> std::int64_t {
            auto m = resolve_machine(db, name);
            if (!m) return 0;
            auto added = add_task(db, m->id, NewTask{"background", name, "go", {}}, 1'700'000'000);
            return added ? *added : 0;
        });
        if (!id || !*id) return 1;
        committed[*id] = Clock::now();
        machines.owner[*id] = name;
    }
    const auto settle = Clock::now();
    while (machines.delivered.size() < committed.size() && Clock::now() - settle < std::chrono::seconds(30))
        machines.pump(std::chrono::milliseconds(100));

    std::vector<double> pickup;
    int twice = 0, wrong = 0;
    for (const auto& [id, d] : machines.delivered) {
        if (!committed.count(id)) continue;
        pickup.push_back(std::chrono::duration<double, std::milli>(d.at - committed[id]).count());
        twice += d.times > 1;
        wrong += !d.right_machine;
    }
    const int lost = static_cast<int>(committed.size()) - static_cast<int>(pickup.size());

    (void)server->kill();
    (void)server->wait();
    if (s.postgres)
        (void)platform::run_capture(
            {.program = VELTO_SOURCE_DIR "/scripts/pg-test-cluster.sh", .args = {"stop", cluster_state.string()}});
    std::filesystem::remove_all(dir);

    std::printf("%s, %d machines held on one server process, wait %d s (ramp-up %.0f s)\n",
                s.postgres ? "PostgreSQL (tasks committed by a third process)" : "SQLite", s.machines, s.wait, ramp_s);
    std::printf(
        "idle %.0f s: server memory %.2f KiB per held machine (resident %.0f -> %.0f KiB), server CPU %.1f %% "
        "of a core, database CPU %.1f %%, %.1f requests/s (%.3f per machine per wait)\n",
        idle_s, (rss_held - rss_before) / s.machines, rss_before, rss_held, 100 * (cpu1 - cpu0) / idle_s,
        100 * (db1 - db0) / idle_s, static_cast<double>(asked) / idle_s,
        static_cast<double>(asked) / idle_s * s.wait / s.machines);
    std::printf(
        "%zu tasks: commit to answer p50 %.1f ms, p99 %.1f ms, max %.1f ms; lost %d, twice %d, wrong machine %d; "
        "reconnects %zu, failures %zu\n",
        committed.size(), percentile(pickup, 0.5), percentile(pickup, 0.99), percentile(pickup, 1.0), lost, twice,
        wrong, machines.reconnects, machines.failures);
    return lost == 0 && twice == 0 && wrong == 0 ? 0 : 1;
}
