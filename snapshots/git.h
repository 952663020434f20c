#pragma once
// Running "git" -C <workspace> ... through the process layer, never a shell: every call within a
// deadline (Timing::git_limit), in a process group of its own that ends with it, with no prompt,
// no pager and no file-system monitor. Thread-safe.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"

namespace velto {

struct GitOutput {
    int status = 0;
    std::string out;  // decoded lossily and trimmed (raw bytes with run_git_raw)
    std::string err;  // decoded lossily and trimmed
};

using GitEnv = std::vector<std::pair<std::string, std::string>>;

// How long one git command may take, and what ends it sooner: the app quitting, the loop stopping.
struct GitLimit {
    // A bare duration: nothing but the deadline ends the command.
    GitLimit(std::chrono::milliseconds limit, const CancelToken* stop = nullptr) : limit(limit), stop(stop) {}
    std::chrono::milliseconds limit;
    const CancelToken* stop;
};

// git's output when it ended by itself (whatever its exit status). The error is a sentence:
// "git could not be started: ...", or git killed at `limit` ("git did not finish within 60 s and
// was stopped") or at its stop, or output beyond what is kept.
Result<GitOutput> run_git(const std::string& workspace, std::vector<std::string> args, GitLimit limit);

// The same with the standard output as git wrote it (for -z listings and paths), with `env`
// set on top of this process's environment.
Result<GitOutput> run_git_raw(const std::string& workspace, std::vector<std::string> args, GitLimit limit,
                              const GitEnv& env = {});

// The fullest form: input given as bytes or as an open file, and standard output kept (up to
// `out_cap`) or written straight into an open file.
struct GitIo {
    GitEnv env;
    std::optional<std::string> input;
    int input_fd = -1;
    int output_fd = -1;
    std::size_t out_cap = 0;  // 0: the usual bound
};
Result<GitOutput> run_git_io(const std::string& workspace, std::vector<std::string> args, GitLimit limit, GitIo io);

// Options put before the subcommand of every git command that records or restores the
// workspace: none of the user's hooks, no signing, no recursion into submodules, and no quiet
// skipping of files that cannot be added.
std::vector<std::string> guarded_git(std::vector<std::string> args);

// The first line of git's error output, for a sentence.
std::string first_line(const std::string& text);

// True for a full object id as git prints it (40 or 64 lower-case hex digits).
bool is_object_id(std::string_view text);

}  // namespace velto
