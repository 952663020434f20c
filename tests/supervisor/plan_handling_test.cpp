/*
 * Feeds plan answers to handle_plan_result, or a dead request to plan_step, and compares what they
 * leave behind: status lines and gate events in a recording app, the held prompt, the config and
 * the time of the next ask. Each test, and each row of the table, builds its own Handling. State
 * therefore carries over only between the answers of one scenario, and that carry-over is what the
 * cases about repeats, resuming and growing waits rely on.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/shared_state.h"

#include "supervisor/plan_step.h"
#include "tests/support/recording_app.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"

using namespace velto;
using namespace velto::test;

namespace {

const std::string kLink = "PAUSED: connect your account to wake your team \u2014 the Connect button is the only step";
const std::string kPause =
    "PAUSED: paused by the Corvane team \u2014 we're fixing something behind the scenes; nothing is wrong on your side";
const std::string kResume = "IDLE: resumed \u2014 the Corvane team is done fixing";
const std::string kNothing = "IDLE: nothing to do right now";

// Members are built in the order they are declared, and that order matters: shared takes its parts
// from state, and ctx is built from app and shared. The temporary home comes first, so it outlives
// everything else here.
struct Handling {
    TempHome home;
    RecordingApp app;
    SharedState state{Config{}};
    LoopShared shared{state.config, state.failed_prompt,  state.pid_slot,           std::make_shared<CancelToken>(),
                      state.wake,   state.ask_now,        state.run_flag,           state.last_need,
                      state.chat,   state.workspace_lock, state.agent_settings_lock};
    LoopContext ctx{.app = app, .shared = shared, .timing = app.timing()};

    // Drops what was recorded while the members were set up, so gates() sees only events that the
    // answers cause.
    Handling() { app.clear_events(); }
    // All answers go through the same ctx, so each one meets the state its predecessors left, as
    // successive answers to one running loop would.
    void feed(const std::vector<Json>& answers) {
        for (auto& a : answers) handle_plan_result(ctx, a);
    }
    // The gates sent, oldest first and with repeats kept. An empty string is the event that clears
    // a gate; the table expects it only when an earlier answer had raised one.
    std::vector<std::string> gates() const {
        std::vector<std::string> out;
        for (auto& e : app.events_named("velto-gate")) out.push_back(e.payload["needs"]);
        return out;
    }
};

}  // namespace

TEST(PlanHandling, answers_and_their_reports_as_a_table) {
    // Well past the 120 characters of a reason that the report keeps, so the row shows the cut.
    const std::string long_reason(300, 'r');
    // Both lists are compared whole, so an extra report or gate event fails a row just as a
    // missing one does.
    struct Case {
        const char* name;
        std::vector<Json> answers;
        std::vector<std::string> lines;
        std::vector<std::string> gates;
    } cases[] = {
        {"the same gate twice reports once and sends the gate twice",
         {{{"needs", "link"}}, {{"needs", "link"}}},
         {kLink},
         {"link", "link"}},
        {"the brand gate names the account page without its scheme, then clears",
         {{{"needs", "brand"}}, {{"type", "idle"}}},
         {"PAUSED: one step left: name your brand \u2014 the Set your brand button signs you in for it", kNothing},
         {"brand", ""}},
        {"an unknown gate is sent without a report", {{{"needs", "coffee"}}}, {}, {"coffee"}},
        {"a gate that is not text is no gate", {{{"needs", 5}}}, {kNothing}, {}},
        {"a pause ignores the rest and reports once; the next answer resumes",
         {{{"paused", true}, {"type", "prompt"}, {"prompt", "x"}}, {{"paused", true}}, {{"type", "idle"}}},
         {kPause, kResume, kNothing},
         {}},
        {"paused that is not the boolean true is no pause", {{{"paused", "true"}}}, {kNothing}, {}},
        {"an answer that is not an object", {Json::array({1, 2})}, {kNothing}, {}},
        {"an error with a long reason",
         {{{"type", "error"}, {"reason", long_reason}}},
         {"IDLE: the plan call failed \u2014 " + std::string(120, 'r') + " \u2014 retrying in 1 s"},
         {}},
        {"an error without a reason",
         {{{"type", "error"}, {"reason", 7}}},
         {"IDLE: the plan call failed \u2014  \u2014 retrying in 1 s"},
         {}},
        {"an empty prompt",
         {{{"type", "prompt"}, {"prompt", ""}}},
         {"IDLE: the team sent an empty prompt \u2014 retrying in 1 s"},
         {}},
        {"nothing to do is said once while it stays so",
         {{{"type", "idle"}}, {{"type", "idle"}}, {{"foo", 1}}},
         {kNothing},
         {}},
        {"a gate between two idle answers says nothing to do again",
         {{{"type", "idle"}}, {{"needs", "link"}}, {{"type", "idle"}}},
         {kNothing, kLink, kNothing},
         {"link", ""}},
    };
    for (auto& c : cases) {
        // A fresh state for each row keeps the waits independent: every failing row expects the
        // first wait, 1 s under the test timing.
        Handling h;
        h.feed(c.answers);
        EXPECT_EQ(h.app.status_lines(), c.lines) << c.name;
        EXPECT_EQ(h.gates(), c.gates) << c.name;
        // Matters most for the row whose prompt comes with a pause and the one whose prompt is
        // empty: neither may leave work behind.
        EXPECT_FALSE(h.ctx.app_state.pending_prompt) << c.name;
    }
}

// The channel is a number and the title is absent, so both fall back to their defaults; neither
// makes the prompt invalid.
TEST(PlanHandling, a_prompt_is_held_with_defaults_and_reaches_the_state_file) {
    Handling h;
    h.feed({{{"type", "prompt"}, {"prompt", "do the books"}, {"channel", 3}}});
    ASSERT_TRUE(h.ctx.app_state.pending_prompt);
    EXPECT_EQ(h.ctx.app_state.pending_prompt->channel, "background");
    EXPECT_EQ(h.ctx.app_state.pending_prompt->title, "work");
    EXPECT_EQ(h.ctx.app_state.pending_prompt->prompt, "do the books");
    EXPECT_GT(h.ctx.app_state.pending_prompt->received_at, 0u);
    // Reads the state back from disk, so a prompt held only in memory would fail here.
    EXPECT_EQ(read_app_state().pending_prompt, h.ctx.app_state.pending_prompt);
    EXPECT_TRUE(h.app.status_lines().empty());
}

TEST(PlanHandling, a_new_brand_sets_the_domain_once) {
    Handling h;
    // The first answer yields both expected lines, the brand and then nothing to do. The second
    // repeats both facts and must add no line.
    h.feed({{{"brand", "acme"}, {"type", "idle"}}, {{"brand", "acme"}, {"type", "idle"}}});
    const Config c = h.shared.config->get();
    EXPECT_EQ(c.domain, "acme");
    EXPECT_EQ(c.workspace, "");
    EXPECT_EQ(test::saved_config().domain, "acme");
    EXPECT_EQ(h.app.status_lines(),
              (std::vector<std::string>{"IDLE: your brand is set \u2014 domain 'acme' created", kNothing}));
}

TEST(PlanHandling, a_request_thread_that_throws_ends_silently_and_the_loop_says_so) {
    Handling h;
    auto [tx, rx] = make_channel<Result<Json>>();
    // The exception must stay inside send_result_of, since one that leaves a thread's function
    // ends the whole process. Joining first means the sender is already gone, with no result sent,
    // when plan_step looks at the receiver.
    std::thread([tx = std::move(tx)]() mutable {
        send_result_of(std::move(tx), []() -> Result<Json> { throw std::runtime_error("the request broke"); });
    }).join();
    h.ctx.plan.in_flight = PlanState::InFlight{std::move(rx), h.ctx.plan.request_number, CancelOnDrop(nullptr)};
    h.ctx.plan.ask_at.reset();
    plan_step(h.ctx, Config{});
    EXPECT_EQ(h.app.status_lines(),
              std::vector<std::string>{"IDLE: the plan request went silent \u2014 retrying in 1 s"});
    EXPECT_FALSE(h.ctx.plan.in_flight);
}

// The wait doubles from 5 s with each failure: the sixth gives 160 s, and the seventh would give
// 320 s but is held at 300 s. The idle answer resets it, so the ninth failure waits 5 s again.
TEST(PlanHandling, failures_in_a_row_wait_longer_up_to_five_minutes_and_a_good_answer_starts_over) {
    Handling h;
    h.ctx.timing = Timing::production();
    const Json failed = {{"type", "error"}, {"reason", "db down"}};
    for (int i = 0; i < 8; ++i) h.feed({failed});
    h.feed({{{"type", "idle"}}, failed});
    std::vector<std::string> waits;
    for (auto& line : h.app.status_lines())
        if (auto at = line.find("retrying in "); at != std::string::npos) waits.push_back(line.substr(at + 12));
    // Twelve is the length of "retrying in ", so only the wait itself is kept; the idle line has
    // no such text and is skipped.
    EXPECT_EQ(waits, (std::vector<std::string>{"5 s", "10 s", "20 s", "40 s", "1 min 20 s", "2 min 40 s", "5 min",
                                               "5 min", "5 s"}));
    ASSERT_TRUE(h.ctx.plan.ask_at);
    // Some time has passed since the ask was scheduled, so slightly less than 5 s remains; the
    // lower bound allows a slow machine one second.
    const auto left = *h.ctx.plan.ask_at - PlanState::Clock::now();
    EXPECT_GT(left, std::chrono::seconds(4));
    EXPECT_LE(left, std::chrono::seconds(5));
}
