#include "snapshots/git.h"

#include <algorithm>

#include "common/utf8.h"
#include "platform/process.h"

namespace velto {
namespace {

// Kept of git's standard output: far more than any listing of a workspace. A longer one is not
// cut, it fails: a listing with its end missing would be a wrong answer.
constexpr std::size_t kMaxGitOutput = std::size_t{64} << 20;
constexpr std::size_t kMaxGitErrors = 64 * 1024;

Result<platform::ProcessOutput> start_git(const std::string& workspace, std::vector<std::string> args, GitLimit limit,
                                          GitIo io) {
    const GitEnv& env = io.env;
    platform::ChildRun run;
    run.spec.program = "git";
    // The user's file-system monitor is a program of theirs that git would start and wait for.
    run.spec.args = {"-C", workspace, "-c", "core.fsmonitor=false"};
    run.spec.args.insert(run.spec.args.end(), std::make_move_iterator(args.begin()),
                         std::make_move_iterator(args.end()));
    // Never a question (on a terminal, in a window, from a credential manager), never a pager,
    // never a lock taken only to refresh what git shows.
    run.spec.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""},         {"SSH_ASKPASS", ""},
                    {"GCM_INTERACTIVE", "never"}, {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_PAGER", "cat"}};
    // Variables a parent git (a hook, an alias) leaves behind would point every command at
    // another repository, index or object store.
    run.spec.unset_env = {"GIT_DIR",
                          "GIT_WORK_TREE",
                          "GIT_INDEX_FILE",
                          "GIT_OBJECT_DIRECTORY",
                          "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                          "GIT_COMMON_DIR",
                          "GIT_NAMESPACE",
                          "GIT_PREFIX",
                          "GIT_QUARANTINE_PATH",
                          "GIT_CONFIG_PARAMETERS",
                          "GIT_CONFIG_COUNT",
                          "GIT_REPLACE_REF_BASE",
                          "GIT_SHALLOW_FILE",
                          "GIT_GRAFT_FILE"};
    // The bytes of an object are its own, never those of a replacement the repository names.
    run.spec.env.emplace_back("GIT_NO_REPLACE_OBJECTS", "1");
    run.spec.env.insert(run.spec.env.end(), env.begin(), env.end());
    // Filters, helpers and hooks git starts end with it.
    run.spec.own_group = true;
    run.limit = limit.limit;
    if (const CancelToken* stop = limit.stop) run.stop = [stop] { return stop->cancelled(); };
    run.input = std::move(io.input);
    run.input_fd = io.input_fd;
    run.output_fd = io.output_fd;
    const std::size_t out_cap = io.out_cap > 0 ? io.out_cap : kMaxGitOutput;
    run.out_cap = {out_cap};
    run.err_cap = {kMaxGitErrors};
    auto done = platform::run_child(std::move(run));
    if (!done) return fail("git could not be started: " + done.error());
    if (done->end != platform::RunEnd::Exited) return fail(done->ending);
    if (done->out_dropped > 0)
        return fail("git wrote more than " + std::to_string(std::max<std::size_t>(out_cap >> 20, 1)) +
                    " MB of output, more than is read");
    return done;
}

}  // namespace

Result<GitOutput> run_git(const std::string& workspace, std::vector<std::string> args, GitLimit limit) {
    auto run = start_git(workspace, std::move(args), limit, GitIo{});
    if (!run) return fail(run.error());
    return GitOutput{run->status, trim(lossy_utf8(run->out)), trim(lossy_utf8(run->err))};
}

Result<GitOutput> run_git_raw(const std::string& workspace, std::vector<std::string> args, GitLimit limit,
                              const GitEnv& env) {
    return run_git_io(workspace, std::move(args), limit, GitIo{.env = env});
}

Result<GitOutput> run_git_io(const std::string& workspace, std::vector<std::string> args, GitLimit limit, GitIo io) {
    auto run = start_git(workspace, std::move(args), limit, std::move(io));
    if (!run) return fail(run.error());
    return GitOutput{run->status, std::move(run->out), trim(lossy_utf8(run->err))};
}

std::vector<std::string> guarded_git(std::vector<std::string> args) {
    std::vector<std::string> out = {"-c", "core.hooksPath=/dev/null", "-c", "commit.gpgSign=false",
                                    "-c", "submodule.recurse=false",  "-c", "add.ignoreErrors=false"};
    out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return out;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace velto
