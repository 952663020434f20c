/*
 * Loads settings from a temporary home and checks what the resulting policy, gateway, model and
 * limits allow. Since load_settings takes no path, each test creates its TempHome first and writes
 * .zeph/settings.json inside it before loading. One test feeds in files that are unusable as a
 * whole, and the other a usable file in which single values are bad.
 */
#include "tools/zeph/settings.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velto::zeph {
namespace {

TEST(ZephSettings, a_missing_broken_or_non_object_file_allows_only_reading_and_keeps_the_built_in_gateway) {
    test::TempHome home;
    const auto path = home.path() / ".zeph" / "settings.json";
    // The cases are no file, JSON cut off in the middle, three valid JSON values that are not
    // objects, and bytes that are not valid UTF-8.
    const std::vector<std::optional<std::string>> files = {std::nullopt, "{\"permission_mode\": ", "[1, 2]", "42",
                                                           "\"auto\"", "\xFF\xFE{}"};
    for (const auto& file : files) {
        // Removing the previous case's file keeps cases apart; a missing file is no error here.
        std::filesystem::remove(path);
        if (file) test::write_text(path, *file);
        const Settings s = load_settings();
        EXPECT_TRUE(s.policy.decide(ActionKind::Read, "x").allowed);
        EXPECT_FALSE(s.policy.decide(ActionKind::Edit, "x").allowed);
        const Decision bash = s.policy.decide(ActionKind::Bash, "ls");
        EXPECT_FALSE(bash.allowed);
        EXPECT_NE(bash.reason.find("only reading is allowed"), std::string::npos) << bash.reason;
        EXPECT_EQ(s.gateway_url, default_gateway_url());
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix check.
        EXPECT_EQ(s.gateway_url.rfind("https://", 0), 0u);
        EXPECT_EQ(s.limits.max_steps, Limits{}.max_steps);
        EXPECT_EQ(s.model, "");
    }
}

TEST(ZephSettings, the_file_names_the_gateway_and_the_model_and_may_change_limits_while_bad_values_keep_defaults) {
    test::TempHome home;
    test::write_text(home.path() / ".zeph" / "settings.json", R"({
      "gateway_url": " https://gw.example/v1 ", "model": " llama3.2 ", "permission_mode": "auto",
      "permission": {"bash": {"*": "allow"}}, "theme": "dark",
      "max_steps": 3, "command_timeout_ms": 250, "command_output_bytes": -5, "gateway_idle_ms": "soon"
    })");
    const Settings s = load_settings();
    EXPECT_EQ(s.gateway_url, "https://gw.example/v1");
    EXPECT_EQ(s.model, "llama3.2");
    EXPECT_TRUE(s.policy.decide(ActionKind::Bash, "ls").allowed);
    EXPECT_EQ(s.limits.max_steps, 3);
    EXPECT_EQ(s.limits.command_timeout.count(), 250);
    // A negative size and, below, a word in place of a number fall back one by one, while 3 and
    // 250 from the same file still count.
    EXPECT_EQ(s.limits.command_output_bytes, Limits{}.command_output_bytes);
    EXPECT_EQ(s.limits.gateway_idle, Limits{}.gateway_idle);
}

}  // namespace
}  // namespace velto::zeph
