/*
 * Drives spawn_backend, set_mode and stop_backend against the work loop that LoopFixture builds.
 * Results are read from the returned Status, the recording application handle and the settings in
 * memory and on disk. What a call does itself is checked as soon as it returns; what the loop does
 * on its own thread is awaited with expect_status or wait_until. A case may end with the backend
 * running, because the fixture's TearDown stops it.
 */
#include <gtest/gtest.h>

#include "tests/supervisor/loop_fixture.h"
#include "tests/support/settings_file.h"

using namespace velto;
using namespace velto::test;

namespace {
class Backend : public LoopFixture {};

// An outcome as the tests read it: "ok", or the sentence the window shows.
std::string said(const Status& outcome) { return outcome ? "ok" : outcome.error(); }
}  // namespace

TEST_F(Backend, a_second_start_answers_already_running_with_one_loop_and_one_sleep_preventer) {
    start();
    const Status again = spawn_backend(app, state);
    EXPECT_EQ(said(again), "already running");
    EXPECT_EQ(again.error_kind(), ErrorKind::AlreadyRunning) << "callers decide on the kind, not on the words";
    EXPECT_EQ(app.recording_desktop().sleep_preventions_started(), 1);
    EXPECT_TRUE(backend_status(app, state).running);
    stop_backend(app, state);
    EXPECT_FALSE(backend_status(app, state).running);
    expect_status("IDLE", "stopped");
}

TEST_F(Backend, set_mode_accepts_only_the_two_exact_words_and_saves_nothing_otherwise) {
    // SetUp has saved a settings file; it has to go first, or its absence below would prove
    // nothing.
    std::filesystem::remove(config_path());
    // Wrong case, a space before, a space after, no word and an unknown word: the mode is compared
    // as it stands, without trimming.
    for (const char* bad : {"Background", " background", "foreground ", "", "quiet"}) {
        EXPECT_EQ(said(set_mode(app, state, bad)), "mode must be background or foreground") << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_EQ(state.config->get().mode, "background");
    EXPECT_EQ(app.focus_count(), 0);
}

TEST_F(Backend, set_mode_with_no_endpoint_saves_the_mode_focuses_and_reports_the_error) {
    state.config->with([](Config& c) { c.endpoint_url.clear(); });
    EXPECT_EQ(said(set_mode(app, state, "foreground")), "set the endpoint URL in settings first");
    // The mode is on disk although the call returned an error, so a missing endpoint does not undo
    // the user's choice.
    EXPECT_EQ(test::saved_config().mode, "foreground");
    EXPECT_EQ(app.focus_count(), 1);
    EXPECT_FALSE(backend_status(app, state).running);
    EXPECT_FALSE(state.ask_now.asked());
}

TEST_F(Backend, set_mode_whose_save_fails_says_so_keeps_the_old_mode_and_starts_nothing) {
    std::filesystem::remove(config_path());
    // A folder at the settings path makes the save fail for root too, which taking away write
    // permission would not.
    std::filesystem::create_directories(config_path() / "in-the-way");
    const std::string line = "the settings could not be saved: Is a directory (os error 21)";
    EXPECT_EQ(said(set_mode(app, state, "foreground")), line);
    EXPECT_EQ(state.config->get().mode, "background");
    EXPECT_FALSE(backend_status(app, state).running);
    EXPECT_EQ(app.status_lines(), std::vector<std::string>{"ERROR: " + line});
    EXPECT_FALSE(state.ask_now.asked());
}

TEST_F(Backend, a_sleep_preventer_that_cannot_start_leaves_the_backend_stopped) {
    app.recording_desktop().sleep_prevention_error = "No such file or directory (os error 2)";
    EXPECT_EQ(said(spawn_backend(app, state)), "caffeinate: No such file or directory (os error 2)");
    EXPECT_FALSE(backend_status(app, state).running);
    // The failure came before the loop's thread began, so not even a first status line was
    // written.
    EXPECT_TRUE(app.status_lines().empty()) << "no loop thread ran";
}

TEST_F(Backend, set_mode_while_running_keeps_the_loop_and_asks_the_server_again) {
    EXPECT_EQ(said(set_mode(app, state, "background")), "ok");
    // The second switch is made only after the first question was answered, so it meets a loop
    // that is already idle.
    expect_status("IDLE", "nothing to do right now");
    EXPECT_EQ(said(set_mode(app, state, "background")), "ok");
    EXPECT_TRUE(wait_until([&] { return plan_bodies().size() >= 2; })) << dump();
    // Still one sleep preventer after two switches: the second did not start another loop. Both
    // brought the window forward.
    EXPECT_EQ(app.recording_desktop().sleep_preventions_started(), 1);
    EXPECT_EQ(app.focus_count(), 2);
}

TEST_F(Backend, stopping_while_nothing_runs_only_focuses_the_window) {
    stop_backend(app, state);
    EXPECT_EQ(app.focus_count(), 1);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(Backend, every_switch_is_announced_to_the_page_and_the_shell_in_order) {
    EXPECT_EQ(said(set_mode(app, state, "background")), "ok");
    EXPECT_EQ(said(set_mode(app, state, "foreground")), "ok");
    EXPECT_EQ(said(spawn_backend(app, state)), "already running");
    stop_backend(app, state);
    stop_backend(app, state);
    // Five calls give three entries: the refused start and the second stop change nothing, so they
    // are not announced.
    EXPECT_EQ(app.switches(), (std::vector<std::string>{"background", "foreground", "off"}));
    std::vector<Json> page;
    for (auto& e : app.events_named("velto-mode")) page.push_back(e.payload);
    // After a stop the page still gets the last mode, with running false, while the shell gets
    // "off".
    EXPECT_EQ(page, (std::vector<Json>{{{"mode", "background"}, {"running", true}},
                                       {{"mode", "foreground"}, {"running", true}},
                                       {{"mode", "foreground"}, {"running", false}}}));
}
