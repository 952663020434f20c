#pragma once
// Real git repositories for the workspace tests. The identity comes from this test's
// environment, and no user or system git configuration is ever read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

inline void use_test_git_identity() {
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "author@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test Author", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "author@example.test", 1);
}

inline void drop_git_identity() {
    for (const char* name :
         {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
        ::unsetenv(name);
}

// Runs git in `dir` and gives its trimmed standard output; a failed command fails the test.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args, bool must_work = true) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", dir.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto run = platform::run_capture(spec);
    EXPECT_TRUE(run) << run.error();
    if (!run) return {};
    if (must_work) {
        EXPECT_EQ(run->status, 0) << "git " << args.front() << ": " << run->err;
    }
    return trim(run->out);
}

// Git's raw standard output (for -z listings).
inline std::string git_raw(const std::filesystem::path& dir, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", dir.string()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto run = platform::run_capture(spec);
    return run ? run->out : std::string();
}

// Every entry below `dir` but ".git" (and, below nested repositories, nothing), as kind, full
// permission bits and bytes or link target: what a snapshot must bring back.
inline std::map<std::string, std::string> disk_of(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(dir).string();
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        char bits[16];
        std::snprintf(bits, sizeof bits, "%04o", st.st_mode & 07777u);
        if (S_ISLNK(st.st_mode)) out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode)) out[rel] = std::string("dir ") + bits;
        else if (S_ISREG(st.st_mode)) out[rel] = std::string("file ") + bits + " " + read_text(it->path());
        else out[rel] = "special";
    }
    return out;
}

// What the user's repository holds besides the files: HEAD, the branch, the index (staged
// entries and the file's bytes), the state of a merge, rebase, cherry-pick, revert or bisect,
// the stash and the config.
inline std::map<std::string, std::string> repo_state_of(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    const fs::path git_dir = git(dir, {"rev-parse", "--absolute-git-dir"});
    out["HEAD"] = git(dir, {"rev-parse", "-q", "--verify", "HEAD"}, false);
    out["branch"] = git(dir, {"symbolic-ref", "-q", "HEAD"}, false);
    out["stage"] = git_raw(dir, {"ls-files", "--stage", "-z"});
    out["index bytes"] = fs::exists(git_dir / "index") ? read_text(git_dir / "index") : "(none)";
    out["stash"] = git(dir, {"stash", "list"}, false);
    out["branches"] = git(dir, {"for-each-ref", "refs/heads", "refs/tags", "refs/stash"}, false);
    out["config"] =
        read_text(fs::path(git(dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"})) / "config");
    for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "CHERRY_PICK_HEAD", "REVERT_HEAD", "BISECT_LOG",
                             "BISECT_START", "BISECT_EXPECTED_REV", "AUTO_MERGE"})
        out[name] = fs::exists(git_dir / name) ? read_text(git_dir / name) : "(none)";
    for (const char* folder : {"rebase-merge", "rebase-apply", "sequencer"}) {
        std::string listing = "(none)";
        if (fs::exists(git_dir / folder)) {
            listing.clear();
            for (const auto& e : fs::recursive_directory_iterator(git_dir / folder))
                if (e.is_regular_file()) listing += e.path().filename().string() + "=" + read_text(e.path()) + ";";
        }
        out[folder] = listing;
    }
    return out;
}

inline void init_repo(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
}

inline void commit_all(const std::filesystem::path& dir, const std::string& message = "base") {
    git(dir, {"add", "-A"});
    git(dir, {"commit", "-q", "-m", message});
}

inline std::string head_of(const std::filesystem::path& dir) { return git(dir, {"rev-parse", "HEAD"}); }

inline int commit_count(const std::filesystem::path& dir) {
    const std::string out = git(dir, {"rev-list", "--count", "--all"});
    return out.empty() ? 0 : std::stoi(out);
}

// A folder put first on PATH whose "git" records each call, one line per call with every
// argument in brackets, then runs `behaviour` (shell text; "$3" is the subcommand).
class RecordingGit {
public:
    explicit RecordingGit(const std::string& behaviour = "") {
        const auto tool = dir_ / "git";
        write_text(tool, "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + calls_path().string() + "'\necho >> '" +
                             calls_path().string() + "'\n" + behaviour + "\n");
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        previous_ = path ? path : "";
        ::setenv("PATH", (dir_.path().string() + ":" + previous_).c_str(), 1);
    }
    ~RecordingGit() { ::setenv("PATH", previous_.c_str(), 1); }
    std::filesystem::path calls_path() const { return dir_ / "calls"; }
    bool was_called() const { return std::filesystem::exists(calls_path()); }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string text = read_text(calls_path());
        for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }

private:
    TempDir dir_;
    std::string previous_;
};

}  // namespace velto::test
