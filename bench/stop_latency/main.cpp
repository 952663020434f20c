// How long Stop takes, from the call to stop_backend until it returns, with the real work loop on
// production timing, the fake agent and a local HTTP server, in four situations:
//   chat turn           an agent in the middle of a chat turn that would go on for ever;
//   chat turn, held     the same agent after it left a child holding its output open, so that
//                       killing the agent does not end its output;
//   background run      a one-shot run whose agent hangs after printing half an answer;
//   plan poll           the server holds the plan request's poll for 30 s.
// Each is run several times; min, median and max in milliseconds.
//
//   bench_stop_latency [repeats]      (default 5)
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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

namespace {

using Clock = std::chrono::steady_clock;
using velto::Json;

struct Situation {
    const char* name;
    const char* mode;
    Json agent;            // the fake agent's scenario
    std::string wait_for;  // the event after which stop is pressed
    bool chat = false;     // a chat message starts the work
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The children the fake left behind, recorded as {"child": pid}.
void kill_left_children(const std::filesystem::path& record) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        auto v = velto::parse_json(line);
        if (v && v->is_object() && v->contains("child")) ::kill((*v)["child"].get<pid_t>(), SIGKILL);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
    const std::filesystem::path dir = velto::bench::make_loop_folder("velto-stop");
    if (dir.empty()) return 1;

    velto::test::TestServer server;
    server.route("POST", "/log", velto::test::json_reply(Json::object()));

    const Json hang_in_turn = {
        {"on", {{"session/prompt", {{{"do", "chunk"}, {"text", "thinking"}}, {{"do", "hang"}}}}}}};
    const Json hold_output = {
        {"on",
         {{"session/prompt",
           {{{"do", "leave_child"}, {"seconds", 600}}, {{"do", "chunk"}, {"text", "thinking"}}, {{"do", "hang"}}}}}}};
    const Json hang_in_ask = {{"ask", {{"stdout", "half an answer"}, {"hang", true}}}};
    const std::vector<Situation> situations = {
        {"chat turn", "foreground", hang_in_turn, "velto-chat-chunk", true},
        {"chat turn, output held open", "foreground", hold_output, "velto-chat-chunk", true},
        {"background run", "background", hang_in_ask, "DELIVERING: starting: long task"},
        {"plan poll", "background", Json::object(), "THINKING: asking what's next\u2026"},
    };

    std::printf("%-30s %8s %10s %10s %10s\n", "stop during", "repeats", "min ms", "median ms", "max ms");
    int status = 0;
    for (const auto& s : situations) {
        std::vector<double> took;
        for (int r = 0; r < repeats; ++r) {
            const auto files = velto::test::use_fake_scenario(dir, s.agent);
            std::filesystem::remove(files.record);
            const std::string what = s.name;
            auto polls = std::make_shared<std::atomic<int>>(0);
            server.route("POST", "/plan", [what](const velto::test::RecordedRequest&) {
                if (what == "background run")
                    return velto::test::json_reply(
                        {{"type", "prompt"}, {"channel", "background"}, {"title", "long task"}, {"prompt", "go"}});
                if (what == "plan poll") return velto::test::json_reply({{"plan_id", "p"}});
                return velto::test::json_reply({{"type", "idle"}});
            });
            server.route("GET", "/plan/p", [polls](const velto::test::RecordedRequest&) {
                ++*polls;
                return velto::test::Reply{.body = R"({"status":"pending"})", .delay = std::chrono::seconds(30)};
            });

            velto::test::RecordingApp app(velto::Timing::production());
            app.resources = dir / "resources";
            velto::SharedState state{velto::Config{}};
            velto::bench::point_loop_at(state, server.base_url(), dir, s.mode);
            if (!velto::spawn_backend(app, state)) return 1;
            if (s.chat) {
                app.wait_for_status("IDLE", "ready \u2014 v1.4.5 (update check now)", std::chrono::seconds(60));
                velto::queue_chat_message(app.activity(), state.chat, "a question that takes for ever");
            }
            const auto colon = s.wait_for.find(": ");
            const bool ready =
                colon == std::string::npos
                    ? app.wait_for_event([&](const velto::test::RecordedEvent& e) { return e.name == s.wait_for; },
                                         std::chrono::seconds(60))
                    : app.wait_for_status(s.wait_for.substr(0, colon), s.wait_for.substr(colon + 2),
                                          std::chrono::seconds(60));
            // Let the work get properly under way: the agent hangs, or the poll is held.
            const auto settle = Clock::now() + std::chrono::seconds(30);
            while (ready && Clock::now() < settle) {
                if (what == "plan poll" ? *polls > 0 : velto::test::read_fake_record(files.record).hanging) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!ready || Clock::now() >= settle) {
                std::fprintf(stderr, "%s: the situation never came about\n", s.name);
                status = 1;
            }
            const auto began = Clock::now();
            velto::stop_backend(app, state);
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            kill_left_children(files.record);
            (void)state.chat.take_all();
        }
        std::printf("%-30s %8d %10.1f %10.1f %10.1f\n", s.name, repeats, *std::min_element(took.begin(), took.end()),
                    median(took), *std::max_element(took.begin(), took.end()));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return status;
}
