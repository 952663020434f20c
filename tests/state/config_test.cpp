/*
 * Checks how the settings file is loaded, repaired, saved and replaced, using a temporary home so
 * that config_path() leads to a throwaway folder. Most tests write raw text there, load it through
 * the test helper and compare the result with defaults built here. A file that reads changes just
 * the members it names, while one that does not read is moved aside and the defaults apply. Later
 * tests cover the saved format, failed saves and reads that overlap with saves, and the last one
 * applies an update from the window directly to a record without a file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/build_settings.h"
#include "common/files.h"
#include "platform/desktop.h"
#include "state/config.h"
#include "tests/support/as_nobody.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"

using namespace velto;

namespace {

// The machine name is left empty on purpose: a file that reads but names no machine loads with an
// empty one, and the host name is filled in when the defaults stand in for a file. Tests of the
// second case add it themselves.
Config defaults_without_host() {
    Config c;
    c.endpoint_url = VELTO_DEFAULT_URL;
    c.token = VELTO_DEFAULT_TOKEN;
    c.gateway_key = VELTO_DEFAULT_GATEWAY_KEY;
    return c;
}

class ConfigFile : public ::testing::Test {
protected:
    // A fresh fixture is built for each test, so the home exists before the body runs and no file
    // carries over from one test to the next.
    test::TempHome home;
    void write_config(const std::string& text) { test::write_text(config_path(), text); }
};

}  // namespace

TEST_F(ConfigFile, with_no_file_every_default_applies_and_nothing_is_written) {
    Config c = test::saved_config();
    Config expected = defaults_without_host();
    expected.machine = platform::host_name().value();
    EXPECT_EQ(c, expected);
    // Loading must not create the file; it appears with the first save.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(ConfigFile, reading_rules_as_a_table) {
    struct Case {
        const char* name;
        std::string text;
        // True means the text is refused as a whole, so even its good members are dropped and the
        // host name is expected as the machine. These rows leave the function below empty.
        bool falls_back_to_defaults;
        std::function<void(Config&)> expect;  // applied to the defaults without a host
    } cases[] = {
        {"only blueprint_url", R"({"blueprint_url":"https://b.example"})", false,
         [](Config& c) { c.endpoint_url = "https://b.example"; }},
        {"both endpoint names", R"({"endpoint_url":"https://a","blueprint_url":"https://b"})", true, {}},
        {"a key twice", R"({"email":"a","email":"b"})", true, {}},
        {"null for a text", R"({"email":null})", true, {}},
        {"text for a boolean", R"({"logged_in":"true"})", true, {}},
        {"notifications turned off", R"({"mode":"background","notifications":false})", false,
         [](Config& c) {
             c.mode = "background";
             c.notifications = false;
         }},
        {"text for notifications", R"({"notifications":"off"})", true, {}},
        {"not an object", R"(["logged_in"])", true, {}},
        {"truncated", R"({"email":"a)", true, {}},
        {"empty", "", true, {}},
        {"unknown keys ignored", R"({"extra":{"x":[1,2]},"mode":"background","logged_in":true})", false,
         [](Config& c) {
             c.mode = "background";
             c.logged_in = true;
         }},
        {"any whitespace and order", "\n { \"mode\" : \"foreground\" ,\n\t\"email\":\"e@x\" }\n", false,
         [](Config& c) {
             c.mode = "foreground";
             c.email = "e@x";
         }},
        {"mcp twice then slashes", R"({"endpoint_url":"https://s.example//mcp/mcp"})", false,
         [](Config& c) { c.endpoint_url = "https://s.example"; }},
        {"bare trailing slash kept", R"({"endpoint_url":"https://s.example/"})", false,
         [](Config& c) { c.endpoint_url = "https://s.example/"; }},
        {"retired host replaced", std::string(R"({"endpoint_url":"https://old)") + VELTO_RETIRED_HOST + R"("})", false,
         [](Config&) {}},
        {"empty token filled", R"({"token":"","gateway_key":""})", false, [](Config&) {}},
        {"missing workspace kept", R"({"workspace":"/no/such/folder"})", false,
         [](Config& c) { c.workspace = "/no/such/folder"; }},
        {"an agent command line", R"({"agent":{"program":"/opt/a","args":["--x","y z"],"env":{"B":"2","A":"1"}}})",
         false,
         [](Config& c) {
             // The text gives B before A while the expected value lists A first, so the order of
             // env members in the file must not affect the comparison.
             c.agent = {"/opt/a", {"--x", "y z"}, {{"A", "1"}, {"B", "2"}}};
         }},
        {"an empty agent is zeph", R"({"agent":{}})", false, [](Config&) {}},
        {"agent not an object", R"({"agent":"codex"})", true, {}},
        {"agent program not a text", R"({"agent":{"program":1}})", true, {}},
        {"agent args not texts", R"({"agent":{"program":"a","args":["x",2]}})", true, {}},
        {"agent env value not a text", R"({"agent":{"program":"a","env":{"K":null}}})", true, {}},
        {"agent env name twice", R"({"agent":{"program":"a","env":{"K":"1","K":"2"}}})", true, {}},
    };
    const std::string host = platform::host_name().value();
    for (auto& c : cases) {
        // A refused row has its file moved aside by the load, so this either replaces the file of
        // the row before or creates it again.
        write_config(c.text);
        Config expected = defaults_without_host();
        // The branch also guards the call: a refused row holds an empty std::function, and calling
        // that would throw.
        if (c.falls_back_to_defaults) expected.machine = host;
        else c.expect(expected);
        EXPECT_EQ(test::saved_config(), expected) << c.name;
    }
}

TEST_F(ConfigFile, the_legacy_file_is_read_only_when_there_is_no_config_file) {
    // The legacy text holds a recognizable email, so the email alone tells which file a load took
    // its settings from.
    test::write_text(legacy_config_path(), R"({"email":"legacy@x"})");
    EXPECT_EQ(test::saved_config().email, "legacy@x");
    // A config file that is there but does not read, UTF-8 or not, is set aside, not replaced by the legacy one.
    for (const std::string& text : {std::string("{\"email\":\"\xFF\"}"), std::string("{not json")}) {
        // The first text is well-formed JSON apart from one byte that is not UTF-8; the second is
        // not JSON at all. Both must lead to the defaults, whose email is empty, and not to the
        // legacy file.
        write_config(text);
        EXPECT_EQ(test::saved_config().email, "") << text;
        EXPECT_FALSE(std::filesystem::exists(config_path()));
    }
    // The broken files have been moved away, so there is no config file any more and the legacy
    // one counts again. A load right after a broken file can therefore give other settings than
    // the load that found it broken.
    EXPECT_EQ(test::saved_config().email, "legacy@x");
}

TEST_F(ConfigFile, a_workspace_through_a_link_loads_as_its_target) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    write_config(R"({"workspace":")" + (dir / "link").string() + R"("})");
    // The expected side is made canonical as well, because the temporary folder may itself be
    // reached through a link.
    EXPECT_EQ(test::saved_config().workspace, std::filesystem::canonical(dir / "real").string());
}

TEST_F(ConfigFile, a_file_up_to_a_mebibyte_loads_and_one_past_it_or_nested_too_deep_does_not) {
    const std::string head = R"({"email":"big","pad":")";
    // The closing quote and brace take 2 bytes, so the file is exactly at the limit. The head is
    // 22 bytes long; with a limit of 1048576 the padding is 1048552 bytes, and 22 + 1048552 + 2 =
    // 1048576.
    write_config(head + std::string(kMaxSettingsFileBytes - head.size() - 2, 'x') + R"("})");
    EXPECT_EQ(test::saved_config().email, "big");
    // One more byte of padding puts the file just past the limit, and the empty email shows that
    // the defaults were used.
    write_config(head + std::string(kMaxSettingsFileBytes - head.size() - 1, 'x') + R"("})");
    EXPECT_EQ(test::saved_config().email, "");
    // The outer object is one level and the 63 arrays make 64, the deepest that still loads. The
    // key is unknown and its value ignored, yet its depth counts.
    write_config(R"({"email":"deep","pad":)" + std::string(63, '[') + std::string(63, ']') + "}");
    EXPECT_EQ(test::saved_config().email, "deep");
    // About 400000 bytes is well under the size limit, so here the depth alone gets the file
    // refused.
    write_config(R"({"email":"deep","pad":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
    EXPECT_EQ(test::saved_config().email, "");
}

TEST_F(ConfigFile, saves_in_record_order_owner_only_and_round_trips) {
    Config c = defaults_without_host();
    c.logged_in = true;
    c.email = "me@x";
    // The quote inside the name has to be escaped when written and restored when read, or the
    // comparison at the end fails.
    c.machine = "m\"1";
    c.mode = "foreground";
    c.agent = {"/opt/agent", {"--flag"}, {{"KEY", "v"}}};
    c.notifications = false;
    ASSERT_TRUE(test::save_config(c));
    const std::string text = test::read_text(config_path());
    // These 24 characters run from the opening brace to the first space of the second member's
    // indent, which fixes both the first member and the indentation.
    EXPECT_EQ(text.substr(0, 24), "{\n  \"logged_in\": true,\n ");
    EXPECT_NE(text.back(), '\n');
    // Holds where each quoted key first occurs, in the order the record is written. A key missing
    // from the middle gives npos, the largest value, which then stands before smaller ones and
    // breaks the sort.
    std::vector<std::size_t> positions;
    for (auto key : {"logged_in", "email", "endpoint_url", "token", "gateway_key", "domain", "machine", "workspace",
                     "mode", "agent", "program", "args", "env", "notifications"})
        positions.push_back(text.find(std::string("\"") + key + "\""));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    // The older name is still accepted when reading, but a save writes endpoint_url; a file
    // holding both would be refused on the next load.
    EXPECT_EQ(text.find("blueprint_url"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::saved_config(), c);
}

TEST(ConfigSave, a_save_into_an_unwritable_home_fails_and_keeps_the_old_file) {
    // Root is not held back by permission bits, so the save below would succeed. When the helper
    // has run the test as another user, nothing is left to do here.
    if (test::rerun_as_nobody_when_root()) return;
    test::TempHome home;
    Config c = defaults_without_host();
    c.email = "first";
    ASSERT_TRUE(test::save_config(c));
    // The folder loses its write permission while the file keeps its own. A save that wrote over
    // the file in place would get through and fail the test; one that puts a new file in the
    // folder cannot.
    std::filesystem::permissions(home.velto(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    c.email = "second";
    auto saved = test::save_config(c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Permission denied (os error 13)");
    // Write permission comes back before the home goes out of scope, because removing what is in a
    // folder needs it.
    std::filesystem::permissions(home.velto(), std::filesystem::perms::owner_all);
    EXPECT_EQ(test::saved_config().email, "first");
}

TEST_F(ConfigFile, a_home_that_is_a_file_makes_the_save_fail) {
    // A plain file stands where the settings folder belongs, so the folder cannot be created and
    // the save has to report failure.
    test::write_text(home.velto(), "not a folder");
    EXPECT_FALSE(test::save_config(defaults_without_host()));
}

TEST_F(ConfigFile, readers_never_see_a_partial_file_while_writers_save) {
    Config a = defaults_without_host();
    // The two emails differ in letter and in length, 50000 against 70000, so a cut or mixed text
    // equals neither.
    a.email = std::string(50000, 'a');
    Config b = defaults_without_host();
    b.email = std::string(70000, 'b');
    // The file must exist before the reads start: without it the email would be the empty default
    // and count as torn.
    ASSERT_TRUE(test::save_config(a));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Worker 0 saves b and worker 1 saves a until told to stop, so saves overlap each other as
    // well as the reads.
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            while (!stop) (void)test::save_config(w ? a : b);
        });
    int torn = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string email = test::saved_config().email;
        // This also counts a load that fell back to the defaults, since a half-written file would
        // not parse and would give an empty email.
        if (email != a.email && email != b.email) ++torn;
    }
    // The writers loop until they see this flag, so it has to be set before the joins or they
    // would never return.
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(torn, 0);
}

TEST(WindowUpdate, takes_only_the_text_values_of_the_five_editable_keys) {
    Config c;
    c.token = "keep";
    c.mode = "background";
    // The number given for token is skipped and the old token stays. The values for mode, email
    // and gateway_key are proper texts but are ignored, as is logged_in, because the window may
    // not change those keys.
    apply_window_update(c, Json::parse(R"({"endpoint_url":"https://x","token":5,"mode":"foreground",
        "logged_in":true,"email":"e","gateway_key":"g","domain":"d","machine":"m","workspace":"w"})"));
    Config expected;
    expected.endpoint_url = "https://x";
    expected.token = "keep";
    expected.mode = "background";
    expected.domain = "d";
    expected.machine = "m";
    expected.workspace = "w";
    EXPECT_EQ(c, expected);
    Config untouched = c;
    // An update that is not an object leaves the record as it was.
    apply_window_update(c, Json::array({1, 2}));
    EXPECT_EQ(c, untouched);
}
