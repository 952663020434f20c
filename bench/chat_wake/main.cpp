// How soon a chat message reaches the agent: from send_message until the agent reads the prompt
// line, with the real work loop on production timing (a 5-second round), the fake agent in the
// foreground and a local server holding the loop's plan question, so the loop sits in its wait as
// it does on a quiet afternoon. Each message is sent at a random moment after the last answer.
//
//   bench_chat_wake [messages]      (default 40)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loop_bench.h"
#include "core/shared_state.h"
#include "supervisor/backend.h"
#include "supervisor/chat_queue.h"
#include "tests/fakes/fake_agent/fake_agent.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/recording_app.h"
#include "tests/support/wait.h"

namespace {

using velto::Json;

long long monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = std::max(1, argc > 1 ? std::atoi(argv[1]) : 40);
    const std::filesystem::path dir = velto::bench::make_loop_folder("velto-chat-wake");
    if (dir.empty()) return 1;
    const auto files = velto::test::use_fake_scenario(
        dir, {{"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "ok"}}, {{"do", "answer"}}}}}}});

    // The server holds the question, as a team server with nothing to do does.
    velto::test::TestServer server;
    server.route("POST", "/log", velto::test::json_reply(Json::object()));
    server.route("POST", "/plan", velto::test::json_reply({{"plan_id", "held"}}));
    server.route("GET", "/plan/held", velto::test::json_reply({{"status", "pending"}}));

    velto::test::RecordingApp app(velto::Timing::production());
    app.resources = dir / "resources";
    velto::SharedState state{velto::Config{}};
    velto::bench::point_loop_at(state, server.base_url(), dir, "foreground");
    if (!velto::spawn_backend(app, state)) return 1;
    if (!app.wait_for_status("THINKING", "asking what's next\u2026", std::chrono::seconds(60))) return 1;

    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause_ms(50, 900);
    std::vector<double> took;
    for (int i = 0; i < messages; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        const std::string text = "message " + std::to_string(i);
        const long long sent = monotonic_ns();
        velto::queue_chat_message(app.activity(), state.chat, text);
        const bool answered = velto::test::wait_until(
            [&, n = i + 1] {
                int done = 0;
                for (auto& line : app.status_lines()) done += line == "IDLE: turn done";
                return done >= n;
            },
            std::chrono::seconds(30));
        if (!answered) {
            std::fprintf(stderr, "message %d was never answered\n", i);
            return 1;
        }
        const auto record = velto::test::read_fake_record(files.record);
        for (std::size_t k = 0; k < record.received.size(); ++k)
            if (record.received[k].find("\"" + text + "\"") != std::string::npos)
                took.push_back(static_cast<double>(record.received_at[k] - sent) / 1e6);
    }
    velto::stop_backend(app, state);
    std::filesystem::remove_all(dir);
    if (took.size() != static_cast<std::size_t>(messages)) return 1;

    std::printf("send_message to the agent's read of the prompt line (round wait %lld ms)\n",
                static_cast<long long>(velto::Timing::production().round_wait.count()));
    std::printf("%8s %10s %10s %10s %10s\n", "messages", "min ms", "median ms", "p90 ms", "max ms");
    std::printf("%8d %10.2f %10.2f %10.2f %10.2f\n", messages, at(took, 0), at(took, 0.5), at(took, 0.9), at(took, 1));
    return 0;
}
