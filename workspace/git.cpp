/*
 * Builds the argument list and environment for git, runs it in a given workspace and hands back
 * exit status and captured output. Both run functions share one launcher and differ in whether
 * standard output is cleaned up or left as raw bytes. The remaining helpers prepare arguments and
 * examine text.
 */
#include "workspace/git.h"

#include "common/utf8.h"
#include "platform/process.h"

namespace velto {
namespace {

Result<platform::ProcessOutput> start_git(const std::string& workspace, std::vector<std::string> args,
                                          const GitEnv& env) {
    platform::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", workspace};
    // The caller's arguments follow "-C", still ahead of any subcommand, so they may begin with
    // git's own options, as those from guarded_git() do.
    spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()),
                     std::make_move_iterator(args.end()));
    // Never a question on a terminal, never a pager.
    spec.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}};
    spec.env.insert(spec.env.end(), env.begin(), env.end());
    return platform::run_capture(std::move(spec));
}

}  // namespace

Result<GitOutput> run_git(const std::string& workspace, std::vector<std::string> args) {
    auto run = start_git(workspace, std::move(args), {});
    // Only a failed run is an error here; a git that ran and exited with, say, 128 is returned as
    // a value, so callers must check `status`.
    if (!run) return fail(run.error());
    return GitOutput{run->status, trim(lossy_utf8(run->out)), trim(lossy_utf8(run->err))};
}

Result<GitOutput> run_git_raw(const std::string& workspace, std::vector<std::string> args, const GitEnv& env) {
    auto run = start_git(workspace, std::move(args), env);
    if (!run) return fail(run.error());
    // Output stays byte for byte, since trimming or decoding would damage file contents or names
    // that are not UTF-8.
    return GitOutput{run->status, std::move(run->out), trim(lossy_utf8(run->err))};
}

std::vector<std::string> guarded_git(std::vector<std::string> args) {
    // "-c" settings must precede the subcommand and override the repository's configuration for
    // this one call.
    std::vector<std::string> out = {"-c", "core.hooksPath=/dev/null", "-c", "commit.gpgSign=false",
                                    "-c", "core.fsmonitor=false",     "-c", "submodule.recurse=false",
                                    "-c", "add.ignoreErrors=false"};
    out.insert(out.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return out;
}

// Without a newline, find() gives npos and the whole text is returned.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

bool is_object_id(std::string_view text) {
    // SHA-1 ids have 40 digits and SHA-256 ids 64; abbreviated ids are refused.
    if (text.size() != 40 && text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace velto
