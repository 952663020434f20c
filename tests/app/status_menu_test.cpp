/*
 * Drives the status icon's mode switch and the notice for a hidden window against a recording app,
 * then reads back the status lines, notifications and menu switches it collected. The switch works
 * on the same shared state that the backend status is read from, so a test can compare what the
 * menu shows with whether the agent runs.
 */
#include <gtest/gtest.h>

#include "app/status_menu.h"
#include "supervisor/backend.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

struct StatusMenu : ::testing::Test {
    test::TempHome home;
    test::RecordingApp app;
    SharedState state{Config{}};
    // Runs before the members are destroyed, so an agent that a test left running is stopped while
    // the app and state still exist.
    void TearDown() override { stop_backend(app, state); }
};

TEST_F(StatusMenu, a_mode_that_cannot_start_is_said_on_the_desktop_and_the_menu_goes_back_to_off) {
    state.config->with([](Config& c) { c.endpoint_url.clear(); });
    switch_from_status_icon(app, state, "background");
    EXPECT_EQ(app.status_lines(), std::vector<std::string>{"ERROR: set the endpoint URL in settings first"});
    EXPECT_EQ(app.notifications(),
              std::vector<std::string>{"VELTO could not switch the agent on: set the endpoint URL in settings first"});
    // Only "off" is recorded: the refused mode never reaches the menu as switched on.
    EXPECT_EQ(app.switches(), std::vector<std::string>{"off"});
    EXPECT_FALSE(backend_status(app, state).running);
}

TEST_F(StatusMenu, modes_picked_in_the_menu_switch_the_agent_as_the_page_does) {
    state.config->with([](Config& c) {
        c.endpoint_url = "http://127.0.0.1:9";
        c.gateway_key = "k";  // a model, so that nothing asks the user for one
    });
    switch_from_status_icon(app, state, "background");
    EXPECT_TRUE(backend_status(app, state).running);
    EXPECT_EQ(state.config->get().mode, "background");
    switch_from_status_icon(app, state, "off");
    EXPECT_FALSE(backend_status(app, state).running);
    EXPECT_EQ(app.switches(), (std::vector<std::string>{"background", "off"}));
    EXPECT_TRUE(app.notifications().empty());
}

TEST_F(StatusMenu, the_first_hide_says_how_to_end_the_app_unless_notifications_are_off) {
    Config config;
    say_window_hidden(app, config, true);
    say_window_hidden(app, config, false);
    config.notifications = false;
    // With notifications off this third call adds nothing, so two texts remain: the one for true
    // names quitting, the one for false names starting again.
    say_window_hidden(app, config, true);
    const auto said = app.notifications();
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("Quit VELTO"), std::string::npos) << said[0];
    EXPECT_NE(said[1].find("Start VELTO again"), std::string::npos) << said[1];
}

}  // namespace
}  // namespace velto
