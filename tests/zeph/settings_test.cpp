/*
 * Writes different settings files into a temporary home and checks what load_settings makes of
 * them. It takes no path and returns no error: whatever is wrong with the file, a usable Settings
 * comes back, and the cause shows up in the reason of a refused decision. A file that is unusable
 * as a whole falls back to reading only, while a single bad value in a good file costs just that
 * value.
 */
#include "zeph/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace velto::zeph {
namespace {

TEST(ZephSettings, a_missing_broken_or_non_object_file_allows_only_reading_and_keeps_the_built_in_gateway) {
    test::TempHome home;
    const auto path = home.path() / ".zeph" / "settings.json";
    // In turn: no file, JSON that breaks off, three valid documents that are not objects, and
    // bytes that are not UTF-8.
    const std::vector<std::optional<std::string>> files = {
        std::nullopt, "{\"permission_mode\": ", "[1, 2]", "42", "\"auto\"", "\xFF\xFE{}"};
    for (const auto& file : files) {
        // Removing a file that does not exist is no error, so this also works on the first round.
        std::filesystem::remove(path);
        if (file) test::write_text(path, *file);
        const Settings s = load_settings();
        EXPECT_TRUE(s.policy.decide(ActionKind::Read, "x").allowed);
        EXPECT_FALSE(s.policy.decide(ActionKind::Edit, "x").allowed);
        const Decision bash = s.policy.decide(ActionKind::Bash, "ls");
        EXPECT_FALSE(bash.allowed);
        EXPECT_NE(bash.reason.find("only reading is allowed"), std::string::npos) << bash.reason;
        EXPECT_EQ(s.gateway_url, default_gateway_url());
        // rfind with position 0 can match only at the start, so this checks that the built-in
        // address uses https.
        EXPECT_EQ(s.gateway_url.rfind("https://", 0), 0u);
        EXPECT_EQ(s.limits.max_steps, Limits{}.max_steps);
        EXPECT_EQ(s.model, "");
    }
}

TEST(ZephSettings, a_settings_file_too_large_or_not_a_plain_file_is_refused_unread_and_allows_only_reading) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        const char* reason;
    } cases[] = {
        {"1 GiB",
         [](const std::filesystem::path& p) {
             test::write_text(p, "{}");
             // Growing the file by its size avoids writing a gigabyte. At 1073741824 bytes it is
             // far over the 1048576 allowed.
             std::filesystem::resize_file(p, std::uintmax_t(1) << 30);
         },
         "it is larger than 1048576 bytes"},
        {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "it is a symbolic link"},
        {"a link to a file that allows everything",
         [](const std::filesystem::path& p) {
             // Two steps up from the settings file is the home folder itself. The target would
             // allow every command, so following the link would show as an allowed "ls".
             test::write_text(p.parent_path().parent_path() / "planted.json",
                              R"({"permission_mode": "auto", "permission": {"bash": {"*": "allow"}}})");
             std::filesystem::create_symlink(p.parent_path().parent_path() / "planted.json", p);
         },
         "it is a symbolic link"},
        {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is not a regular file"},
    };
    // The FIFO has no writer, so an ordinary blocking open for reading would hang here instead of
    // failing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty home, because creating a link or FIFO fails when the path
        // already exists.
        test::TempHome home;
        const auto path = home.path() / ".zeph" / "settings.json";
        std::filesystem::create_directories(path.parent_path());
        c.make(path);
        const Decision bash = load_settings().policy.decide(ActionKind::Bash, "ls");
        EXPECT_FALSE(bash.allowed);
        EXPECT_NE(bash.reason.find(std::string("could not be read (") + c.reason + "), so only reading is allowed"),
                  std::string::npos)
            << bash.reason;
    }
}

TEST(ZephSettings, the_file_names_the_gateway_and_the_model_and_may_change_limits_while_bad_values_keep_defaults) {
    test::TempHome home;
    // Mixes good and bad values: the addresses and names have spaces to trim, "theme" is an
    // unknown key, -5 is out of range and "soon" has the wrong type. The last two must fall back
    // without undoing the limits of 3 and 250 beside them.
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
    // Compared with a fresh Limits, so the test still holds when a default changes.
    EXPECT_EQ(s.limits.command_output_bytes, Limits{}.command_output_bytes);
    EXPECT_EQ(s.limits.gateway_idle, Limits{}.gateway_idle);
}

}  // namespace
}  // namespace velto::zeph
