/*
 * Runs write_permission_policy on .zeph/settings.json in a temporary home and compares the file
 * and the reported status lines. The function replaces the members permission and permission_mode,
 * keeps the others, and leaves alone content that does not read as a JSON object. It shares a
 * mutex with save_agent_choice, because both change the same file.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/agent_settings.h"
#include "supervisor/permission_policy.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

using namespace velto;

namespace {
const std::string kActive = "IDLE: zeph permission policy: ADR 0017 matrix active";
const std::string kUntouched =
    "IDLE: zeph settings.json unparsable \u2014 permission policy NOT written (left untouched)";
}  // namespace

TEST(PermissionPolicy, is_written_with_sorted_keys_and_kept_members) {
    test::TempHome home;
    test::RecordingApp app;
    std::mutex turn;  // the settings file's turn, as the shared state holds it
    const auto path = home.path() / ".zeph/settings.json";
    // The old "read" rule denies everything and the expected text allows it: the permission member
    // is replaced, not merged, while theme is kept.
    test::write_text(path, R"({"theme": "dark", "permission": {"read": {"*": "deny"}}})");
    write_permission_policy(app, turn);
    // Compared as bytes, so the two-space indent, the key order and the missing final newline all
    // count. The "*" rule comes first in "bash" because keys are sorted by byte and '*' is lower
    // than any letter.
    EXPECT_EQ(test::read_text(path),
              "{\n  \"permission\": {\n    \"bash\": {\n      \"*\": \"allow\",\n      \"curl * | *sh\": \"deny\",\n"
              "      \"rm -rf /*\": \"deny\",\n      \"rm -rf ~*\": \"deny\",\n      \"sudo *\": \"deny\"\n    },\n"
              "    \"edit\": {\n      \"*\": \"allow\"\n    },\n    \"read\": {\n      \"*\": \"allow\"\n    }\n  },\n"
              "  \"permission_mode\": \"auto\",\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(app.status_lines(), std::vector<std::string>{kActive});
    // A second start rewrites the same content and reports again.
    const std::string first = test::read_text(path);
    write_permission_policy(app, turn);
    EXPECT_EQ(test::read_text(path), first);
    EXPECT_EQ(app.status_lines().size(), 2u);
}

TEST(PermissionPolicy, a_missing_file_gets_exactly_the_two_members) {
    test::TempHome home;
    test::RecordingApp app;
    std::mutex turn;  // the settings file's turn, as the shared state holds it
    write_permission_policy(app, turn);
    auto written = Json::parse(test::read_text(home.path() / ".zeph/settings.json"));
    // Equality of the whole value also rules out a third member.
    EXPECT_EQ(written, (Json{{"permission", permission_policy()}, {"permission_mode", "auto"}}));
}

TEST(PermissionPolicy, a_file_that_is_not_an_object_is_left_byte_for_byte) {
    // An array, a number, broken JSON, a string with a byte that UTF-8 never uses, and an empty
    // file. The empty file is left alone, unlike a missing one, which is created.
    for (std::string content : {std::string("[1, 2]"), std::string("42"), std::string("{broken"),
                                std::string("{\"a\":\"\xFF\"}"), std::string("")}) {
        // A new home and application for each content, so each list of status lines starts empty.
        test::TempHome home;
        test::RecordingApp app;
        std::mutex turn;  // the settings file's turn, as the shared state holds it
        const auto path = home.path() / ".zeph/settings.json";
        test::write_text(path, content);
        write_permission_policy(app, turn);
        EXPECT_EQ(test::read_text(path), content);
        EXPECT_EQ(app.status_lines(), std::vector<std::string>{kUntouched}) << content;
    }
}

TEST(PermissionPolicy, a_policy_that_cannot_be_written_says_so) {
    test::TempHome home;
    test::RecordingApp app;
    std::mutex turn;  // the settings file's turn, as the shared state holds it
    // With a plain file in the folder's place, no settings file can be created below it, whoever
    // runs the test.
    test::write_text(home.path() / ".zeph", "a file where the folder should be");
    write_permission_policy(app, turn);
    ASSERT_EQ(app.status_lines().size(), 1u);
    // Only the beginning is compared; the system's own reason follows the bracket.
    EXPECT_TRUE(
        app.status_lines()[0].starts_with("IDLE: zeph permission policy NOT written: the agent's settings "
                                          "could not be saved ("))
        << app.status_lines()[0];
}

TEST(PermissionPolicy, the_users_model_choice_and_the_policy_both_survive_writes_at_once) {
    test::TempHome home;
    test::RecordingApp app;
    std::mutex turn;  // the settings file's turn, as the shared state holds it
    // Fifty rounds give the two writers many chances to overlap. Without the shared turn, one
    // could read the file, wait, and write its old copy over the other's change: in round 7 the
    // file would then still say "model-6".
    for (int i = 0; i < 50; ++i) {
        std::thread policy([&] { write_permission_policy(app, turn); });
        ASSERT_TRUE(save_agent_choice(turn, {"https://gw.example", "model-" + std::to_string(i)}));
        // Both writes have to be finished before the file is read.
        policy.join();
        const auto written = Json::parse(test::read_text(home.path() / ".zeph/settings.json"));
        EXPECT_EQ(written.value("model", ""), "model-" + std::to_string(i));
        EXPECT_EQ(written.value("permission_mode", ""), "auto");
    }
}
