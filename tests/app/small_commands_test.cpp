/*
 * Sends the small page commands through a dispatcher and checks both the JSON answer and what is
 * left behind: settings in memory and on disk, status lines, clipboard texts, opened addresses. A
 * test usually seeds the shared state directly, calls a command by name, then compares. The
 * recording app takes the desktop's place and can be told that its clipboard or browser does not
 * work. Commands have to be registered before the first call, which the set-up does for each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "common/build_settings.h"
#include "tests/support/recording_app.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"

using namespace velto;

namespace {
class SmallCommands : public ::testing::Test {
protected:
    // Declared first, so it is in place before the app, the state and the dispatcher are built,
    // and goes away after them.
    test::TempHome home;
    test::RecordingApp app;
    SharedState state{Config{}};
    // Built from the two members above; members are initialised in declaration order, so it has to
    // stay below them.
    Dispatcher dispatcher{app, state};
    void SetUp() override { register_all_commands(dispatcher); }
    // A refused dispatch fails the test but does not end it, and the caller gets an empty string.
    // A command that ran and reports its own failure, as in {"ok":false,...}, is a successful
    // dispatch, and its text is returned like any other.
    std::string call(const std::string& name, Json args = Json::object()) {
        auto out = dispatcher.dispatch(name, args);
        EXPECT_TRUE(out) << out.error();
        return out ? *out : "";
    }
};
}  // namespace

TEST_F(SmallCommands, get_config_answers_all_ten_keys_in_record_order_with_the_two_secrets_empty) {
    state.config->with([](Config& c) {
        c.token = "tok-secret-0123";
        c.gateway_key = "gk-secret-4567";
        c.mode = "background";
        c.agent = {"/opt/agent", {}, {{"AGENT_KEY", "sk-hidden"}}};  // its variables never reach the page
    });
    // Compared as raw text, so a changed key order or an extra key such as the agent fails it, as
    // a leaked secret does.
    EXPECT_EQ(call("get_config"),
              R"({"logged_in":false,"email":"","endpoint_url":"","token":"","gateway_key":"",)"
              R"("domain":"","machine":"","workspace":"","mode":"background","notifications":true})");
    EXPECT_EQ(state.config->get().token, "tok-secret-0123") << "only the answer leaves them out";
    EXPECT_EQ(state.config->get().gateway_key, "gk-secret-4567");
}

TEST_F(SmallCommands, the_answer_of_get_config_saved_back_whole_keeps_both_secrets) {
    state.config->with([](Config& c) {
        c.token = "tok-secret-0123";
        c.gateway_key = "gk-secret-4567";
    });
    // This copy carries both secrets as empty strings. Saving it must read empty as unchanged, or
    // a page that edits only the domain would wipe them.
    Json page_copy = Json::parse(call("get_config"));
    page_copy["domain"] = "acme";
    EXPECT_EQ(call("save_config", {{"cfg", page_copy}}), R"({"ok":true})");
    EXPECT_EQ(state.config->get().domain, "acme");
    EXPECT_EQ(state.config->get().token, "tok-secret-0123");
    EXPECT_EQ(test::saved_config().token, "tok-secret-0123");
    EXPECT_EQ(test::saved_config().gateway_key, "gk-secret-4567");
}

TEST_F(SmallCommands, save_config_applies_the_update_rule_and_rewrites_the_file) {
    state.config->with([](Config& c) { c.mode = "background"; });
    // A value of the wrong type does not fail the save: with 5 for the token, the answer is still
    // ok and the domain is stored. The mode sent along is not taken; it stays "background".
    EXPECT_EQ(call("save_config", {{"cfg", {{"token", 5}, {"mode", "foreground"}, {"domain", "acme"}}}}),
              R"({"ok":true})");
    EXPECT_EQ(state.config->get().domain, "acme");
    EXPECT_EQ(state.config->get().mode, "background");
    EXPECT_EQ(test::saved_config().domain, "acme");

    // With the file gone first, its return proves that a save writes even when the argument holds
    // nothing to apply.
    std::filesystem::remove(config_path());
    EXPECT_EQ(call("save_config", {{"cfg", "not an object"}}), R"({"ok":true})");
    EXPECT_TRUE(std::filesystem::exists(config_path())) << "rewritten unchanged";
    EXPECT_EQ(test::saved_config().domain, "acme");

    // A token from the page replaces the saved one; an empty one is what get_config gave out.
    call("save_config", {{"cfg", {{"token", "tok-new"}}}});
    EXPECT_EQ(test::saved_config().token, "tok-new");
    call("save_config", {{"cfg", {{"token", ""}}}});
    EXPECT_EQ(test::saved_config().token, "tok-new");
}

TEST_F(SmallCommands, a_save_that_fails_is_said_and_the_settings_keep_what_they_had) {
    state.config->with([](Config& c) { c.domain = "before"; });
    // A folder in the way of the file: even the administrator cannot write it.
    std::filesystem::create_directories(config_path() / "in-the-way");
    // The reason at the end is the system's own for a folder where a file is expected, error 21 on
    // Linux. The same line is expected twice: bare in the answer, and behind "ERROR: " on the
    // status line.
    const std::string line = "the settings could not be saved: Is a directory (os error 21)";
    EXPECT_EQ(Json::parse(call("save_config", {{"cfg", {{"domain", "after"}}}})),
              (Json{{"ok", false}, {"error", line}}));
    // Memory must not run ahead of the disk: a failed write leaves the old domain in both the
    // answer to later reads and the state.
    EXPECT_EQ(state.config->get().domain, "before");
    EXPECT_EQ(app.status_lines(), std::vector<std::string>{"ERROR: " + line});
}

TEST_F(SmallCommands, a_settings_notice_left_before_the_page_listened_is_said_at_its_first_call_once) {
    // The comma before the closing brace makes this invalid JSON, so loading resets the settings
    // and leaves a notice in the state without saying it yet.
    test::write_text(config_path(), R"({"email":"me@x",})");
    state.config->set(load_config(state.config->notices));
    EXPECT_TRUE(app.status_lines().empty());
    call("backend_status");
    const auto lines = app.status_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the start is compared, up to the word "column"; the column number and the ending of the
    // kept file's name are left open.
    EXPECT_TRUE(
        lines[0].starts_with("IDLE: your settings file could not be read (it is not valid JSON (line 1, column"))
        << lines[0];
    EXPECT_NE(lines[0].find("the settings were reset; the old file is kept as " + config_path().string() + ".broken-"),
              std::string::npos)
        << lines[0];
    call("get_config");
    EXPECT_EQ(app.status_lines().size(), 1u) << "said once";
}

TEST_F(SmallCommands, backend_status_answers_whether_the_agent_runs_and_the_version) {
    // The version is written out here, so this line has to move with the program's version.
    EXPECT_EQ(call("backend_status"), R"({"running":false,"version":"1.4.5"})");
}

TEST_F(SmallCommands, copy_failed_prompt_copies_only_when_there_is_one_and_keeps_it) {
    EXPECT_EQ(call("copy_failed_prompt"), R"({"ok":false,"error":"there is no undelivered prompt to copy"})");
    EXPECT_TRUE(app.recording_desktop().clipboard().empty()) << "nothing started before any failure";
    state.failed_prompt->set("paste me");
    // Called twice because copying must not use the prompt up: the clipboard then holds the same
    // text two times.
    EXPECT_EQ(call("copy_failed_prompt"), R"({"ok":true})");
    EXPECT_EQ(call("copy_failed_prompt"), R"({"ok":true})");
    EXPECT_EQ(app.recording_desktop().clipboard(), (std::vector<std::string>{"paste me", "paste me"}));
    app.recording_desktop().clipboard_works = false;
    EXPECT_EQ(call("copy_failed_prompt"), R"({"ok":false,"error":"the prompt could not be handed to the clipboard"})");
}

TEST_F(SmallCommands, view_manual_joins_the_present_files_in_order) {
    test::TempDir ws;
    state.config->with([&](Config& c) { c.workspace = ws.path(); });
    EXPECT_EQ(Json::parse(call("view_manual"))["text"], "Nothing here yet \u2014 your team is still setting up.");
    test::write_text(ws / "docs/workflows.md", "flows");
    // Each file that is present gives a heading line with its relative path, its text and an empty
    // line.
    EXPECT_EQ(Json::parse(call("view_manual"))["text"], "\u2500\u2500 docs/workflows.md \u2500\u2500\nflows\n\n");
    test::write_text(ws / "FOUNDER-NOTE.md", "hello");
    // The byte 0xFF never occurs in UTF-8, so this file is left out whole while the others still
    // show. The note, though written after the workflows, comes first: the order does not follow
    // the time of writing.
    test::write_text(ws / "docs/vocabulary.md", "\xFF not utf8");
    EXPECT_EQ(
        Json::parse(call("view_manual"))["text"],
        "\u2500\u2500 FOUNDER-NOTE.md \u2500\u2500\nhello\n\n\u2500\u2500 docs/workflows.md \u2500\u2500\nflows\n\n");
}

TEST_F(SmallCommands, view_manual_with_no_workspace_reads_nothing_from_the_working_folder) {
    test::TempDir cwd;
    // The workspace is empty here, and an empty folder joined with this file name would be a
    // relative path that finds this very file.
    test::write_text(cwd / "FOUNDER-NOTE.md", "here");
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    const std::string text = Json::parse(call("view_manual"))["text"];
    // The working folder belongs to the whole process, so it is put back before the check and
    // before the temporary folder is removed.
    std::filesystem::current_path(previous);
    EXPECT_EQ(text, "Nothing here yet \u2014 your team is still setting up.");
}

TEST_F(SmallCommands, view_manual_skips_what_is_no_plain_file_of_the_workspace) {
    test::TempDir ws, outside;
    state.config->with([&](Config& c) { c.workspace = ws.path(); });
    test::write_text(outside / "vocabulary.md", "not the team's");
    ASSERT_EQ(::mkfifo((ws / "FOUNDER-NOTE.md").c_str(), 0600), 0);  // would block a plain read
    std::filesystem::create_directories(ws / "docs");
    // The link sits inside the workspace but its target does not, so the target's text must not
    // appear.
    std::filesystem::create_symlink(outside / "vocabulary.md", ws / "docs/vocabulary.md");
    test::write_text(ws / "docs/workflows.md", "flows");
    EXPECT_EQ(Json::parse(call("view_manual"))["text"], "\u2500\u2500 docs/workflows.md \u2500\u2500\nflows\n\n");
}

TEST_F(SmallCommands, open_account_opens_the_account_page_and_answers_its_address_and_whether_a_browser_showed_it) {
    const std::string page = std::string(VELTO_ACCOUNT_SITE) + "/account";
    EXPECT_EQ(Json::parse(call("open_account")), (Json{{"opened", true}, {"url", page}}));
    // No browser on this machine: the window needs the address to offer it by hand.
    app.recording_desktop().browser_opens = false;
    EXPECT_EQ(Json::parse(call("open_account")), (Json{{"opened", false}, {"url", page}}));
    // The attempt that failed is recorded too, hence the same address twice.
    EXPECT_EQ(app.recording_desktop().opened_urls(), (std::vector<std::string>{page, page}));
}
