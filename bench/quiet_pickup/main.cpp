// How soon a quiet machine takes up a task: from `velto-server task add` on the real team server
// until the run reports DELIVERING, after the app has sat idle, with the real work loop on
// production timing and the fake agent. The server holds a machine with nothing to do for a
// shortened time, so the idle wait spans many holds, and holds each poll open until it has something
// to say (the server's own wait). A fourth argument sets another pause between polls of a server
// that holds none (0: the server offers no wait, so the app pauses between polls as with an older
// server). A fifth, "postgres", runs two server processes on a throw-away PostgreSQL cluster: the
// app is held by one, and the tasks are queued through the other's data folder.
//
//   bench_quiet_pickup [idle seconds] [tasks] [hold seconds] [poll ms] [postgres]
//                      (defaults 900, 12, 20, 8000)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench/support/loop_bench.h"
#include "common/utf8.h"
#include "core/shared_state.h"
#include "platform/process.h"
#include "supervisor/backend.h"
#include "tests/support/recording_app.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using velto::Json;

std::filesystem::path g_data;

velto::platform::ProcessOutput cli(std::vector<std::string> args) {
    args.insert(args.end(), {"--data", g_data.string()});
    auto out = velto::platform::run_capture({.program = VELTO_SERVER_BIN, .args = args});
    return out ? *out : velto::platform::ProcessOutput{};
}

int count_of(const velto::test::RecordingApp& app, const std::string& line) {
    int n = 0;
    for (auto& l : app.status_lines()) n += l == line;
    return n;
}

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int idle_sec = argc > 1 ? std::atoi(argv[1]) : 900;
    const int tasks = std::max(1, argc > 2 ? std::atoi(argv[2]) : 12);
    const std::string hold = argc > 3 ? argv[3] : "20";
    const bool postgres = argc > 5 && std::string(argv[5]) == "postgres";
    const std::filesystem::path dir = velto::bench::make_loop_folder("velto-pickup");
    if (dir.empty()) return 1;
    g_data = dir / "data";
    const std::filesystem::path held_data = dir / "held";
    (void)velto::test::use_fake_scenario(dir, {{"ask", {{"stdout", "done"}}}});
    const auto cluster = dir / "pg.state";
    std::string database;
    if (postgres) {
        auto started = velto::platform::run_capture(
            {.program = VELTO_SOURCE_DIR "/scripts/pg-test-cluster.sh", .args = {"start", cluster.string()}});
        std::ifstream state(cluster);
        if (!started || started->status != 0 || !std::getline(state, database)) return 1;
    }

    // The team server, with this machine's token linked and branded.
    std::vector<std::string> init_args = {"init"};
    if (postgres) init_args.insert(init_args.end(), {"--database", database});
    const auto init = cli(init_args);
    if (!init.out.starts_with("port=")) return 1;
    int port = std::stoi(init.out.substr(5));
    const auto made = cli({"token", "add", "--label", "bench"});
    const std::string token_id = made.err.substr(6, made.err.find(' ', 6) - 6);
    if (cli({"token", "link", token_id, "bench@example.com", "--brand", "bench"}).status != 0) return 1;
    // On PostgreSQL the app is held by a second process with a data folder of its own.
    std::filesystem::path served = g_data;
    if (postgres) {
        served = held_data;
        auto second = velto::platform::run_capture(
            {.program = VELTO_SERVER_BIN, .args = {"init", "--data", served.string(), "--database", database}});
        if (!second || !second->out.starts_with("port=")) return 1;
        port = std::stoi(second->out.substr(5));
    }
    std::vector<std::string> serve_args = {"serve", "--data", served.string(), "--quiet", "--hold", hold};
    if (argc > 4 && std::atoi(argv[4]) == 0) serve_args.insert(serve_args.end(), {"--wait", "0"});
    auto serving = velto::platform::Process::start({.program = VELTO_SERVER_BIN, .args = serve_args});
    if (!serving) return 1;

    velto::Timing timing = velto::Timing::production();
    if (argc > 4 && std::atoi(argv[4]) > 0) timing.plan_poll = std::chrono::milliseconds(std::atoi(argv[4]));
    velto::test::RecordingApp app(timing);
    app.resources = dir / "resources";
    velto::SharedState state{velto::Config{}};
    velto::bench::point_loop_at(state, "http://127.0.0.1:" + std::to_string(port), dir, "background",
                                velto::trim(made.out));
    // A model to think with (the fake agent needs none): without one the loop takes no task.
    state.config->with([](velto::Config& c) { c.gateway_key = "bench-key"; });
    httplib::Client probe("127.0.0.1", port);
    if (!velto::test::wait_until([&] { return static_cast<bool>(probe.Get("/latest.json")); },
                                 std::chrono::seconds(30)))
        return 1;
    if (!velto::spawn_backend(app, state)) return 1;
    if (!app.wait_for_status("IDLE", "nothing to do right now", std::chrono::seconds(std::stoi(hold) + 60))) {
        std::fprintf(stderr, "the loop never heard that there is nothing to do\n");
        return 1;
    }
    std::printf("idle for %d s (the server holds a quiet machine %s s, the app polls every %lld ms)\n", idle_sec,
                hold.c_str(), static_cast<long long>(timing.plan_poll.count()));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(idle_sec));

    // Tasks at random moments, so they fall anywhere in the poll's pace.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pause_ms(0, 9000);
    std::vector<double> took;
    for (int i = 0; i < tasks; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        const std::string title = "task " + std::to_string(i);
        const auto began = Clock::now();
        if (cli({"task", "add", "bench", "--prompt", "go", "--title", title}).status != 0) return 1;
        if (!velto::test::wait_until([&] { return count_of(app, "DELIVERING: starting: " + title) > 0; },
                                     std::chrono::seconds(120))) {
            std::fprintf(stderr, "%s was never taken up\n", title.c_str());
            return 1;
        }
        took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (!app.wait_for_status("DONE", "done: " + title, std::chrono::seconds(120))) return 1;
    }
    velto::stop_backend(app, state);
    (void)serving->kill();
    (void)serving->wait();
    if (postgres)
        (void)velto::platform::run_capture(
            {.program = VELTO_SOURCE_DIR "/scripts/pg-test-cluster.sh", .args = {"stop", cluster.string()}});
    std::filesystem::remove_all(dir);

    std::printf("task add to DELIVERING (%s)\n%6s %10s %10s %10s %10s %10s\n",
                postgres ? "PostgreSQL, two server processes" : "SQLite", "tasks", "min ms", "median ms", "p90 ms",
                "p99 ms", "max ms");
    std::printf("%6d %10.0f %10.0f %10.0f %10.0f %10.0f\n", tasks, at(took, 0), at(took, 0.5), at(took, 0.9),
                at(took, 0.99), at(took, 1));
    return 0;
}
