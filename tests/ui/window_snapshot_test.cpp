// The snapshot's safety net in the real window: a repository in the middle of the user's work
// (a merge with a conflict, staged and unstaged edits, ignored and private files, an empty private
// folder, line-ending conversion, a nested repository), a quiet task through the real loop that
// changes all of it, then the reset with its preview and the undo, and the reset refused after a
// commit of the user's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <optional>

#include "state/config.h"
#include "tests/fakes/fake_agent/fake_agent.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/snapshots/git_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/ui/webdriver/desktop_session.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Takes the map by value, so the caller's listing stays whole. A prefix drops the entry of that
// exact name and whatever lies under it: "nested" removes "nested" and "nested/inner.txt" but
// would keep "nested2", because the slash is part of the comparison.
std::map<std::string, std::string> without(std::map<std::string, std::string> disk,
                                           const std::vector<std::string>& prefixes) {
    // The loop header has no increment because erase already returns the next entry; stepping an
    // erased iterator would be undefined.
    for (auto it = disk.begin(); it != disk.end();) {
        bool named = false;
        for (const auto& p : prefixes) named |= it->first == p || it->first.starts_with(p + "/");
        it = named ? disk.erase(it) : std::next(it);
    }
    return disk;
}

// The files while the app may still be writing them: a listing cut short by a removal is no
// answer yet, and the caller looks again.
std::optional<std::map<std::string, std::string>> disk_now(const std::filesystem::path& ws) {
    // Only filesystem errors become "no answer"; any other exception still ends the test.
    try {
        return disk_of(ws);
    } catch (const std::filesystem::filesystem_error&) {
        return std::nullopt;
    }
}

// The test works by comparing listings. disk_before and repo_before are taken before the program
// starts, disk_agent once the task is over, repo_committed after the user's own commit. The reset
// must lead back to the first pair, the undo to disk_agent, and the refused reset must change
// nothing.
TEST(RealWindowSnapshot, a_quiet_task_in_the_middle_of_the_users_work_then_the_reset_and_its_undo) {
    use_test_git_identity();
    TempDir home;
    TempDir install;
    TempDir bin;
    TempDir root;
    // canonical needs a path that exists, so it resolves the temporary folder first and the new
    // name is added after. The space in that name is carried through every later path.
    const auto ws = std::filesystem::canonical(root.path()) / "work space";

    // The user's repository, in the middle of things.
    init_repo(ws);
    // The commit both branches fork from. Its .gitignore is what makes .env and big.log ignored
    // files later on.
    write_text(ws / "src/app.txt", "base\n");
    write_text(ws / "README.md", "# project\n");
    write_text(ws / ".gitignore", ".env\n*.log\n");
    commit_all(ws);
    // Both branches rewrite the single line "base", so git cannot merge src/app.txt by itself.
    git(ws, {"checkout", "-q", "-b", "theirs"});
    write_text(ws / "src/app.txt", "their line\n");
    commit_all(ws, "theirs");
    git(ws, {"checkout", "-q", "main"});
    write_text(ws / "src/app.txt", "our line\n");
    commit_all(ws, "ours");
    // git merge exits with a failure on a conflict, which is why this call alone passes false.
    git(ws, {"merge", "-q", "theirs"}, false);  // stops with src/app.txt in conflict
    // README.md now has three contents: "# project" in the commit, "staged" in the index and "not
    // staged" on disk. Mixing up any two of them shows in a comparison.
    write_text(ws / "README.md", "staged\n");
    git(ws, {"add", "README.md"});
    write_text(ws / "README.md", "not staged\n");
    // Set after the commits above. With this setting git turns CRLF into LF when storing and LF
    // into CRLF when checking out, so files passed through that conversion could come back with
    // other bytes.
    git(ws, {"config", "core.autocrlf", "true"});
    write_text(ws / "windows.txt", "one\r\ntwo\r\n");
    write_text(ws / "notes.md", "the user's untracked notes\n");
    write_text(ws / ".env", "KEY=the user's\n");
    // 1,048,676 bytes, 100 over one MiB. It is ignored just as .env is, yet the dialog below must
    // list .env among the changes and this file as not covered.
    write_text(ws / "big.log", std::string((1 << 20) + 100, 'l'));
    write_text(ws / "secret.txt", "mine alone\n");
    std::filesystem::permissions(ws / "secret.txt",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // An empty folder open to its owner only. Git records no empty folders, so it cannot come back
    // from a plain git tree.
    std::filesystem::create_directories(ws / "uploads");
    std::filesystem::permissions(ws / "uploads", std::filesystem::perms::owner_all);
    write_text(ws / "run.sh", "#!/bin/sh\n");
    // Adds up to 0755, while the agent's version is listed with 0644, so the reset has to bring
    // back the executable bits too.
    std::filesystem::permissions(ws / "run.sh", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    // A leading dash can be taken for an option when a name is handed to a command.
    write_text(ws / "-n with space", "odd name\n");
    init_repo(ws / "nested");
    write_text(ws / "nested/inner.txt", "nested\n");
    // Read after the last preparation and before the program starts, so both describe exactly what
    // the user left.
    const auto disk_before = disk_of(ws);
    const auto repo_before = repo_state_of(ws);

    // The task the server hands out, and what the agent does with it.
    TestServer server;
    std::atomic<bool> given{false};
    // exchange returns the old value: the first request sees false and gets the task, later ones
    // see true and get idle. Two requests at the same moment cannot both get the task.
    server.route("POST", "/plan", [&](const RecordedRequest&) {
        if (!given.exchange(true))
            return json_reply({{"type", "prompt"}, {"channel", "background"}, {"title", "tidy up"}, {"prompt", "go"}});
        return json_reply({{"type", "idle"}});
    });
    server.route("POST", "/log", json_reply(Json::object()));
    // The mode is octal in C++ but a plain number in JSON: 0644 is sent as 420.
    auto file = [](const std::string& path, const std::string& text, int mode = 0644) {
        return Json{{"file", path}, {"text", text}, {"mode", mode}};
    };
    // Overwrites each kind of file prepared above. uploads/new.txt and made.txt did not exist
    // before, so for them the reset means removal.
    const Json scenario = {
        {"ask",
         {{"stdout", "tidied"},
          {"make",
           Json::array({file("src/app.txt", "the agent's resolution\n"), file("README.md", "agent\n"),
                        file("windows.txt", "agent\n"), file("notes.md", "overwritten\n"),
                        file(".env", "KEY=the agent's\n"), file("big.log", "shrunk"), file("secret.txt", "agent\n"),
                        file("uploads/new.txt", "agent\n"), file("run.sh", "agent\n"), file("-n with space", "agent\n"),
                        file("nested/inner.txt", "agent\n"), file("made.txt", "agent\n")})}}}};
    write_text(home / "scenario.json", dump_compact(scenario));
    Config config;
    config.endpoint_url = server.base_url();
    config.token = "window-token";
    config.gateway_key = "window-gateway-key";  // a model to think with
    config.machine = "window-test";
    config.workspace = ws.string();
    write_text(home / ".velto/app.json", dump_pretty(config_to_json(config)));

    std::filesystem::copy_file(VELTO_BINARY, install / "velto");
    // The scripted agent takes the name zeph beside a copy of the program, so the edits are known
    // in advance.
    std::filesystem::copy_file(fake_agent_path(), install / "zeph");
    write_text(bin / "caffeinate", "#!/bin/sh\nexec sleep 1000\n");
    std::filesystem::permissions(bin / "caffeinate", std::filesystem::perms::owner_all);
    auto started = DesktopSession::start(install / "velto", home.path(),
                                         {{"FAKE_AGENT_SCENARIO", (home / "scenario.json").string()},
                                          {"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))}});
    ASSERT_TRUE(started.ok()) << started.error();
    auto& desktop = **started;
    auto buttons = desktop.find_all("section[data-screen=welcome] button");
    ASSERT_EQ(buttons.size(), 2u);
    ASSERT_TRUE(desktop.click(buttons[1]).ok());  // "Work quietly"

    // made.txt is last in the scenario's list. Its presence alone does not end the wait: the
    // listing below is read only after the reset button is enabled.
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(ws / "made.txt"); }, 120s)) << "the task never ran";
    auto reset = desktop.find("button[aria-label=\"Return the workspace to the last snapshot\"]", 30s);
    ASSERT_TRUE(reset.ok()) << reset.error();
    ASSERT_TRUE(desktop.wait_enabled(*reset, 60s).ok()) << "the reset stayed unavailable after the task";
    const auto disk_agent = disk_of(ws);
    const auto repo_agent = repo_state_of(ws);
    EXPECT_EQ(repo_agent, repo_before) << "the snapshot changed the user's repository";

    ASSERT_TRUE(desktop.click(*reset).ok());
    auto question = desktop.wait_for_dialog(60s);
    ASSERT_TRUE(question.ok()) << question.error();
    EXPECT_TRUE(question->starts_with("Return the workspace to the last snapshot?\n")) << *question;
    EXPECT_EQ(question->find("Everything your team did since then is undone"), std::string::npos) << *question;
    EXPECT_NE(question->find("\u2022 made.txt"), std::string::npos) << *question;
    EXPECT_NE(question->find("\u2022 .env"), std::string::npos) << *question;
    // ends_with pins the whole tail: these two entries, in this order, with nothing after them.
    EXPECT_TRUE(
        question->ends_with("Changed since, but not covered by the snapshot, so left as it is:\n"
                            "\u2022 big.log\n\u2022 nested/"))
        << *question;
    ASSERT_TRUE(desktop.answer_dialog(true).ok());

    // These stay as the agent left them, so they are taken out of both sides of the comparison and
    // checked on their own afterwards.
    const std::vector<std::string> left = {"big.log", "nested"};
    EXPECT_TRUE(wait_until(
        [&] {
            const auto disk = disk_now(ws);
            return disk && without(*disk, left) == without(disk_before, left);
        },
        60s))
        << "the reset did not bring back every byte, bit and folder";
    EXPECT_EQ(read_text(ws / "big.log"), "shrunk") << "not covered: left as it is";
    EXPECT_EQ(read_text(ws / "nested/inner.txt"), "agent\n");
    EXPECT_EQ(repo_state_of(ws), repo_before) << "the merge, the index and the branch are as the user left them";

    auto undo = desktop.find_button("section[data-screen=conversation]", "Undo reset");
    ASSERT_TRUE(undo.ok()) << "no Undo reset after the reset: " << undo.error();
    ASSERT_TRUE(desktop.click(*undo).ok());
    // An empty optional never equals a map, so a listing cut short counts as "not yet". Nothing is
    // exempted here, as the reset left big.log and nested alone.
    EXPECT_TRUE(wait_until([&] { return disk_now(ws) == disk_agent; }, 30s))
        << "the undo did not bring the task's work back";
    EXPECT_EQ(repo_state_of(ws), repo_before);

    // The user commits (the branch moves on); the reset then refuses, says why, and takes nothing.
    const std::string tree = git(ws, {"rev-parse", "HEAD^{tree}"});
    // An ordinary commit would stop at the unmerged file. commit-tree builds one from HEAD's own
    // tree without touching the index or the files, and update-ref then moves main onto it.
    const std::string mine = git(ws, {"commit-tree", tree, "-p", "HEAD", "-m", "the user's commit"});
    git(ws, {"update-ref", "refs/heads/main", mine});
    // A new baseline, since the branch has moved and repo_before no longer applies.
    const auto repo_committed = repo_state_of(ws);
    ASSERT_TRUE(desktop.wait_enabled(*reset, 30s).ok());
    ASSERT_TRUE(desktop.click(*reset).ok());
    EXPECT_TRUE(wait_until(
        [&] {
            // Looks through all system notes, as earlier ones may be on screen too; a note whose
            // text cannot be read is passed over until the next try.
            for (const auto& note : desktop.find_all("[data-role=system]")) {
                auto text = desktop.text(note);
                if (text &&
                    text->find("a commit was made (or taken away) since the last snapshot") != std::string::npos)
                    return true;
            }
            return false;
        },
        30s))
        << "the refusal is not said in the conversation";
    EXPECT_EQ(disk_of(ws), disk_agent);
    EXPECT_EQ(repo_state_of(ws), repo_committed) << "the user's commit stays on the branch";
}

}  // namespace
}  // namespace velto::test
