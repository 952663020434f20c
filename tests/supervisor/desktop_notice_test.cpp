// What the loop tells a user who is in another window: finished and failed tasks, and a gate.
#include <gtest/gtest.h>

#include "tests/supervisor/loop_fixture.h"

using namespace velto;
using namespace velto::test;

namespace {

class DesktopNotice : public LoopFixture {};

// A plan answer that hands out a background task. The title returns in the status line and in the
// notice, so the tests can look for it.
Json task(const std::string& title) {
    return {{"type", "prompt"}, {"channel", "background"}, {"title", title}, {"prompt", "do " + title}};
}

}  // namespace

TEST_F(DesktopNotice, a_finished_task_and_a_gate_are_told_with_the_answer_s_first_line) {
    // The answer opens with an empty line and has spaces around its text, so the notice has to
    // skip to the first line with words and trim it.
    scenario({{"ask", {{"stdout", "\n  Wrote the notes.  \nand more lines"}}}});
    // The gate is answered twice in a row, yet the expected list holds it once.
    answer_plans({task("Notes"), {{"needs", "link"}}, {{"needs", "link"}}});
    start();
    expect_status("DONE", "done: Notes");
    ASSERT_TRUE(wait_until([&] { return app.notifications().size() >= 2; })) << dump();
    EXPECT_EQ(app.notifications(), (std::vector<std::string>{"Done: Notes: Wrote the notes.",
                                                             "VELTO needs you: Connect your account in VELTO to wake "
                                                             "your team."}))
        << "a gate shown twice is told once";
}

TEST_F(DesktopNotice, a_failed_task_is_told_with_its_failure) {
    // This link is the agent program; with it gone the task cannot run and ends as failed.
    std::filesystem::remove(resources / "zeph");
    answer_plans({task("Books")});
    start();
    expect_status("ERROR", "done: Books");
    ASSERT_TRUE(wait_until([&] { return !app.notifications().empty(); }));
    EXPECT_TRUE(app.notifications()[0].starts_with("Failed: Books: ")) << app.notifications()[0];
}

TEST_F(DesktopNotice, nothing_is_told_when_the_user_turned_notifications_off) {
    state.config->with([](Config& c) { c.notifications = false; });
    scenario({{"ask", {{"stdout", "done"}}}});
    answer_plans({task("Quiet"), {{"needs", "brand"}}});
    start();
    expect_status("DONE", "done: Quiet");
    // The task has ended and the gate has reached the page by now, so both occasions for a notice
    // have come up before the list is checked.
    ASSERT_TRUE(app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-gate"; }));
    EXPECT_TRUE(app.notifications().empty());
}
