/*
 * Follows a status from emit to its three effects: an event for the window with the full line, a
 * shortened line in the activity log, and in one state an alert on the desktop. A recording app
 * stands in for the real one, so that the tests can look at each of them afterwards. The log is
 * read by draining, which empties it, so each drain shows what came since the one before.
 */
#include <gtest/gtest.h>

#include "events/emit.h"
#include "tests/support/recording_app.h"

using namespace velto;

namespace {
class Emit : public ::testing::Test {
protected:
    test::RecordingApp app;
    void SetUp() override {
        // Drops whatever was logged while the app was set up, so that the counts in the tests
        // cover their own lines alone.
        app.activity().log.drain_log_lines();
        app.activity().log.drain_events();
    }
};
}  // namespace

TEST_F(Emit, sends_the_whole_line_and_logs_it_cut_on_a_character_boundary) {
    // The euro sign takes bytes 449 to 451, so a cut at 450 would split it; the log keeps the 449
    // letters before it, while the event carries all 1000 bytes.
    std::string line(449, 'a');
    line += "\xE2\x82\xAC" + std::string(548, 'b');  // a euro sign straddling byte 450
    emit(app, "WORKING", line, "ok");
    auto events = app.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "velto-status");
    EXPECT_EQ(events[0].payload, (Json{{"state", "WORKING"}, {"line", line}, {"severity", "ok"}}));
    auto lines = app.activity().log.drain_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto sep = lines[0].find(" WORKING: ");
    ASSERT_NE(sep, std::string::npos);
    // " WORKING: " is 10 characters long, so this is the text after it.
    EXPECT_EQ(lines[0].substr(sep + 10), std::string(449, 'a'));
}

TEST_F(Emit, only_the_exact_needs_you_state_sounds_the_alert) {
    // The same word in lower case is no declared state, so no status can be sent with it.
    static_assert(!contract::is_declared<contract::kState>("needs-you"));
    emit(app, "NEEDS-YOU", "copy it", "err");
    // Same severity as above but another state, so the single alert shows that the state decides.
    emit(app, "ERROR", "x", "err");
    EXPECT_EQ(app.recording_desktop().alerts(), 1);
}

TEST_F(Emit, a_status_offering_the_failed_prompt_says_so_in_its_payload_and_others_do_not) {
    emit(app, "NEEDS-YOU", "copy the prompt", "err", {.failed_prompt = true});
    emit(app, "NEEDS-YOU", "copy the prompt", "err");
    auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0].payload,
        (Json{{"state", "NEEDS-YOU"}, {"line", "copy the prompt"}, {"severity", "err"}, {"failed_prompt", true}}));
    // The key is left out altogether, not sent as false.
    EXPECT_FALSE(events[1].payload.contains("failed_prompt"));
}

TEST_F(Emit, an_empty_line_logs_the_colon_and_space_and_the_201st_line_drops_the_oldest) {
    emit(app, "IDLE", "", "");
    auto lines = app.activity().log.drain_log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" IDLE: ")) << lines[0];
    for (int i = 0; i < 201; ++i) emit(app, "IDLE", std::to_string(i), "");
    lines = app.activity().log.drain_log_lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_TRUE(lines.front().ends_with("IDLE: 1"));
    EXPECT_TRUE(lines.back().ends_with("IDLE: 200"));
}

TEST(PushEvent, cuts_each_field_to_its_limit_and_keeps_the_kind_whole) {
    Activity activity;
    const std::string long_kind(3000, 'k');
    // The é takes bytes 98999 and 99000, counted from 0. The cut falls on it, so it is dropped
    // whole and 98999 letters remain.
    std::string content = std::string(98999, 'c') + "\xC3\xA9" + std::string(50999, 'd');
    activity.log.push_event(long_kind, std::string(5000, 's'), std::string(6000, 'p'), content);
    auto events = activity.log.drain_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["kind"], long_kind);
    EXPECT_EQ(events[0]["summary"].get<std::string>().size(), 1900u);
    EXPECT_EQ(events[0]["payload"].get<std::string>().size(), 4900u);
    EXPECT_EQ(events[0]["content"], std::string(98999, 'c'));
    EXPECT_TRUE(activity.log.drain_events().empty());
}
