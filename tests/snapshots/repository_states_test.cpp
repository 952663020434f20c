// Real repository states driven through snapshot -> the agent's change -> preview -> reset ->
// undo: the snapshot changes nothing of the user's repository, the reset brings back the bytes,
// bits, links and empty folders that were there and names what it did not cover, and the undo
// brings back what the agent left.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "snapshots/snapshot.h"
#include "tests/snapshots/git_fixture.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

const char* const kReturnedLine = "workspace returned to the last snapshot \u2014 everything since is undone";

// Paths handed to its helpers are relative to ws. Rows that need a second repository, such as a
// library or a main checkout, put it in root beside ws, where disk_of(ws) does not see it.
struct Repo {
    fs::path root;  // a scratch folder holding the workspace and whatever a row needs beside it
    fs::path ws;    // the workspace
    void write(const std::string& rel, const std::string& bytes) const { test::write_text(ws / rel, bytes); }
    // must_work is false for commands expected to stop with a non-zero status, such as a merge
    // that conflicts; otherwise that status fails the test.
    void git(std::vector<std::string> args, bool must_work = true) const {
        (void)test::git(ws, std::move(args), must_work);
    }
    void chmod(const std::string& rel, unsigned bits) const { ASSERT_EQ(::chmod((ws / rel).c_str(), bits), 0) << rel; }
};

// One repository state and the round trip it must survive. The test calls user, takes the
// snapshot, calls agent, and then checks preview, reset and undo against not_covered or refused.
// Both steps get the same Repo, and since they capture nothing it is their only way to the
// folders.
struct Row {
    const char* what;
    std::function<void(Repo&)> user;       // the repository as the user left it; ws is set up by it
    std::function<void(Repo&)> agent;      // what the task does
    // The preview's list is compared as a whole, so the order counts; a folder ends in a slash.
    // Something uncovered that the agent did not touch is not listed.
    std::vector<std::string> not_covered;  // what the preview and the status line must name
    std::string refused;                   // the start of the reset's refusal; empty: it goes ahead
};

// A repository with one commit on main.
void base(Repo& r) {
    test::init_repo(r.ws);
    r.write("README.md", "# project\n");
    r.write("src/app.txt", "line one\nline two\n");
    test::commit_all(r.ws);
}

// Both branches rewrite src/app.txt from the same base text, one to "their line" and the other to
// "our line", so merging, rebasing or picking one onto the other must conflict. It ends on main
// with nothing uncommitted.
void conflicting_branches(Repo& r) {
    base(r);
    r.git({"checkout", "-q", "-b", "theirs"});
    r.write("src/app.txt", "their line\n");
    test::commit_all(r.ws, "theirs");
    r.git({"checkout", "-q", "main"});
    r.write("src/app.txt", "our line\n");
    test::commit_all(r.ws, "ours");
}

// The length is passed because a string built from a plain literal ends at its first NUL.
// "SQLite\0\x01\x02" is 6 + 3 = 9 bytes; without the count only "SQLite" would be written.
std::string with_bytes(const char* text, std::size_t n) { return std::string(text, n); }

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"a merge with a conflict in progress",
         [](Repo& r) {
             conflicting_branches(r);
             r.git({"merge", "-q", "theirs"}, false);  // stops with the conflict
             r.write("notes.txt", "the user's notes while merging\n");
         },
         [](Repo& r) {
             r.write("src/app.txt", "the agent resolved it its own way\n");
             r.write("agent.txt", "new\n");
         },
         {},
         ""},
        {"a rebase stopped at a conflict",
         [](Repo& r) {
             conflicting_branches(r);
             r.git({"checkout", "-q", "theirs"});
             // The stopped rebase leaves HEAD detached with its state in the git folder, so the
             // snapshot and the reset must work without a current branch.
             r.git({"rebase", "-q", "main"}, false);
         },
         [](Repo& r) { r.write("src/app.txt", "the agent's text\n"); },
         {},
         ""},
        {"a cherry-pick, a bisect and a stash",
         [](Repo& r) {
             conflicting_branches(r);
             r.write("README.md", "stashed edit\n");
             r.git({"stash", "-q"});
             r.git({"cherry-pick", "theirs"}, false);
             r.git({"bisect", "start"}, false);
         },
         [](Repo& r) { r.write("README.md", "the agent's readme\n"); },
         {},
         ""},
        {"a staged change and another unstaged edit of the same file",
         [](Repo& r) {
             base(r);
             r.write("src/app.txt", "staged version\n");
             r.git({"add", "src/app.txt"});
             // Three texts of one file now exist: the committed one, "staged version" in the index
             // and "unstaged version" on disk. The reset must bring back the one on disk and leave
             // the index alone.
             r.write("src/app.txt", "unstaged version\n");
         },
         [](Repo& r) { r.write("src/app.txt", "the agent's version\n"); },
         {},
         ""},
        {"untracked notes, an env file and a large data file",
         [](Repo& r) {
             base(r);
             r.write("notes.md", "private notes\n");
             r.write(".env.local", "TOKEN=secret\n");
             // 3 << 20 is 3,145,728 bytes. The file is untracked but not ignored, so it must be
             // covered although an ignored file just over 1 MiB is not.
             r.write("data/big.bin", std::string(3 << 20, 'd'));
         },
         [](Repo& r) {
             r.write("notes.md", "overwritten\n");
             fs::remove(r.ws / ".env.local");
             r.write("data/big.bin", std::string(3 << 20, 'e'));
         },
         {},
         ""},
        {"ignored files the agent overwrote and made",
         [](Repo& r) {
             base(r);
             r.write(".gitignore", ".env\n*.db\nnode_modules/\nbig.log\n");
             test::commit_all(r.ws, "ignore");
             r.write(".env", "KEY=the user's\n");
             r.write("dev.db", with_bytes("SQLite\0\x01\x02", 9));
             // This ignored folder is not covered, yet the agent leaves it alone, so the row
             // expects an empty not_covered.
             r.write("node_modules/pkg/index.js", "module\n");
         },
         [](Repo& r) {
             r.write(".env", "KEY=the agent's\n");
             r.write("dev.db", "replaced");
             r.write("other.db", "made by the agent");
         },
         {},
         ""},
        {"ignored files too large to cover and a folder ignored as a whole",
         [](Repo& r) {
             base(r);
             r.write(".gitignore", "*.log\nnode_modules/\n");
             test::commit_all(r.ws, "ignore");
             // 1,048,577 bytes, one more than 1 MiB, which is enough to leave an ignored file
             // uncovered.
             r.write("big.log", std::string((1 << 20) + 1, 'l'));
             r.write("node_modules/pkg/index.js", "module\n");
         },
         [](Repo& r) {
             r.write("big.log", "shrunk by the agent");
             r.write("node_modules/pkg/index.js", "patched\n");
             r.write("README.md", "the agent's readme\n");
         },
         {"big.log", "node_modules/"},
         ""},
        {"a private file and the user's empty private folder",
         [](Repo& r) {
             base(r);
             r.write("secret.txt", "mine alone\n");
             // A git tree records only whether a file is executable, so 0600 and 0644 look alike
             // to it; disk_of compares the full bits and would show the difference.
             r.chmod("secret.txt", 0600);
             fs::create_directories(r.ws / "uploads");
             r.chmod("uploads", 0700);
             // Git trees hold no empty folders, so this one, and uploads with its 0700, must be
             // brought back by other means.
             fs::create_directories(r.ws / "empty");
         },
         [](Repo& r) {
             r.chmod("secret.txt", 0644);
             r.write("uploads/agent.txt", "x");
             fs::remove(r.ws / "empty");
             // No file lies in these folders, so a reset that only compared files would leave them
             // behind.
             fs::create_directories(r.ws / "agent-made/deeper");
         },
         {},
         ""},
        {"end-of-line conversion and a clean/smudge filter",
         [](Repo& r) {
             base(r);
             r.git({"config", "core.autocrlf", "true"});
             r.git({"config", "filter.upper.clean", "tr a-z A-Z"});
             // Stored through this filter, "Mixed Case" would become "MIXED CASE" and come back as
             // "mixed case", and the mixed line endings of windows.txt would not survive
             // conversion either. The round trip holds only if the bytes bypass both.
             r.git({"config", "filter.upper.smudge", "tr A-Z a-z"});
             r.write(".gitattributes", "*.up filter=upper\n*.txt text eol=crlf\n");
             test::commit_all(r.ws, "attributes");
             r.write("windows.txt", "one\r\ntwo\nthree\r\n");
             r.write("mixed.up", "Mixed Case\r\n");
         },
         [](Repo& r) {
             r.write("windows.txt", "agent\n");
             r.write("mixed.up", "agent\n");
             r.write("src/app.txt", "agent\r\n");
         },
         {},
         ""},
        {"a submodule with an edit and a nested repository without .gitmodules",
         [](Repo& r) {
             const fs::path lib = r.root / "lib";
             test::init_repo(lib);
             test::write_text(lib / "lib.txt", "library\n");
             test::commit_all(lib);
             base(r);
             // By default git does not let a submodule be cloned from a local path, so the
             // permission is given for this one command.
             r.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.string(), "sub"});
             test::commit_all(r.ws, "submodule");
             r.write("sub/lib.txt", "an uncommitted edit in the submodule\n");
             test::init_repo(r.ws / "nested");
             r.write("nested/inner.txt", "nested\n");
         },
         [](Repo& r) {
             r.write("sub/lib.txt", "the agent's edit\n");
             r.write("nested/inner.txt", "the agent's edit\n");
             r.write("README.md", "agent\n");
         },
         {"nested/", "sub/"},
         ""},
        {"a commit made by the user after the task",
         [](Repo& r) { base(r); },
         [](Repo& r) {
             r.write("agent.txt", "x");
             // The commit moves HEAD away from where the snapshot saw it, and that alone must stop
             // the reset; the test then expects files and repository exactly as this step left
             // them.
             test::commit_all(r.ws, "the user's commit after the task");
         },
         {},
         "a commit was made (or taken away) since the last snapshot"},
        {"a repository without any commit",
         [](Repo& r) {
             test::init_repo(r.ws);
             r.write("first.txt", "not committed yet\n");
         },
         [](Repo& r) {
             r.write("first.txt", "agent\n");
             r.write("second.txt", "agent\n");
         },
         {},
         ""},
        {"a linked worktree",
         [](Repo& r) {
             const fs::path main = r.root / "main";
             test::init_repo(main);
             test::write_text(main / "a.txt", "main\n");
             test::commit_all(main);
             // git worktree add creates the workspace itself. Its .git is a file pointing into the
             // main repository, so code that expects a .git folder or an index inside it would
             // fail.
             test::git(main, {"worktree", "add", "-q", "-b", "side", r.ws.string()});
             r.write("a.txt", "edited in the worktree\n");
         },
         [](Repo& r) {
             r.write("a.txt", "agent\n");
             r.write("b.txt", "agent\n");
         },
         {},
         ""},
        {"a detached HEAD",
         [](Repo& r) {
             base(r);
             r.git({"checkout", "-q", "--detach"});
             r.write("README.md", "edited while detached\n");
         },
         [](Repo& r) { r.write("README.md", "agent\n"); },
         {},
         ""},
        {"names with spaces, a newline, a leading dash and bytes that are not UTF-8",
         [](Repo& r) {
             base(r);
             r.write("with space.txt", "space\n");
             // A newline splits the name in line-based listings, so paths must be read
             // NUL-separated; the two names below could be taken for options.
             r.write("new\nline.txt", "newline\n");
             r.write("-n", "dash\n");
             r.write("--force", "dashes\n");
             r.write("caf\xE9/na\xEFve.txt", "latin-1\n");
         },
         [](Repo& r) {
             r.write("with space.txt", "agent\n");
             fs::remove(r.ws / "new\nline.txt");
             r.write("-n", "agent\n");
             fs::remove_all(r.ws / "caf\xE9");
             r.write("\xFF\xFE.txt", "agent\n");
         },
         {},
         ""},
        {"links inside, outside and dangling",
         [](Repo& r) {
             base(r);
             fs::create_symlink("README.md", r.ws / "inside");
             fs::create_symlink("/etc/hostname", r.ws / "outside");
             fs::create_symlink("nowhere", r.ws / "dangling");
             fs::create_symlink("src", r.ws / "folder-link");
         },
         [](Repo& r) {
             // The link goes first, or the write would follow it and change README.md instead.
             fs::remove(r.ws / "inside");
             r.write("inside", "a file now\n");
             fs::remove(r.ws / "outside");
             fs::create_symlink("/etc/passwd", r.ws / "outside");
             fs::remove(r.ws / "folder-link");
             // A real folder with a file takes the link's place, so the reset has to empty and
             // remove it before the link can return, and the undo does the reverse.
             fs::create_directories(r.ws / "folder-link");
             r.write("folder-link/x", "x");
         },
         {},
         ""},
        {"an executable script",
         [](Repo& r) {
             base(r);
             r.write("run.sh", "#!/bin/sh\necho hi\n");
             r.chmod("run.sh", 0755);
             r.write("odd.sh", "#!/bin/sh\n");
             // 0750 and 0755 are both just executable to a git tree, so odd.sh comes back right
             // only if the full bits are kept elsewhere.
             r.chmod("odd.sh", 0750);
         },
         [](Repo& r) {
             r.chmod("run.sh", 0644);
             r.chmod("odd.sh", 0755);
         },
         {},
         ""},
    };
    return table;
}

// app and state are declared before the dispatcher built from them, since members are initialised
// in that order. One fixture serves the whole table, so events pile up from row to row unless
// cleared.
class RepositoryStates : public ::testing::Test {
protected:
    test::TempHome home;
    test::RecordingApp app;
    SharedState state{Config{}};
    Dispatcher dispatcher{app, state};

    void SetUp() override {
        test::use_test_git_identity();
        fs::create_directories(home.velto());
        register_all_commands(dispatcher);
    }
    // Separates two kinds of failure: a command that cannot be dispatched fails the test here,
    // while a refusal comes back as ordinary JSON with ok set to false.
    Json call(const std::string& name) {
        auto out = dispatcher.dispatch(name, Json::object());
        EXPECT_TRUE(out) << out.error();
        return out ? Json::parse(*out) : Json();
    }
};

// The entries of `disk` outside what is named (a name ending in "/" stands for its folder).
std::map<std::string, std::string> without(std::map<std::string, std::string> disk,
                                           const std::vector<std::string>& names) {
    for (auto it = disk.begin(); it != disk.end();) {
        bool named = false;
        for (auto n : names) {
            // The slash is dropped from a copy, then both the folder and what lies below it match:
            // "sub/" covers "sub" and "sub/lib.txt" but not "subway".
            if (n.ends_with("/")) n.pop_back();
            named |= it->first == n || it->first.starts_with(n + "/");
        }
        it = named ? disk.erase(it) : std::next(it);
    }
    return disk;
}

// The entries of `disk` inside what is named.
std::map<std::string, std::string> only(const std::map<std::string, std::string>& disk,
                                        const std::vector<std::string>& names) {
    auto rest = without(disk, names);
    std::map<std::string, std::string> out;
    for (const auto& kv : disk)
        if (!rest.contains(kv.first)) out.insert(kv);
    return out;
}

}  // namespace

TEST_F(RepositoryStates, each_state_goes_through_snapshot_change_preview_reset_and_undo_without_loss) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        test::TempDir scratch;
        // The blank in the folder name puts every row through a path that would break if it were
        // split at spaces.
        Repo r{scratch.path(), scratch.path() / "work space"};
        row.user(r);
        state.config->with([&](Config& c) { c.workspace = r.ws.string(); });
        const auto disk_before = test::disk_of(r.ws);
        const auto repo_before = test::repo_state_of(r.ws);

        ASSERT_TRUE(snapshot_workspace(r.ws.string(), test::fast_timing()));
        EXPECT_EQ(test::repo_state_of(r.ws), repo_before) << "the snapshot changed the user's repository";
        EXPECT_EQ(test::disk_of(r.ws), disk_before) << "the snapshot changed a file";
        const std::string snapshot = read_snapshot_marker();
        ASSERT_FALSE(snapshot.empty());
        EXPECT_EQ(test::git(r.ws, {"log", "-1", "--format=%s", snapshot}).substr(0, 19), "pre-velto snapshot ");
        // Equality with one id also shows that exactly one snapshot ref exists.
        EXPECT_EQ(test::git(r.ws, {"for-each-ref", "--format=%(objectname)", "refs/velto/snapshots/"}), snapshot);
        EXPECT_EQ(test::git(r.ws, {"branch", "-a", "--contains", snapshot}, false), "")
            << "the snapshot is on no branch";

        row.agent(r);
        const auto disk_agent = test::disk_of(r.ws);
        const auto repo_agent = test::repo_state_of(r.ws);
        app.clear_events();

        const Json preview = call("reset_preview");
        if (!row.refused.empty()) {
            EXPECT_EQ(preview["ok"], false) << preview;
            const Json reset = call("force_reset");
            EXPECT_EQ(reset["ok"], false) << reset;
            EXPECT_TRUE(reset.value("error", "").starts_with(row.refused)) << reset;
            EXPECT_TRUE(reset.value("error", "").ends_with("nothing was changed")) << reset;
            EXPECT_EQ(test::disk_of(r.ws), disk_agent);
            EXPECT_EQ(test::repo_state_of(r.ws), repo_agent) << "the user's commit stays where it is";
            continue;
        }
        ASSERT_EQ(preview["ok"], true) << preview;
        EXPECT_GT(preview["total"].get<int>(), 0) << preview;
        EXPECT_EQ(preview["not_covered"].get<std::vector<std::string>>(), row.not_covered) << preview;
        EXPECT_EQ(test::disk_of(r.ws), disk_agent) << "the preview changed a file";

        const Json reset = call("force_reset");
        EXPECT_EQ(reset["ok"], true) << reset;
        EXPECT_EQ(reset["undo"], true) << reset;
        // The disk is compared in two parts: covered entries with the state before the agent,
        // uncovered ones with what the agent left. A single comparison with either would fail for
        // rows such as the submodule.
        EXPECT_EQ(without(test::disk_of(r.ws), row.not_covered), without(disk_before, row.not_covered))
            << "the reset did not bring back every byte, bit, link and folder";
        EXPECT_EQ(only(test::disk_of(r.ws), row.not_covered), only(disk_agent, row.not_covered))
            << "what the snapshot did not cover was changed";
        EXPECT_EQ(test::repo_state_of(r.ws), repo_agent) << "the reset changed the repository beyond the files";
        const auto statuses = app.events_named("velto-status");
        // One event, so the preview sent none and the reset sent a single line.
        ASSERT_EQ(statuses.size(), 1u);
        const std::string line = statuses[0].payload["line"];
        if (row.not_covered.empty()) {
            EXPECT_EQ(line, kReturnedLine);
        } else {
            EXPECT_EQ(line.find("everything since is undone"), std::string::npos) << line;
            for (const auto& name : row.not_covered) EXPECT_NE(line.find(name), std::string::npos) << line;
        }

        const Json undo = call("undo_reset");
        EXPECT_EQ(undo, (Json{{"ok", true}}));
        EXPECT_EQ(test::disk_of(r.ws), disk_agent) << "the undo did not bring back what the agent left";
        EXPECT_EQ(test::repo_state_of(r.ws), repo_agent);
    }
}
