#pragma once
// Real git repositories for the workspace tests. The identity comes from this test's
// environment, and no user or system git configuration is ever read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                             "EMAIL"})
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
