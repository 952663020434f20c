/*
 * SetUp makes a committed workspace, settings that let the loop take work, and default routes for
 * "/plan" and "/log". A test then changes the scenario, the answers or a route, calls start and
 * waits for status lines. The loop and the server work beside the test's thread, so the scripted
 * answers are shared under plan_mu. TearDown stops the backend while the members it uses still
 * exist. A derived fixture that overrides SetUp calls this one first and can then register a route
 * again to replace it.
 */
#pragma once
// A whole work loop on real parts: a temp HOME, a git workspace, the scriptable test server as the
// team server, the fake agent as the agent program and a recording application handle.
#include <gtest/gtest.h>

#include <fstream>

#include "common/build_settings.h"
#include "core/shared_state.h"
#include "platform/process.h"
#include "supervisor/backend.h"
#include "tests/fakes/fake_agent/fake_agent.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/recording_app.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace velto::test {

// Runs git inside repo through -C, so the process's working folder stays as it is. A failed ASSERT
// leaves only this function: the test is marked failed, but the caller goes on.
inline void git(const std::filesystem::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo.string()});
    auto out = platform::run_capture({.program = "git", .args = args});
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->status, 0) << out->err;
}

class LoopFixture : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the temporary home is there
    // first and goes last.
    TempHome home;
    TempDir workspace;
    TempDir resources;
    TempDir scratch;
    TestServer server;
    RecordingApp app;
    SharedState state{Config{}};
    FakeAgentFiles agent;
    // Guards plan_answers, which a test may set while the plan route takes from it.
    std::mutex plan_mu;
    std::vector<Json> plan_answers;  // answered in order; "idle" once they run out

    void SetUp() override {
        // A fixed identity lets commits work on a machine that has none, and shutting out global
        // and system settings keeps things such as commit signing from changing the result.
        for (auto [k, v] : {std::pair{"GIT_AUTHOR_NAME", "Test"},
                            {"GIT_AUTHOR_EMAIL", "t@example.com"},
                            {"GIT_COMMITTER_NAME", "Test"},
                            {"GIT_COMMITTER_EMAIL", "t@example.com"},
                            {"GIT_CONFIG_GLOBAL", "/dev/null"},
                            {"GIT_CONFIG_NOSYSTEM", "1"}})
            ::setenv(k, v, 1);
        git(workspace.path(), {"init", "-q"});
        write_text(workspace / "README.md", "hello\n");
        git(workspace.path(), {"add", "-A"});
        git(workspace.path(), {"commit", "-qm", "start"});
        // The app finds the agent program under this name in its resources; a test removes the
        // link to make a task fail.
        std::filesystem::create_symlink(fake_agent_path(), resources / "zeph");
        app.resources = resources.path();
        agent = use_fake_scenario(scratch.path());
        state.config->with([&](Config& c) {
            c.endpoint_url = server.base_url();
            c.token = "secret-token";
            // A model to think with: without one the loop takes no task.
            c.gateway_key = "test-gateway-key";
            c.machine = "m1";
            // The temporary folder's path can lead through a symbolic link, as on macOS, so the
            // resolved path is stored.
            c.workspace = std::filesystem::canonical(workspace.path()).string();
            c.mode = "background";
        });
        // The file and the settings in memory agree before a loop starts.
        ASSERT_TRUE(test::save_config(state.config->get()));
        server.route("POST", "/log", json_reply(Json::object()));
        server.route("POST", "/plan", [this](const RecordedRequest&) {
            std::lock_guard lock(plan_mu);
            // A loop asks more often than a test scripts answers; the extra questions get "idle"
            // and hand out no work.
            if (plan_answers.empty()) return json_reply({{"type", "idle"}});
            Json next = plan_answers.front();
            plan_answers.erase(plan_answers.begin());
            return json_reply(next);
        });
    }

    // Runs for stopped and never started backends too, where a stop only focuses the window.
    void TearDown() override { stop_backend(app, state); }

    void answer_plans(std::vector<Json> answers) {
        std::lock_guard lock(plan_mu);
        plan_answers = std::move(answers);
    }
    // Replaces the whole scenario and takes over the new file paths, since agent_starts reads
    // agent.record.
    void scenario(Json s) { agent = use_fake_scenario(scratch.path(), std::move(s)); }
    void start() {
        auto started = spawn_backend(app, state);
        ASSERT_TRUE(started) << started.error();
    }
    // Waits for the line to appear and, if it does not, prints all the status lines so far. The
    // test goes on after a failure.
    void expect_status(const std::string& st, const std::string& line) {
        EXPECT_TRUE(app.wait_for_status(st, line)) << "no " << st << " / " << line << "\n" << dump();
    }
    std::string dump() const {
        std::string out;
        for (auto& l : app.status_lines()) out += "  " + l + "\n";
        return out;
    }
    // Every activity event shipped to "/log" so far, in order.
    std::vector<Json> shipped_events() const {
        std::vector<Json> out;
        for (auto& r : server.requests())
            if (r.target == "/log") {
                const Json body = r.json();
                for (auto& e : body["events"]) out.push_back(e);
            }
        return out;
    }
    // One body for each POST. An exchange in which the server asks for files posts several times,
    // so this can exceed the number of exchanges.
    std::vector<Json> plan_bodies() const {
        std::vector<Json> out;
        for (auto& r : server.requests())
            if (r.method == "POST" && r.target == "/plan") out.push_back(r.json());
        return out;
    }
    // How long stop_backend took.
    std::chrono::steady_clock::duration timed_stop() {
        const auto began = std::chrono::steady_clock::now();
        stop_backend(app, state);
        return std::chrono::steady_clock::now() - began;
    }
    // How many times the agent program was started.
    int agent_starts() const {
        // Each start is counted by a line that begins with its arguments; other lines are passed
        // over. With no record file the stream gives no lines, and the answer is 0.
        std::ifstream in(agent.record, std::ios::binary);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.starts_with(R"({"argv":)");
        return n;
    }
    int count_of(const std::string& status_line) const {
        int n = 0;
        for (auto& l : app.status_lines()) n += l == status_line;
        return n;
    }
    // The index of the first status line equal to "STATE: line", or -1.
    int index_of(const std::string& line) const {
        // One copy is searched, so the index belongs to a single list even while the loop adds
        // lines.
        auto lines = app.status_lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<int>(i);
        return -1;
    }
};

}  // namespace velto::test
