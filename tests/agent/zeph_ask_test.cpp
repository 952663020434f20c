/*
 * Checks a single run of the agent program from start to outcome, using a fake agent that follows
 * a scenario file. A test writes the scenario, calls zeph_ask and compares the answer or the error
 * text; the fake's record shows what it was started with. Tests that act on a running agent call
 * zeph_ask on a second thread, because it blocks, and wait for the record or the process slot
 * before they act. Timing is a fixture member, so limits have to be changed before the run starts.
 */
#include "agent/zeph_ask.h"
#include "agent/agent_launch.h"

#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent_error.h"
#include "agent/agent_limits.h"
#include "common/utf8.h"
#include "tests/agent/agent_test_support.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::fake_agent_path;
using test::process_gone;
using test::wait_until;

class ZephAskTest : public test::AgentFixture {
protected:
    Result<std::string> ask(const std::string& prompt, const std::string& workspace) {
        return zeph_ask(fake_agent_path(), prompt, workspace, "gw-key", *slot, timing);
    }
    void ask_scenario(Json a) { scenario({{"ask", std::move(a)}}); }
};

TEST_F(ZephAskTest, the_answer_is_the_standard_output_exactly_as_printed) {
    ::setenv("ZEPH_MODEL", "someone/else", 1);
    ask_scenario({{"stdout", "  the answer\n\n"}, {"stderr", "noise"}});
    // Blanks before the prompt are removed but the one after it stays, hence "hello " in the
    // arguments below. The output is not trimmed at all.
    auto result = ask(" \t hello ", ws);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "  the answer\n\n");
    const Json start = record().start;
    EXPECT_EQ(start["argv"], Json::array({fake_agent_path().string(), "ask", "hello "}));
    EXPECT_EQ(start["cwd"], ws);
    // Git does not look for a repository above the directories named in this variable.
    EXPECT_EQ(start["env"]["GIT_CEILING_DIRECTORIES"], git_ceiling_for(ws));
    EXPECT_EQ(start["env"]["AI_GATEWAY_API_KEY"], "gw-key");
    // The value set in this process at the top of the test must not reach the agent.
    EXPECT_EQ(start["env"]["ZEPH_MODEL"], "zai/glm-5.3-flash");
    EXPECT_FALSE(slot->get().has_value());
}

TEST_F(ZephAskTest, an_empty_workspace_starts_no_agent) {
    // The scenario would have answered "ok", so the error shows that the check comes before the
    // start.
    ask_scenario({{"stdout", "ok"}});
    auto asked = ask("p", "");
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error(), kNoWorkspace);
    EXPECT_FALSE(slot->get().has_value());
}

TEST_F(ZephAskTest, the_outcome_follows_the_output_not_the_exit_status) {
    std::string long_err;
    // The error text is cut by characters, not bytes: of 150 characters in 300 bytes, 100 remain,
    // which is 200 bytes.
    for (int i = 0; i < 150; ++i) long_err += "\xC3\xA9";  // 300 bytes of é
    std::string expected_err;
    for (int i = 0; i < 100; ++i) expected_err += "\xC3\xA9";
    struct Case {
        const char* name;
        Json ask;
        bool ok;
        // The answer when ok is true, otherwise the error text.
        std::string text;
    };
    // Output that is blank or not UTF-8 counts as none, even though byte 41 is a valid letter,
    // while an exit status of 3 does not spoil a good answer. The 1 MiB answer is larger than a
    // pipe usually holds, so it has to be read while the agent is still running.
    const std::vector<Case> cases = {
        {"an error status with output", {{"stdout", "done anyway"}, {"exit", 3}}, true, "done anyway"},
        {"blank output",
         {{"stdout", "\n  \n"}, {"stderr", long_err}},
         false,
         "zeph ask produced no output (stderr: " + expected_err + ")"},
        {"output that is not UTF-8",
         {{"stdout_hex", "ff fe 41"}, {"stderr", "bad bytes"}},
         false,
         "zeph ask produced no output (stderr: bad bytes)"},
        {"progress, then the failure, then a new line: the failure alone",
         {{"stderr", "zeph: Read notes.md\nThe AI gateway failed (HTTP 503); try again later.\n\n"}, {"exit", 1}},
         false,
         "zeph ask produced no output (stderr: The AI gateway failed (HTTP 503); try again later.)"},
        {"nothing but blank lines",
         {{"stderr", "\n \n"}, {"exit", 1}},
         false,
         "zeph ask produced no output (stderr: )"},
        {"stderr that is not UTF-8 is left out",
         {{"stderr_hex", "c3"}, {"exit", 1}},
         false,
         "zeph ask produced no output (stderr: )"},
        {"a slow agent", {{"stdout", "late"}, {"sleep_ms", 150}}, true, "late"},
        {"a talkative agent", {{"stdout", std::string(1 << 20, 't')}}, true, std::string(1 << 20, 't')},
    };
    for (const auto& c : cases) {
        ask_scenario(c.ask);
        auto result = ask("p", ws);
        ASSERT_EQ(result.ok(), c.ok) << c.name;
        EXPECT_EQ(c.ok ? *result : result.error(), c.text) << c.name;
    }
}

TEST_F(ZephAskTest, a_hung_agent_is_killed_at_the_deadline) {
    timing.ask_deadline = 300ms;
    ask_scenario({{"stdout", "half an answer"}, {"hang", true}});
    auto run = std::async(std::launch::async, [&] { return ask("p", ws); });
    std::optional<std::uint32_t> pid;
    // The id is taken while the agent runs, because the slot is empty again once the run has
    // ended.
    ASSERT_TRUE(wait_until([&] { return (pid = slot->get()).has_value(); }));
    auto result = run.get();
    ASSERT_FALSE(result.ok());
    // The 900s is fixed text: the deadline in this run is 300 ms. The half answer already printed
    // is not returned.
    EXPECT_EQ(result.error(), "zeph ask killed after the 900s deadline (hung job)");
    EXPECT_FALSE(slot->get().has_value());
    EXPECT_TRUE(wait_until([&] { return process_gone(*pid); }));
}

TEST_F(ZephAskTest, the_slot_names_the_agent_while_it_runs_and_a_kill_through_it_is_a_failure) {
    // Stands for an id that was in the slot before the run. No process is looked up or killed by
    // it.
    slot->set(4242u);
    ask_scenario({{"stdout", "half an answer"}, {"hang", true}});
    // Limits the wait if an assertion fails early: the future's destructor blocks until the run is
    // over.
    timing.ask_deadline = 10s;
    auto run = std::async(std::launch::async, [&] { return ask("p", ws); });
    // The slot names the running agent once it has printed what it had.
    ASSERT_TRUE(wait_until([&] {
        return record().hanging &&
               slot->get() == std::optional<std::uint32_t>(static_cast<std::uint32_t>(recorded_pid()));
    }));
    // What stop does: take the id out and kill the process. What it printed is no answer.
    ::kill(static_cast<pid_t>(slot->take().value()), SIGKILL);
    auto result = run.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "stopped before it finished");
    // Stop took the slot; nothing is put back behind its back.
    EXPECT_FALSE(slot->get().has_value());

    // With nobody taking the id, the slot goes from 4242 to the agent's id and back to 4242.
    // Above, it was emptied during the run, and so it stayed empty.
    slot->set(4242u);
    ask_scenario({{"stdout", "fine"}});
    ASSERT_TRUE(ask("p", ws).ok());
    EXPECT_EQ(slot->get(), std::optional<std::uint32_t>(4242u));
}

TEST_F(ZephAskTest, an_agent_killed_by_anyone_before_it_finished_fails_whatever_it_printed) {
    for (const int sig : {SIGKILL, SIGTERM}) {
        for (const bool printed : {false, true}) {
            ask_scenario(printed ? Json{{"stdout", "half"}, {"hang", true}} : Json{{"hang", true}});
            // Otherwise the previous agent's record would already say "hanging", and the wait
            // below could end before the new agent got that far.
            std::filesystem::remove(files.record);  // each agent records afresh
            timing.ask_deadline = 10s;
            auto run = std::async(std::launch::async, [&] { return ask("p", ws); });
            // The id is read but left in the slot, so the failure has to be recognised from the
            // way the process ended, not from an emptied slot.
            ASSERT_TRUE(wait_until([&] { return record().hanging && slot->get().has_value(); }));
            ::kill(static_cast<pid_t>(*slot->get()), sig);
            auto result = run.get();
            ASSERT_FALSE(result.ok()) << sig << printed;
            EXPECT_EQ(result.error(), "stopped before it finished") << sig << printed;
        }
    }
}

TEST_F(ZephAskTest, a_stop_request_ends_the_run_at_once_and_kills_the_agent) {
    ask_scenario({{"stdout", "half"}, {"hang", true}});
    timing.ask_deadline = 60s;
    timing.ask_poll = 30s;  // the stop must not wait for the next poll
    // Declared before the future, so it is destroyed after it; the running call holds a pointer to
    // this token.
    CancelToken stop;
    auto run =
        std::async(std::launch::async, [&] { return zeph_ask(fake_agent_path(), "p", ws, "", *slot, timing, &stop); });
    ASSERT_TRUE(wait_until([&] { return record().hanging; }));
    const long pid = recorded_pid();
    stop.cancel();
    // The 20s are shorter than both the poll interval of 30s and the deadline of 60s, so only a
    // wake-up by the token itself can pass.
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    auto result = run.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "stopped before it finished");
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));

    // A request made before the agent's id reached the slot is seen as soon as it is there.
    ask_scenario({{"stdout", "never"}, {"sleep_ms", 60000}});
    // The token is still cancelled from before. The call runs on this thread, so it has to return
    // by itself, without waiting for the agent's 60 seconds of sleep.
    auto late = zeph_ask(fake_agent_path(), "p", ws, "", *slot, timing, &stop);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "stopped before it finished");
}

TEST_F(ZephAskTest, a_flood_of_output_keeps_only_the_bound_cut_on_a_character_boundary) {
    // 12 MiB of "aé" (3 bytes each), so the bound falls inside a character.
    ask_scenario({{"stdout_repeat", {{"text", "a\xC3\xA9"}, {"count", 4 << 20}}}, {"stderr", std::string(10000, 'e')}});
    auto result = ask("p", ws);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_LE(result->size(), kMaxReplyBytes);
    // Dropping a split character costs less than its two bytes, so the result may end only just
    // below the bound. Too much output is cut, not treated as a failure.
    EXPECT_GE(result->size(), kMaxReplyBytes - 2);
    EXPECT_TRUE(is_valid_utf8(*result));
    // The literal is split because a hex escape takes every hex digit that follows: "\xA9a" would
    // be read as one escape.
    EXPECT_TRUE(
        result->starts_with("a\xC3\xA9"
                            "a\xC3\xA9"));
}

TEST_F(ZephAskTest, an_agent_that_cannot_start_fails_with_the_spawn_text) {
    scenario();
    auto result = zeph_ask(dir / "no-such-zeph", "p", ws, "", *slot, timing);
    ASSERT_FALSE(result.ok());
    // Error 2 is ENOENT, so a failed start has to carry the system's reason back to the caller.
    EXPECT_EQ(result.error(), "zeph ask spawn failed: No such file or directory (os error 2)");
}

TEST_F(ZephAskTest, a_leftover_child_holding_the_output_open_does_not_hold_the_run) {
    // An agent whose tool left a background process behind with the same output pipes.
    const auto program = dir / "agent.sh";
    const auto leftover = dir / "leftover.pid";
    // The background sleep inherits the output pipes, so they reach no end of file for 60 seconds
    // after the shell has exited. The run has to finish on the agent's exit instead. The sleep's
    // id is saved for the cleanup at the end.
    test::write_text(program, "#!/bin/sh\necho answer\nsleep 60 &\necho $! > '" + leftover.string() + "'\nexit 0\n");
    ::chmod(program.c_str(), 0755);
    timing.ask_deadline = 60s;
    const auto began = std::chrono::steady_clock::now();
    auto result = zeph_ask(program, "p", ws, "", *slot, timing);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "answer\n");
    // Well below the 60 seconds of both the sleep and the deadline, with room for a busy machine.
    EXPECT_LT(took, 30s);
    const std::string pid = test::read_text(leftover);
    // The check for empty text keeps std::stoi from throwing when no id was written.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
}  // namespace velto
