/*
 * Finds the repository a workspace is the top folder of, and wraps the git commands that snapshots
 * are built from: trees, commits, refs, file contents and comparisons. open_workspace_repo fills a
 * WorkspaceRepo, and the calls that run git take their folder and time limit from it. They check
 * git's exit status, and where a single id is expected also its form, before they return anything.
 * remove_workspace_file works without git, through open folders.
 */
#include "snapshots/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "snapshots/git.h"
#include "snapshots/workspace_walk.h"

namespace velto {
namespace fs = std::filesystem;

namespace {

// git's one line of output, as written but for the line feed at its end.
std::string line_of(std::string out) {
    // A path may itself end in a space or a line feed, so one byte goes and no more; trimming
    // could turn it into another path.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Compares device and inode, so two spellings of one folder match, for example one through a link.
// A path that cannot be examined counts as different.
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// False for a key that is unset or empty, and also when git could not be run or did not finish.
bool configured(const WorkspaceRepo& repo, const char* key) {
    auto got = run_git(repo.workspace, {"config", "--get", key}, repo.git_limit);
    return got && got->status == 0 && !got->out.empty();
}

}  // namespace

// There are three outcomes: a repository, an empty optional when the folder is missing or in no
// repository, and an error when git fails or the repository cannot be used for snapshots.
Result<std::optional<WorkspaceRepo>> open_workspace_repo(const std::string& workspace, const Timing& timing,
                                                         const CancelToken* stop) {
    std::error_code ec;
    if (workspace.empty() || !fs::is_directory(workspace, ec)) return std::optional<WorkspaceRepo>{};
    auto top = run_git_raw(workspace, {"rev-parse", "--show-toplevel"}, GitLimit(timing.git_limit, stop));
    if (!top) return fail(top.error());
    if (top->status != 0) {
        // The exit status does not tell a missing repository from one git refuses to read, so the
        // message decides. Any other failure must not pass for "no repository".
        if (top->err.find("not a git repository") != std::string::npos) return std::optional<WorkspaceRepo>{};
        return fail("git cannot work in the workspace: " + first_line(top->err));
    }
    WorkspaceRepo repo;
    repo.workspace = workspace;
    repo.git_limit = GitLimit(timing.git_limit, stop);
    const std::string top_path = line_of(std::move(top->out));
    // `top` is decoded for use in sentences, while `top_bytes` keeps the bytes of the path, with
    // links resolved if realpath can do so.
    repo.top = lossy_utf8(top_path);
    char* resolved = ::realpath(top_path.c_str(), nullptr);
    repo.top_bytes = resolved ? resolved : top_path;
    // realpath allocated this buffer; after a failure it is null, which free accepts.
    std::free(resolved);
    // For a workspace /r/sub in a repository at /r git answers /r, and the call fails. The text is
    // not compared, because git's answer may spell the same folder differently.
    if (!same_folder(top_path, workspace))
        return fail("the workspace is only part of the git repository at " + repo.top +
                    ", and snapshots cover a whole repository");
    auto dir = run_git_raw(workspace, {"rev-parse", "--absolute-git-dir"}, repo.git_limit);
    if (!dir) return fail(dir.error());
    if (dir->status != 0) return fail("git cannot work in the workspace: " + first_line(dir->err));
    repo.git_dir = line_of(std::move(dir->out));
    auto branch = run_git(workspace, {"symbolic-ref", "-q", "HEAD"}, repo.git_limit);
    if (!branch) return fail(branch.error());
    // With a detached HEAD symbolic-ref fails quietly and `branch` stays empty, which branch_words
    // puts into words.
    if (branch->status == 0) repo.branch = branch->out;
    auto head = run_git(workspace, {"rev-parse", "-q", "--verify", "HEAD^{commit}"}, repo.git_limit);
    if (!head) return fail(head.error());
    // A repository without a commit yet is no error: `head` stays empty, while `branch` can
    // already be set.
    if (head->status == 0 && is_object_id(head->out)) repo.head = head->out;
    return std::optional<WorkspaceRepo>(std::move(repo));
}

// "refs/heads/fix/a" becomes "branch fix/a"; a ref outside refs/heads/ is shown in full.
std::string branch_words(const std::string& branch) {
    if (branch.empty()) return "a detached HEAD";
    const std::string prefix = "refs/heads/";
    return "branch " + (branch.starts_with(prefix) ? branch.substr(prefix.size()) : branch);
}

// The suffix makes git go from the commit to its tree, and --verify makes it fail unless the name
// stands for exactly one object.
Result<std::string> tree_of(const WorkspaceRepo& repo, const std::string& commit) {
    auto got = run_git(repo.workspace, {"rev-parse", "-q", "--verify", commit + "^{tree}"}, repo.git_limit);
    if (!got) return fail(got.error());
    if (got->status != 0 || !is_object_id(got->out)) return fail("the commit " + commit + " cannot be read");
    return got->out;
}

// Writes a commit object and nothing else: no ref, index or file changes. The caller has to point
// a ref at the returned id, or git may later clear the commit away.
Result<std::string> commit_tree(const WorkspaceRepo& repo, const std::string& tree,
                                const std::vector<std::string>& parents, const std::string& message) {
    std::vector<std::string> args;
    // Only what is missing is filled in, and only for this one command.
    if (!configured(repo, "user.name")) args.insert(args.end(), {"-c", "user.name=VELTO"});
    // git falls back on EMAIL when user.email is unset, so a value there must not be overridden by
    // ours.
    const char* email = std::getenv("EMAIL");
    if (!configured(repo, "user.email") && !(email && *email))
        args.insert(args.end(), {"-c", "user.email=velto@localhost"});
    args.insert(args.end(), {"commit-tree", "--no-gpg-sign", tree});
    // The order is kept, as git treats the first parent as the main line. An empty list makes a
    // root commit.
    for (const auto& p : parents) args.insert(args.end(), {"-p", p});
    args.insert(args.end(), {"-m", message});
    // Options given with -c must stand before the subcommand, so `args` starts with them and
    // guarded_git puts its own in front.
    auto made = run_git(repo.workspace, guarded_git(std::move(args)), repo.git_limit);
    if (!made) return fail(made.error());
    if (made->status != 0 || !is_object_id(made->out)) return fail("the commit failed: " + first_line(made->err));
    return made->out;
}

// An empty `to` deletes the ref. git compares the ref with `from` first, so a ref that someone
// else moved makes the call fail instead of being overwritten. For a move, an empty `from` demands
// that the ref does not exist yet.
Status move_ref(const WorkspaceRepo& repo, const std::string& ref, const std::string& to, const std::string& from,
                const std::string& reason) {
    auto moved = run_git(repo.workspace,
                         to.empty() ? guarded_git({"update-ref", "-m", reason, "-d", ref, from})
                                    : guarded_git({"update-ref", "-m", reason, ref, to, from}),
                         repo.git_limit);
    if (!moved) return fail(moved.error());
    if (moved->status != 0) return fail(first_line(moved->err));
    return ok_status();
}

// The changes go to git as one transaction: if one ref does not hold its expected value, none of
// them is moved.
Status update_refs(const WorkspaceRepo& repo, const std::vector<RefUpdate>& updates) {
    if (updates.empty()) return ok_status();
    std::string input;
    for (const auto& u : updates) {
        // With -z a NUL ends each field, and the new id comes before the old one. A delete with an
        // empty `from` is done without comparing the old value. The NULs are added as single
        // characters, since inside a literal they would end the text.
        if (u.to.empty()) {
            input += "delete " + u.ref + '\0' + u.from + '\0';
        } else if (u.from.empty()) {
            input += "create " + u.ref + '\0' + u.to + '\0';
        } else {
            input += "update " + u.ref + '\0' + u.to + '\0' + u.from + '\0';
        }
    }
    auto run = run_git_io(repo.workspace, guarded_git({"update-ref", "-z", "--stdin"}), repo.git_limit,
                          GitIo{.input = std::move(input)});
    if (!run) return fail(run.error());
    if (run->status != 0) return fail(first_line(run->err));
    return ok_status();
}

Result<std::vector<std::pair<std::string, std::string>>> refs_under(const WorkspaceRepo& repo,
                                                                    const std::string& prefix) {
    auto refs = run_git(repo.workspace, {"for-each-ref", "--format=%(objectname) %(refname)", prefix}, repo.git_limit);
    if (!refs) return fail(refs.error());
    if (refs->status != 0) return fail("the snapshots cannot be listed: " + first_line(refs->err));
    std::vector<std::pair<std::string, std::string>> out;
    const std::string& text = refs->out;
    for (std::size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        // run_git trims the output, so the last line has no line feed and ends with the text.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        const auto space = line.find(' ');
        if (space == std::string::npos || !is_object_id(line.substr(0, space))) continue;
        // The pair is turned round here: git prints the id first, callers get the ref name first,
        // and the sort below goes by name.
        out.emplace_back(line.substr(space + 1), line.substr(0, space));
    }
    std::sort(out.begin(), out.end());
    return out;
}

Result<std::string> read_blob(const WorkspaceRepo& repo, const std::string& oid, std::size_t max_bytes) {
    // cat-file would also take a ref name, or read a leading dash as an option; a full id leaves
    // no such choice.
    if (!is_object_id(oid)) return fail("not an object id");
    // A longer object is an error, never a shortened text. A `max_bytes` of 0 means the usual
    // bound of 64 MB.
    auto got = run_git_io(repo.workspace, {"cat-file", "blob", oid}, repo.git_limit, GitIo{.out_cap = max_bytes});
    if (!got) return fail(got.error());
    if (got->status != 0) return fail("the object " + oid + " cannot be read: " + first_line(got->err));
    return std::move(got->out);
}

// git prints the commit and its parents on one line: "c p1 p2" gives p1 and p2, and a root commit
// gives an empty list.
Result<std::vector<std::string>> parents_of(const WorkspaceRepo& repo, const std::string& commit) {
    auto got = run_git(repo.workspace, {"rev-list", "--parents", "-n", "1", commit}, repo.git_limit);
    if (!got) return fail(got.error());
    if (got->status != 0) return fail("the commit " + commit + " cannot be read: " + first_line(got->err));
    std::vector<std::string> ids;
    for (std::size_t start = 0; start < got->out.size();) {
        auto sp = got->out.find(' ', start);
        if (sp == std::string::npos) sp = got->out.size();
        ids.push_back(got->out.substr(start, sp - start));
        start = sp + 1;
    }
    // `commit` has to be a full id: git would resolve a short one or a ref name, and the first
    // word would then differ from it.
    if (ids.empty() || ids.front() != commit) return fail("the commit " + commit + " cannot be read");
    ids.erase(ids.begin());
    return ids;
}

Result<std::vector<TreeChange>> tree_changes(const WorkspaceRepo& repo, const std::string& from,
                                             const std::string& to) {
    // --no-renames reports a rename as a deletion and an addition, so each record has exactly one
    // path, as the loop expects. The raw form keeps the paths' bytes and the NULs untouched.
    auto diff = run_git_raw(repo.workspace, {"diff-tree", "-r", "-z", "--no-renames", from, to}, repo.git_limit);
    if (!diff) return fail(diff.error());
    if (diff->status != 0) return fail("the files could not be compared: " + first_line(diff->err));
    // Each change: ":<mode> <mode> <id> <id> <status>" NUL "<path>" NUL.
    std::vector<TreeChange> out;
    const std::string& text = diff->out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto meta_end = text.find('\0', pos);
        if (meta_end == std::string::npos) break;
        const auto path_end = text.find('\0', meta_end + 1);
        if (path_end == std::string::npos) break;
        const std::string meta = text.substr(pos, meta_end - pos);
        TreeChange change;
        change.path = text.substr(meta_end + 1, path_end - meta_end - 1);
        change.status = meta.empty() ? 'M' : meta.back();
        // ":<mode> <mode> <id> <id> <status>"
        if (meta.size() > 1) {
            // In ":100644 000000 <id> <id> D" the colon is dropped, s1 is 6 and s2 is 13, which
            // gives the modes "100644" and "000000". The id kept is the one before the change.
            const std::string fields = meta.substr(1);
            const auto s1 = fields.find(' ');
            const auto s2 = fields.find(' ', s1 + 1);
            const auto s3 = fields.find(' ', s2 + 1);
            if (s1 != std::string::npos && s2 != std::string::npos && s3 != std::string::npos) {
                change.from_mode = fields.substr(0, s1);
                change.to_mode = fields.substr(s1 + 1, s2 - s1 - 1);
                change.from_oid = fields.substr(s2 + 1, s3 - s2 - 1);
            }
        }
        // Mode 160000 marks a submodule's commit. Either side counts, so a submodule that is
        // added, removed or replaced by a file is marked too.
        change.gitlink = meta.starts_with(":160000") || meta.find(" 160000 ") != std::string::npos;
        out.push_back(std::move(change));
        pos = path_end + 1;
    }
    return out;
}

// Goes down one folder at a time and follows no link below the root, so a link in place of a
// folder on the way ends the walk. A file that is already gone is a success.
Status remove_workspace_file(const std::string& root, const std::string& rel_path) {
    // An empty path names nothing to remove.
    if (rel_path.find_first_not_of('/') == std::string::npos) return ok_status();
    auto split = path_parts(rel_path);
    if (!split) return fail(split.error());
    const std::vector<std::string>& parts = *split;
    // The folders stay open for the clean-up at the end. For a/b/c.txt they are the root, a and b:
    // the file goes from b, then b from a, then a from the root, and the root itself stays.
    std::vector<UniqueFd> dirs;
    dirs.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirs.back().valid()) return fail("the workspace folder cannot be opened");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(dirs.back().get(), parts[i].c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!next.valid()) return ok_status();  // not there (or not a real folder): nothing of ours to remove
        dirs.push_back(std::move(next));
    }
    struct stat st {};
    if (::fstatat(dirs.back().get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ok_status();
    // A folder that now has the file's name is left alone. A link is removed itself, not what it
    // points to.
    if (S_ISDIR(st.st_mode)) return ok_status();
    if (::unlinkat(dirs.back().get(), parts.back().c_str(), 0) != 0)
        return fail(lossy_utf8(rel_path) + " could not be removed: " + os_error_text(errno));
    // Folders left empty go too; the first that is not empty ends it.
    for (std::size_t i = dirs.size() - 1; i > 0; --i)
        if (::unlinkat(dirs[i - 1].get(), parts[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
    return ok_status();
}

}  // namespace velto
