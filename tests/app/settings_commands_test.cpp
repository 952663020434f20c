// The settings view's commands through the dispatcher, with a temporary HOME and real git.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "common/build_settings.h"
#include "snapshots/snapshot.h"
#include "tests/snapshots/git_fixture.h"
#include "tests/support/recording_app.h"
#include "tests/support/scoped_env.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"

using namespace velto;

namespace {

// The tests call commands by name, as JSON in and JSON out, and then compare three places that
// have to agree: the answer, the config held in state, and the files under the temporary home (the
// app's own config and the agent's .zeph/settings.json). A refusal is an ordinary answer with "ok"
// false and a sentence, while malformed arguments make the dispatch itself fail; the tests keep
// the two apart. The config starts in memory alone, so a config file on disk is proof that
// something was saved.
class SettingsCommands : public ::testing::Test {
protected:
    // Members are built in the order they are declared: the temporary home stands before the app
    // and the state, and the dispatcher comes last because it is given both.
    test::TempHome home;
    test::RecordingApp app;
    SharedState state{initial()};
    Dispatcher dispatcher{app, state};

    // Static, because it runs while the fixture's members are still being built. It fills the
    // config in memory and writes no file.
    static Config initial() {
        Config c;
        c.endpoint_url = "https://team.example";
        c.token = "velto-0123456789abcdef0123456789abcdef";
        c.machine = "box";
        return c;
    }
    void SetUp() override {
        test::use_test_git_identity();
        register_all_commands(dispatcher);
    }

    // For calls that must get through the dispatcher, whether the command then agrees or refuses.
    // If the dispatch fails, the failure is recorded and a null Json comes back, so the caller's
    // own comparison fails too instead of crashing. Tests that expect the dispatch to fail call
    // the dispatcher directly.
    Json call(const std::string& name, Json args = Json::object()) {
        auto out = dispatcher.dispatch(name, args);
        EXPECT_TRUE(out) << out.error();
        return out ? Json::parse(*out) : Json();
    }
    std::filesystem::path zeph_settings() const { return home.path() / ".zeph" / "settings.json"; }
    // Reads the file afresh on each call, so it shows what a command has just written. It must
    // exist and be JSON, or the test ends with an exception.
    Json zeph_file() const { return Json::parse(test::read_text(zeph_settings())); }
};

TEST_F(SettingsCommands, get_settings_shows_whether_there_is_a_key_and_its_last_four_characters_never_the_key) {
    // A key exported in the shell that runs the suite would count as a key for the agent, so it is
    // hidden for the length of the test.
    const test::ScopedEnv no_exported_key("AI_GATEWAY_API_KEY", std::nullopt);
    state.config->with([](Config& c) {
        c.gateway_key = "vck_secret0123456789WXYZ";
        c.workspace = "/srv/work";
    });
    test::write_text(zeph_settings(),
                     R"({"gateway_url": "http://127.0.0.1:11434/v1", "model": "llama3.2", "theme": "dark"})");
    // Dispatched directly because the raw text of the answer is searched further down.
    auto answer = dispatcher.dispatch("get_settings", Json::object());
    ASSERT_TRUE(answer) << answer.error();
    // The whole answer is compared, so a new member has to be added here on purpose. The agent's
    // "theme" is in its file but not in the answer, and the key vck_secret0123456789WXYZ appears
    // only as an ellipsis and WXYZ.
    EXPECT_EQ(Json::parse(*answer),
              (Json{{"agent", {{"args", Json::array()}, {"env", Json::array()}, {"program", ""}}},
                    {"default_gateway_url", ZEPH_DEFAULT_GATEWAY_URL},
                    {"default_model", ZEPH_DEFAULT_MODEL},
                    {"default_workspace", (home.path() / "VELTO-Workspace").string()},
                    {"email", ""},
                    {"endpoint_url", "https://team.example"},
                    {"gateway_key_hint", "\u2026WXYZ"},
                    {"gateway_key_set", true},
                    {"gateway_url", "http://127.0.0.1:11434/v1"},
                    {"linked", false},
                    {"model", "llama3.2"},
                    {"model_in_use",
                     "llama3.2 (your settings) at http://127.0.0.1:11434/v1 (your settings), key from your settings"},
                    {"no_model", ""},
                    {"notifications", true},
                    {"workspace", "/srv/work"}}));
    // Searches the text rather than one member, so the middle of the key would be found wherever
    // it turned up.
    EXPECT_EQ(answer->find("secret"), std::string::npos);

    // A short key is not hinted at; no key and no agent settings give empty texts.
    state.config->with([](Config& c) { c.gateway_key = "abcdefg"; });
    // The key has seven characters, and the last four would be more than half of it. That there is
    // a key is still said, by gateway_key_set.
    EXPECT_EQ(call("get_settings")["gateway_key_hint"], "");
    EXPECT_EQ(call("get_settings")["gateway_key_set"], true);
    // A missing agent file is not an error: its address and model are then shown as empty.
    std::filesystem::remove(zeph_settings());
    state.config->with([](Config& c) {
        c.gateway_key.clear();
        c.token.clear();
    });
    const Json empty = call("get_settings");
    EXPECT_EQ(empty["gateway_key_set"], false);
    EXPECT_EQ(empty["gateway_url"], "");
    EXPECT_EQ(empty["model"], "");
}

// The settings view tells the truth about a real settings file: the account as linking recorded it
// (a team token alone links nothing), the folder the agent will really use, and the model with
// where it comes from, or the one sentence that says there is none.
TEST_F(SettingsCommands, get_settings_on_a_saved_config_says_whether_linked_which_folder_and_which_model) {
    // Here the exported key decides the outcome: with one in the environment, the first answer
    // could not say "no key".
    const test::ScopedEnv no_exported_key("AI_GATEWAY_API_KEY", std::nullopt);
    test::write_text(home.velto() / "app.json", R"({"logged_in": false, "endpoint_url": "http://127.0.0.1:8740",
        "token": "velto-0123456789abcdef0123456789abcdef", "gateway_key": "", "workspace": ""})");
    // get_settings takes the account and the folder from the config in memory, so a newly written
    // app.json has to be loaded before it shows.
    const auto reload = [&] { state.config->with([](Config& c) { c = test::saved_config(); }); };
    reload();
    const std::string nothing_to_think_with =
        "The agent has no model to think with yet: give it an AI gateway key, or the address of a model "
        "server that needs none (such as http://127.0.0.1:11434/v1).";
    Json shown = call("get_settings");
    EXPECT_EQ(shown["linked"], false) << "a team token is not a linked account";
    EXPECT_EQ(shown["email"], "");
    EXPECT_EQ(shown["workspace"], "");
    // The folder used when none is chosen has a member of its own, so an empty "workspace" still
    // means that the user chose nothing.
    EXPECT_EQ(shown["default_workspace"], (home.path() / "VELTO-Workspace").string());
    EXPECT_EQ(shown["model_in_use"], std::string(ZEPH_DEFAULT_MODEL) + " (VELTO's default) at " +
                                         ZEPH_DEFAULT_GATEWAY_URL + " (the agent's default), no key");
    EXPECT_EQ(shown["no_model"], nothing_to_think_with);

    // Linked, with a model server on this machine that needs no key.
    test::write_text(home.velto() / "app.json", R"({"logged_in": true, "email": "me@example.com",
        "token": "velto-0123456789abcdef0123456789abcdef", "workspace": "/srv/work"})");
    // This app.json has no gateway key, so the address on this machine is what makes the agent
    // usable and empties no_model below.
    test::write_text(zeph_settings(), R"({"gateway_url": "http://127.0.0.1:11434/v1"})");
    reload();
    shown = call("get_settings");
    EXPECT_EQ(shown["linked"], true);
    EXPECT_EQ(shown["email"], "me@example.com");
    EXPECT_EQ(shown["workspace"], "/srv/work");
    EXPECT_EQ(shown["no_model"], "");

    // The cloud gateway: usable with a key exported before the app started, and says so.
    std::filesystem::remove(zeph_settings());
    // No reload is needed here: the agent's file is read on each call, and with it gone the
    // address is the default gateway again, which needs a key.
    EXPECT_EQ(call("get_settings")["no_model"], nothing_to_think_with);
    {
        // Lives until the end of this block, so the key is out of the environment again before the
        // last case.
        const test::ScopedEnv exported("AI_GATEWAY_API_KEY", "sk-exported");
        shown = call("get_settings");
        EXPECT_EQ(shown["no_model"], "");
        EXPECT_EQ(shown["model_in_use"], std::string(ZEPH_DEFAULT_MODEL) + " (VELTO's default) at " +
                                             ZEPH_DEFAULT_GATEWAY_URL +
                                             " (the agent's default), key from AI_GATEWAY_API_KEY");
    }

    // Another agent chooses its own model: nothing is missing.
    state.config->with([](Config& c) { c.agent = {"/opt/agents/acp", {}, {}}; });
    // There is still no key in the config or the environment, so for the built-in agent the
    // sentence about a missing model would be back. Naming another program is the one thing that
    // changed.
    shown = call("get_settings");
    EXPECT_EQ(shown["no_model"], "");
    EXPECT_EQ(shown["model_in_use"], "chosen by the agent you named below");
}

TEST_F(SettingsCommands, save_settings_writes_the_key_like_the_token_and_the_agent_choice_beside_its_other_settings) {
    // The save must replace "model" here and leave the two members it does not know as they are.
    test::write_text(zeph_settings(), R"({"permission_mode": "auto", "theme": "dark", "model": "old/model"})");
    EXPECT_EQ(call("save_settings", {{"settings",
                                      {{"endpoint_url", " http://127.0.0.1:8740 "},
                                       {"gateway_key", "vck_new0123456789\n"},
                                       {"gateway_url", "http://localhost:11434/v1"},
                                       {"model", "qwen2.5-coder"},
                                       {"token", "ignored"},
                                       {"workspace", "/ignored"}}}}),
              (Json{{"ok", true}}));

    // Read back from the file. The spaces around the address and the line break after the key are
    // gone, which is what a pasted value needs.
    const Config saved = test::saved_config();
    EXPECT_EQ(saved.endpoint_url, "http://127.0.0.1:8740");
    EXPECT_EQ(saved.gateway_key, "vck_new0123456789");
    // A token or a workspace sent along with the settings is ignored: the token stays as it was,
    // and the workspace has its own command, set_workspace, which checks the folder.
    EXPECT_EQ(saved.token, initial().token);
    EXPECT_EQ(saved.workspace, "");
    // Memory and file must hold the same config, or a restart would bring back other settings than
    // the ones in use.
    EXPECT_EQ(state.config->get(), saved);
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions. The file holds the token and the
    // gateway key in clear, hence no access for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "readable by its owner only";
    EXPECT_EQ(zeph_file(), (Json{{"gateway_url", "http://localhost:11434/v1"},
                                 {"model", "qwen2.5-coder"},
                                 {"permission_mode", "auto"},
                                 {"theme", "dark"}}));
    EXPECT_EQ(call("get_settings")["gateway_key_hint"], "\u20266789");

    // Empty texts clear the key and go back to the agent's defaults; absent members stay.
    EXPECT_EQ(call("save_settings", {{"settings", {{"gateway_key", ""}, {"model", " "}, {"gateway_url", 5}}}}),
              (Json{{"ok", true}}));
    EXPECT_EQ(state.config->get().gateway_key, "");
    EXPECT_EQ(test::saved_config().endpoint_url, "http://127.0.0.1:8740");
    // The model, a single space, trims to nothing, so its member is taken out of the file rather
    // than stored empty. The address was sent as the number 5, which counts as not sent, so the
    // old one stays.
    EXPECT_EQ(zeph_file(),
              (Json{{"gateway_url", "http://localhost:11434/v1"}, {"permission_mode", "auto"}, {"theme", "dark"}}));
}

TEST_F(SettingsCommands, the_notifications_switch_is_shown_and_saved_alone) {
    // The switch is on although initial() never sets it: that is the default.
    EXPECT_EQ(call("get_settings")["notifications"], true);
    EXPECT_EQ(call("save_settings", {{"settings", {{"notifications", false}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(call("get_settings")["notifications"], false);
    EXPECT_FALSE(test::saved_config().notifications);
    // The address was not sent and had never been on disk. Finding it in the file shows that a
    // save writes the whole config, with the sent member changed.
    EXPECT_EQ(test::saved_config().endpoint_url, "https://team.example");
    EXPECT_EQ(call("save_settings", {{"settings", {{"notifications", true}}}}), (Json{{"ok", true}}));
    EXPECT_TRUE(state.config->get().notifications);
}

TEST_F(SettingsCommands, a_save_that_cannot_be_made_says_why_and_changes_nothing) {
    // The held key matters to the cases about plain http: they send an address alone, and it is
    // refused because of the key already in the config.
    state.config->with([](Config& c) { c.gateway_key = "vck_kept0123456789"; });
    test::write_text(zeph_settings(), R"({"model": "kept"})");
    // The settings are Json rather than a set of members so that a case can also send something
    // that is not an object.
    struct Case {
        const char* name;
        Json settings;
        std::string error;
    };
    const Case cases[] = {
        {"not an object", "endpoint", "the settings to save must be a JSON object"},
        {"server address not on the web",
         {{"endpoint_url", "ftp://team.example"}},
         "the team server address must start with https:// or http:// and hold no spaces"},
        {"server address emptied",
         {{"endpoint_url", ""}},
         "the team server address must start with https:// or http:// and hold no spaces"},
        {"key of two lines", {{"gateway_key", "vck_a\nvck_b"}}, "the AI gateway key must be one line without spaces"},
        {"gateway address with a space",
         {{"gateway_url", "https://gw.example/ v1"}},
         "the AI gateway address must start with https:// or http:// and hold no spaces"},
        {"model of two lines", {{"model", "a\nb"}}, "the model name must be one word of at most 200 bytes"},
        {"notifications as a word",
         {{"notifications", "off"}, {"endpoint_url", "https://other.example"}},
         "desktop notifications are switched with true or false"},
        {"key in clear to another machine",
         {{"gateway_url", "http://192.168.1.5:11434/v1"}},
         "the AI gateway key may only travel to an https:// address or to this machine (http://127.0.0.1 or "
         "http://localhost)"},
        {"key in clear to another machine behind a user name of this one",
         {{"gateway_url", "http://[::1]@198.51.100.7:18080/v1"}},
         "the AI gateway key may only travel to an https:// address or to this machine (http://127.0.0.1 or "
         "http://localhost)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("save_settings", {{"settings", c.settings}}), (Json{{"error", c.error}, {"ok", false}}));
        // The cases share one fixture, so the config, the absence of a config file and the agent's
        // file are checked after each of them; the trace names the case that broke one.
        EXPECT_EQ(state.config->get().gateway_key, "vck_kept0123456789");
        EXPECT_EQ(state.config->get().endpoint_url, "https://team.example");
        // Nothing has been saved in this test so far, so the file existing at all would mean that
        // a refused save had written it.
        EXPECT_FALSE(std::filesystem::exists(config_path()));
        EXPECT_EQ(zeph_file(), (Json{{"model", "kept"}}));
    }
    // Without a key, plain http to a model server elsewhere is fine.
    EXPECT_EQ(
        call("save_settings", {{"settings", {{"gateway_key", ""}, {"gateway_url", "http://192.168.1.5:11434/v1"}}}}),
        (Json{{"ok", true}}));

    // An agent settings file that is not an object is left alone, and so is the rest.
    test::write_text(zeph_settings(), "[1, 2]");
    // The server address is good in itself and belongs to the other file. It must still not be
    // kept, since the save as a whole cannot be made.
    const Json answer =
        call("save_settings", {{"settings", {{"endpoint_url", "https://other.example"}, {"model", "m"}}}});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "the agent's settings file " + zeph_settings().string() +
                                   " is not a JSON object \u2014 fix or remove it, then save again");
    // Compared as text, so even a rewrite with the same meaning would be noticed.
    EXPECT_EQ(test::read_text(zeph_settings()), "[1, 2]");
    EXPECT_EQ(state.config->get().endpoint_url, "https://team.example");

    // Without the "settings" argument the command is not answered with "ok" false: the dispatch
    // fails and names the missing key.
    auto missing = dispatcher.dispatch("save_settings", Json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "invalid args `settings` for command `save_settings`: missing required key settings");
}

// The recording app stands in for the folder dialog, with script_folder_choice giving the answer
// the user would. Cancelling is a normal outcome, so the path is null and there is no error.
TEST_F(SettingsCommands, choose_folder_answers_the_folder_the_user_chose_or_null_when_they_cancelled) {
    test::TempDir folder;
    app.script_folder_choice(folder.path());
    EXPECT_EQ(call("choose_folder"), (Json{{"path", folder.path().string()}}));
    app.script_folder_choice(std::nullopt);
    EXPECT_EQ(call("choose_folder"), (Json{{"path", nullptr}}));
    // One dialog for each of the two calls, the cancelled one included.
    EXPECT_EQ(app.folder_choices_shown(), 2);
}

TEST_F(SettingsCommands, a_folder_without_a_repository_is_made_one_only_after_asking_and_then_snapshots) {
    test::TempDir root;
    // Made canonical because the command answers with the real path, and the temporary folder may
    // itself be reached through a link. The space in the name checks that the path stays in one
    // piece on its way to git.
    const auto folder = std::filesystem::canonical(root.path()) / "my work";
    std::filesystem::create_directories(folder);
    test::write_text(folder / "plan.md", "draft\n");
    std::filesystem::create_directory_symlink(folder, root / "link");
    // A made-up marker of forty characters, the length of a git commit id, stands for a snapshot
    // of the previous workspace. It has to be there beforehand for its removal to show anything.
    test::write_text(snapshot_marker_path(), std::string(40, 'a'));

    // needs_repository sets this refusal apart from the others: the same call with "init" true
    // would succeed, so the user can be asked.
    const Json asked = call("set_workspace", {{"path", (root / "link").string()}, {"init", false}});
    EXPECT_EQ(asked,
              (Json{{"error", "this folder is not a git repository yet"}, {"needs_repository", true}, {"ok", false}}));
    EXPECT_FALSE(std::filesystem::exists(folder / ".git"));
    EXPECT_EQ(state.config->get().workspace, "");
    // Only true says yes: anything else fails the call at the bridge and makes nothing.
    EXPECT_FALSE(dispatcher.dispatch("set_workspace", {{"path", folder.string()}, {"init", "yes"}}));
    EXPECT_FALSE(std::filesystem::exists(folder / ".git"));

    // The path goes in through the link and comes back as the folder behind it, which is also what
    // is stored. A link pointed elsewhere later would not move the workspace.
    EXPECT_EQ(call("set_workspace", {{"path", (root / "link").string()}, {"init", true}}),
              (Json{{"ok", true}, {"path", folder.string()}}));
    EXPECT_TRUE(std::filesystem::is_directory(folder / ".git"));
    EXPECT_EQ(state.config->get().workspace, folder.string());
    EXPECT_EQ(test::saved_config().workspace, folder.string());
    EXPECT_FALSE(std::filesystem::exists(snapshot_marker_path())) << "the old folder's snapshot is not this one's";
    // Making the repository must not write git settings for the whole user.
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".gitconfig"));

    // The first task's snapshot has somewhere to go.
    ASSERT_TRUE(snapshot_workspace(state.config->get().workspace, test::fast_timing()));
    EXPECT_FALSE(read_snapshot_marker().empty());
    // The file is still untracked, so the snapshot neither staged nor committed it in the user's
    // repository.
    EXPECT_EQ(test::git(folder, {"status", "--porcelain"}), "?? plan.md") << "the user's repository is left as it was";

    // Set again: a repository of its own is taken as it is.
    EXPECT_EQ(call("set_workspace", {{"path", folder.string() + "/"}, {"init", false}}),
              (Json{{"ok", true}, {"path", folder.string()}}));
    // The trailing slash is resolved away before the comparison, so this is the same workspace and
    // its marker stays. The earlier call changed the folder and removed the marker. "init" may be
    // false here because the repository already exists.
    EXPECT_FALSE(read_snapshot_marker().empty()) << "unchanged workspace, snapshot kept";
}

TEST_F(SettingsCommands, set_workspace_refuses_folders_it_cannot_snapshot_or_should_not_reset) {
    test::TempDir root;
    // The refusal for a folder inside a repository names the repository's real path, so the
    // expected text needs it too.
    const auto top = std::filesystem::canonical(root.path()) / "repo";
    test::init_repo(top);
    std::filesystem::create_directories(top / "docs");
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const std::string home_path = std::filesystem::canonical(home.path()).string();
    // The cases are sent with "init" true, so a refusal has to come before any repository is made.
    // "~" stands for the home folder and is named by its full path in the answer, and a file
    // counts as no folder at all.
    const Case cases[] = {
        {"empty", "  ", "choose a folder for the workspace"},
        {"relative", "work", "the workspace must be a full path, starting with /"},
        {"missing", (root / "nope").string(), "there is no folder at " + (root / "nope").string()},
        {"a file", (top / ".git" / "HEAD").string(), "there is no folder at " + (top / ".git" / "HEAD").string()},
        {"inside another repository", (top / "docs").string(),
         "this folder is inside the git repository at " + top.string() +
             " \u2014 choose that repository's own folder, or a folder outside it"},
        {"the home folder", "~",
         "choose a folder of its own for the workspace, not " + home_path +
             ": a reset there could remove your other files"},
        {"the root", "/",
         "choose a folder of its own for the workspace, not /: a reset there could remove your other files"},
        {"the app's own folder", (home.path() / ".velto").string(),
         "choose a folder of its own for the workspace, not " + home_path +
             "/.velto: a reset there could remove your other files"},
    };
    // Without this the last case would be refused for a missing folder, not for being the app's
    // own.
    std::filesystem::create_directories(home.velto());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call("set_workspace", {{"path", c.path}, {"init", true}}), (Json{{"error", c.error}, {"ok", false}}));
        EXPECT_EQ(state.config->get().workspace, "");
    }
    // These are the two places where making a repository first and refusing afterwards would leave
    // traces.
    EXPECT_FALSE(std::filesystem::exists(top / "docs" / ".git"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".git"));

    // A folder under the home folder, given with "~/", is fine.
    std::filesystem::create_directories(home.path() / "Projects" / "site");
    // The home folder itself is refused, but a folder below it is not, and the answer gives the
    // path with "~" written out.
    EXPECT_EQ(call("set_workspace", {{"path", "~/Projects/site"}, {"init", true}}),
              (Json{{"ok", true}, {"path", home_path + "/Projects/site"}}));

    // A worktree keeps its history elsewhere, but its snapshots and resets are its own.
    test::write_text(top / "README", "hello\n");
    // A worktree needs a commit to check out, and a new repository has none.
    test::commit_all(top);
    // The parent is made canonical because the folder itself does not exist yet, and canonical
    // fails on a missing path.
    const auto worktree = std::filesystem::canonical(root.path()) / "tree";
    // In a worktree .git is a file that points to the main repository, so a test for a .git folder
    // would wrongly take this for a folder without a repository.
    test::git(top, {"worktree", "add", "-q", worktree.string()});
    EXPECT_EQ(call("set_workspace", {{"path", worktree.string()}, {"init", true}}),
              (Json{{"ok", true}, {"path", worktree.string()}}));

    // "init" has no default: leaving it out fails the dispatch instead of counting as no.
    auto no_init = dispatcher.dispatch("set_workspace", Json{{"path", "/tmp"}});
    ASSERT_FALSE(no_init);
    EXPECT_EQ(no_init.error(), "invalid args `init` for command `set_workspace`: missing required key init");
}

TEST_F(SettingsCommands, copy_text_hands_the_text_to_the_clipboard) {
    EXPECT_EQ(call("copy_text", {{"text", "https://team.example/link?c=1"}}), (Json{{"ok", true}}));
    // Comparing the whole list shows that the text was handed over once and unchanged, query
    // included.
    EXPECT_EQ(app.recording_desktop().clipboard(), std::vector<std::string>{"https://team.example/link?c=1"});
    // From here the desktop refuses the text. The command reports that as an answer with "ok"
    // false, while a text that is not a string fails the dispatch.
    app.recording_desktop().clipboard_works = false;
    EXPECT_EQ(call("copy_text", {{"text", "x"}}),
              (Json{{"error", "the text could not be handed to the clipboard"}, {"ok", false}}));
    EXPECT_FALSE(dispatcher.dispatch("copy_text", Json{{"text", 5}}));
}

}  // namespace
