/*
 * Checks how the state file is parsed, written and read back. The table test hands text straight
 * to the parser, which gives no value for text it refuses. The file tests save a state into a
 * temporary home, compare the raw text and read it again, so that writer and reader are held to
 * the same format. Reading from disk differs from parsing in one way: a missing or refused file
 * comes back as an empty state instead of no value.
 */
#include <gtest/gtest.h>

#include "common/paths.h"
#include "state/app_state.h"
#include "tests/support/temp_dir.h"

using namespace velto;

TEST(AppStateFile, reading_rules_as_a_table) {
    // Both are complete records that the rows splice in; most refused rows below change or drop a
    // single member of such a record, so the refusal comes from that member.
    const std::string pending = R"({"channel":"c","title":"t","prompt":"p","received_at":7})";
    const std::string outcome = R"({"channel":"c","title":"t","ok":true,"summary":"s","finished_at":9})";
    struct Case {
        std::string text;
        // When this is false the two flags after it are not looked at, because the loop moves on
        // before it reaches them.
        bool readable;
        bool has_pending;
        bool has_outcome;
    } cases[] = {
        {"{}", true, false, false},
        {R"({"pending_prompt":null,"last_outcome":null})", true, false, false},
        {R"({"pending_prompt":)" + pending + "}", true, true, false},
        {R"({"last_outcome":)" + outcome + R"(,"extra":1})", true, false, true},
        {R"({"pending_prompt":{"channel":"c","title":"t","prompt":"p"}})", false, false, false},
        {R"({"pending_prompt":{"channel":"c","title":"t","prompt":"p","received_at":-1}})", false, false, false},
        {R"({"pending_prompt":{"channel":"c","title":"t","prompt":"p","received_at":1.5}})", false, false, false},
        {R"({"pending_prompt":{"channel":"c","title":"t","prompt":"p","received_at":"7"}})", false, false, false},
        {R"({"last_outcome":{"channel":"c","title":"t","ok":"yes","summary":"s","finished_at":9}})", false, false,
         false},
        {R"({"pending_prompt":)" + pending + R"(,"pending_prompt":null})", false, false, false},
        {R"({"pending_prompt":{"channel":"c","channel":"d","title":"t","prompt":"p","received_at":7}})", false, false,
         false},
        {R"({"pending_prompt":[]})", false, false, false},
        // The task's id is an added member: files without it, or with null, still load.
        {R"({"pending_prompt":{"channel":"c","title":"t","prompt":"p","received_at":7,"task_id":42}})", true, true,
         false},
        {R"({"last_outcome":{"channel":"c","title":"t","ok":true,"summary":"s","finished_at":9,"task_id":null}})", true,
         false, true},
        {R"({"pending_prompt":{"channel":"c","title":"t","prompt":"p","received_at":7,"task_id":"42"}})", false, false,
         false},
        {"[]", false, false, false},
        {"{\"pending", false, false, false},
    };
    for (const auto& c : cases) {
        auto state = parse_app_state(c.text);
        // One bad member refuses the whole text: a received_at of -1, 1.5 or "7" gives no state at
        // all, not a state without its pending prompt.
        ASSERT_EQ(state.has_value(), c.readable) << c.text;
        if (!state) continue;
        EXPECT_EQ(state->pending_prompt.has_value(), c.has_pending) << c.text;
        EXPECT_EQ(state->last_outcome.has_value(), c.has_outcome) << c.text;
    }
}

TEST(AppStateFile, is_written_in_record_order_and_reads_back) {
    test::TempHome home;
    AppState s;
    // The quotes and the newline in the prompt force escaping on the way out. No task id is given,
    // and the text expected below has no task_id member either.
    s.pending_prompt = PendingPrompt{"background", "work", "do \"it\"\n", 1700000000};
    s.last_outcome = RunOutcome{"foreground", "t", false, "interrupted", 1700000001};
    save_app_state(s);
    const std::string text = test::read_text(home.velto() / "state.json");
    // The whole text is compared, so member order, the two-space indent and the absence of a final
    // newline are all part of the format.
    EXPECT_EQ(text,
              "{\n  \"pending_prompt\": {\n    \"channel\": \"background\",\n    \"title\": \"work\",\n"
              "    \"prompt\": \"do \\\"it\\\"\\n\",\n    \"received_at\": 1700000000\n  },\n"
              "  \"last_outcome\": {\n    \"channel\": \"foreground\",\n    \"title\": \"t\",\n"
              "    \"ok\": false,\n    \"summary\": \"interrupted\",\n    \"finished_at\": 1700000001\n  }\n}");
    EXPECT_EQ(read_app_state(), s);
    // Saving an empty state replaces the earlier records with nulls, a form that the parser reads
    // as no record.
    save_app_state(AppState{});
    EXPECT_EQ(test::read_text(home.velto() / "state.json"),
              "{\n  \"pending_prompt\": null,\n  \"last_outcome\": null\n}");
}

TEST(AppStateFile, the_servers_task_id_is_kept_with_the_held_prompt_and_its_outcome) {
    test::TempHome home;
    AppState s;
    // The two ids differ, 42 and 41, so an id stored with the wrong record would show.
    s.pending_prompt = PendingPrompt{"background", "work", "p", 7, 42};
    s.last_outcome = RunOutcome{"background", "work", true, "s", 9, 41};
    save_app_state(s);
    const std::string text = test::read_text(home.velto() / "state.json");
    // The match starts at the member before and ends at a newline with no comma, which pins
    // task_id as the last member of its record.
    EXPECT_NE(text.find("\"received_at\": 7,\n    \"task_id\": 42\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"finished_at\": 9,\n    \"task_id\": 41\n"), std::string::npos) << text;
    EXPECT_EQ(read_app_state(), s);
}

TEST(AppStateFile, an_unreadable_file_is_empty_state) {
    test::TempHome home;
    // At this point the file does not exist yet; the second read below meets bytes that are not
    // JSON.
    EXPECT_EQ(read_app_state(), AppState{});
    test::write_text(home.velto() / "state.json", "\xFF\xFE garbage");
    EXPECT_EQ(read_app_state(), AppState{});
}

TEST(AppStateFile, without_home_it_never_lives_under_tmp) {
    test::TempHome home;
    ::unsetenv("HOME");
    // With HOME unset the path no longer leads into the temporary home, so this test compares
    // paths and saves nothing.
    EXPECT_NE(state_path(), "/tmp/.velto/state.json");
    EXPECT_EQ(state_path(), velto_dir() / "state.json");
}
