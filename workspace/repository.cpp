/*
 * Reads and changes the workspace's git repository by running git commands and judging them by
 * exit status and output. open_workspace_repo comes first: the WorkspaceRepo it fills supplies the
 * folder, git directory, head and time limit that the other git functions work from. Work on file
 * states goes through a ScratchIndex, handed to git in GIT_INDEX_FILE, so worktree_tree and
 * write_files_from leave the user's staged changes alone. Objects still land in the repository's
 * own store, which is why a tree id from worktree_tree can go straight to tree_changes or
 * commit_tree. remove_workspace_file uses no git and walks folder descriptors instead.
 */
#include "workspace/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "workspace/git.h"

namespace velto {
namespace fs = std::filesystem;

namespace {

// git's one line of output, as written but for the line feed at its end.
std::string line_of(std::string out) {
    // Only one line feed goes: a folder whose own name ends in one is printed with two and must
    // keep the first.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    // stat follows links, so a workspace reached through a link still matches the resolved path
    // git prints. A path that cannot be read counts as a different folder.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool configured(const WorkspaceRepo& repo, const char* key) {
    auto got = run_git(repo.workspace, {"config", "--get", key}, repo.git_limit);
    // A key that is unset, set to nothing or unreadable counts as not configured, so the caller
    // fills in its own value.
    return got && got->status == 0 && !got->out.empty();
}

// A private index beside the repository's own, removed when it goes out of scope.
class ScratchIndex {
public:
    explicit ScratchIndex(const WorkspaceRepo& repo) {
        static std::atomic<unsigned> counter{0};
        // The process id separates processes and the counter separates objects within one, as in
        // velto-index-4711-0 and velto-index-4711-1. Inside the git directory the file is never
        // picked up by "add -A" itself.
        path_ = repo.git_dir + "/velto-index-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // Starting from the user's index spares hashing every unchanged file again; without it
        // the tree comes out the same, only slower. The copy keeps the index's own time, which
        // is how git tells a file changed in the same instant as the index was written.
        const std::string index = repo.git_dir + "/index";
        struct stat before {}, after {};
        // Without an index yet, path_ names a file that does not exist, which git treats as an
        // empty index.
        if (::stat(index.c_str(), &before) != 0) return;
        std::error_code ec;
        fs::copy_file(index, path_, fs::copy_options::overwrite_existing, ec);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        // Git replaces its index by renaming a finished lock file over it, so a rewrite during the
        // copy shows as a new inode, and the size and time catch a change in place. The copy is
        // kept only if all of them match the values read before copying.
        const bool same = !ec && ::utimensat(AT_FDCWD, path_.c_str(), times, 0) == 0 &&
                          ::stat(index.c_str(), &after) == 0 && after.st_size == before.st_size &&
                          after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                          after.st_mtim.tv_nsec == before.st_mtim.tv_nsec && after.st_ino == before.st_ino;
        if (!same) fs::remove(path_, ec);  // rewritten meanwhile: start from nothing instead
    }
    ~ScratchIndex() {
        std::error_code ec;
        fs::remove(path_, ec);
        // Git writes an index through a ".lock" file beside it, which a command that ends early
        // can leave behind. Removing a file that is not there is no error here.
        fs::remove(path_ + ".lock", ec);
    }
    // A copy would share path_, and the first of the two to be destroyed would delete the index
    // under the other.
    ScratchIndex(const ScratchIndex&) = delete;
    ScratchIndex& operator=(const ScratchIndex&) = delete;
    GitEnv env() const { return {{"GIT_INDEX_FILE", path_}}; }

private:
    std::string path_;
};

}  // namespace

Result<std::optional<WorkspaceRepo>> open_workspace_repo(const std::string& workspace, const Timing& timing) {
    std::error_code ec;
    // No repository is a success holding an empty optional, so callers test the Result first and
    // the optional second.
    if (workspace.empty() || !fs::is_directory(workspace, ec)) return std::optional<WorkspaceRepo>{};
    auto top = run_git_raw(workspace, {"rev-parse", "--show-toplevel"}, timing.git_limit);
    if (!top) return fail(top.error());
    if (top->status != 0) {
        // This rests on the English wording of git's message. Any other failure, such as a
        // repository git refuses to open, is an error and not "no repository".
        if (top->err.find("not a git repository") != std::string::npos) return std::optional<WorkspaceRepo>{};
        return fail("git cannot work in the workspace: " + first_line(top->err));
    }
    WorkspaceRepo repo;
    repo.workspace = workspace;
    repo.git_limit = timing.git_limit;
    const std::string top_path = line_of(std::move(top->out));
    // The exact bytes stay in top_path for the stat below; the cleaned form is for messages and
    // for comparing with a recorded top.
    repo.top = lossy_utf8(top_path);
    if (!same_folder(top_path, workspace))
        return fail("the workspace is only part of the git repository at " + repo.top +
                    ", and snapshots cover a whole repository");
    auto dir = run_git_raw(workspace, {"rev-parse", "--absolute-git-dir"}, repo.git_limit);
    if (!dir) return fail(dir.error());
    if (dir->status != 0) return fail("git cannot work in the workspace: " + first_line(dir->err));
    repo.git_dir = line_of(std::move(dir->out));
    // With -q a detached HEAD is just a non-zero status, which leaves branch empty. Before the
    // first commit this still succeeds, so branch can be set while head is empty.
    auto branch = run_git(workspace, {"symbolic-ref", "-q", "HEAD"}, repo.git_limit);
    if (!branch) return fail(branch.error());
    if (branch->status == 0) repo.branch = branch->out;
    // The "^{commit}" suffix makes git check that the object exists and is a commit. On a branch
    // without commits this fails quietly and head stays empty.
    auto head = run_git(workspace, {"rev-parse", "-q", "--verify", "HEAD^{commit}"}, repo.git_limit);
    if (!head) return fail(head.error());
    if (head->status == 0 && is_object_id(head->out)) repo.head = head->out;
    return std::optional<WorkspaceRepo>(std::move(repo));
}

std::string branch_words(const std::string& branch) {
    if (branch.empty()) return "a detached HEAD";
    // Only the leading prefix is cut: "refs/heads/feature/x" gives "branch feature/x", and a ref
    // elsewhere is shown whole.
    const std::string prefix = "refs/heads/";
    return "branch " + (branch.starts_with(prefix) ? branch.substr(prefix.size()) : branch);
}

Result<std::string> worktree_tree(const WorkspaceRepo& repo) {
    ScratchIndex index(repo);
    // "add -A" records new, changed and deleted files alike, but in the scratch index only.
    auto add = run_git_raw(repo.workspace, guarded_git({"add", "-A"}), repo.git_limit, index.env());
    if (!add) return fail(add.error());
    if (add->status != 0) return fail("not every file could be recorded: " + first_line(add->err));
    // It needs the same environment as the add: without it git would write the tree of what the
    // user has staged.
    auto tree = run_git_raw(repo.workspace, {"write-tree"}, repo.git_limit, index.env());
    if (!tree) return fail(tree.error());
    std::string id = line_of(std::move(tree->out));
    if (tree->status != 0 || !is_object_id(id)) return fail("the files could not be recorded: " + first_line(tree->err));
    return id;
}

bool is_empty_tree(const WorkspaceRepo& repo, const std::string& tree) {
    auto list = run_git_raw(repo.workspace, {"ls-tree", "--name-only", "-z", tree}, repo.git_limit);
    // A failed command gives false, so a tree is called empty only when git has really listed
    // nothing.
    return list && list->status == 0 && list->out.empty();
}

Result<std::string> tree_of(const WorkspaceRepo& repo, const std::string& commit) {
    auto got = run_git(repo.workspace, {"rev-parse", "-q", "--verify", commit + "^{tree}"}, repo.git_limit);
    if (!got) return fail(got.error());
    if (got->status != 0 || !is_object_id(got->out)) return fail("the commit " + commit + " cannot be read");
    return got->out;
}

Result<std::string> commit_tree(const WorkspaceRepo& repo, const std::string& tree,
                                const std::vector<std::string>& parents, const std::string& message) {
    // Git takes "-c" options only before the subcommand, so the identity goes in first, then
    // commit-tree and its arguments.
    std::vector<std::string> args;
    // Only what is missing is filled in, and only for this one command.
    if (!configured(repo, "user.name")) args.insert(args.end(), {"-c", "user.name=VELTO"});
    // Git itself falls back to EMAIL when user.email is unset, so a value there counts as the
    // user's identity and is not overridden.
    const char* email = std::getenv("EMAIL");
    if (!configured(repo, "user.email") && !(email && *email))
        args.insert(args.end(), {"-c", "user.email=velto@localhost"});
    args.insert(args.end(), {"commit-tree", "--no-gpg-sign", tree});
    // The order is kept, so the first element becomes the first parent; an empty list makes a root
    // commit.
    for (const auto& p : parents) args.insert(args.end(), {"-p", p});
    args.insert(args.end(), {"-m", message});
    auto made = run_git(repo.workspace, guarded_git(std::move(args)), repo.git_limit);
    if (!made) return fail(made.error());
    if (made->status != 0 || !is_object_id(made->out)) return fail("the commit failed: " + first_line(made->err));
    return made->out;
}

Status move_ref(const WorkspaceRepo& repo, const std::string& ref, const std::string& to, const std::string& from,
                const std::string& reason) {
    // Git compares the ref with `from` while holding its lock, so a ref moved by someone else
    // since it was read makes the command fail instead of losing that move.
    auto moved = run_git(repo.workspace, to.empty() ? guarded_git({"update-ref", "-m", reason, "-d", ref, from})
                                                    : guarded_git({"update-ref", "-m", reason, ref, to, from}),
                         repo.git_limit);
    if (!moved) return fail(moved.error());
    if (moved->status != 0) return fail(first_line(moved->err));
    return ok_status();
}

bool in_history_of_head(const WorkspaceRepo& repo, const std::string& ancestor) {
    if (repo.head.empty()) return false;
    // A commit counts as its own ancestor, so HEAD itself passes. An unknown commit or a failed
    // command ends in false like a real "no".
    auto check = run_git(repo.workspace, {"merge-base", "--is-ancestor", ancestor, repo.head}, repo.git_limit);
    return check && check->status == 0;
}

Result<std::vector<TreeChange>> tree_changes(const WorkspaceRepo& repo, const std::string& from,
                                             const std::string& to) {
    // Without rename detection a moved file comes as a 'D' for the old path and an 'A' for the new
    // one, so each record has exactly one path. With -r files are listed instead of their folders,
    // and with -z paths come unquoted.
    auto diff = run_git_raw(repo.workspace, {"diff-tree", "-r", "-z", "--no-renames", from, to}, repo.git_limit);
    if (!diff) return fail(diff.error());
    if (diff->status != 0) return fail("the files could not be compared: " + first_line(diff->err));
    // Each change: ":<mode> <mode> <id> <id> <status>" NUL "<path>" NUL.
    std::vector<TreeChange> out;
    const std::string& text = diff->out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // For ":100644 100644 <id> <id> M", NUL, "src/a.c", NUL, the first NUL ends the fields,
        // the second ends the path, and pos moves to the byte after it.
        const auto meta_end = text.find('\0', pos);
        if (meta_end == std::string::npos) break;
        const auto path_end = text.find('\0', meta_end + 1);
        if (path_end == std::string::npos) break;
        const std::string meta = text.substr(pos, meta_end - pos);
        TreeChange change;
        change.path = text.substr(meta_end + 1, path_end - meta_end - 1);
        // The status is the last letter of the fields; only renames and copies would carry a score
        // after it, and those are switched off.
        change.status = meta.empty() ? 'M' : meta.back();
        // Mode 160000 marks a nested repository. The first mode follows the colon and the second
        // stands between spaces, so ":000000 160000 ..." is caught as well as a removed one.
        change.gitlink = meta.starts_with(":160000") || meta.find(" 160000 ") != std::string::npos;
        out.push_back(std::move(change));
        pos = path_end + 1;
    }
    return out;
}

Status write_files_from(const WorkspaceRepo& repo, const std::string& commit, const std::vector<std::string>& paths) {
    if (paths.empty()) return ok_status();
    ScratchIndex index(repo);
    // This replaces whatever entries were copied from the user's index, so the checkout below can
    // only find files of this commit.
    auto read = run_git_raw(repo.workspace, {"read-tree", commit}, repo.git_limit, index.env());
    if (!read) return fail(read.error());
    if (read->status != 0) return fail("the kept files could not be read: " + first_line(read->err));
    // In batches, so that no argument list grows past what the system takes.
    constexpr std::size_t kBatch = 200;
    // With 450 paths the batches are 200, 200 and 50. A failing batch ends the work, and files of
    // earlier batches stay written.
    for (std::size_t i = 0; i < paths.size(); i += kBatch) {
        // "-f" overwrites files that exist, and "--" keeps a path that starts with a dash from
        // being read as an option.
        std::vector<std::string> args = {"checkout-index", "-f", "--"};
        for (std::size_t j = i; j < paths.size() && j < i + kBatch; ++j) args.push_back(paths[j]);
        auto out = run_git_raw(repo.workspace, guarded_git(std::move(args)), repo.git_limit, index.env());
        if (!out) return fail(out.error());
        if (out->status != 0) return fail("some files could not be written back: " + first_line(out->err));
    }
    return ok_status();
}

Status remove_workspace_file(const std::string& root, const std::string& rel_path) {
    std::vector<std::string> parts;
    // "src//a.c" gives "src" and "a.c": empty parts between slashes are dropped, and the last part
    // ends the loop because no slash follows it.
    for (std::size_t start = 0; start <= rel_path.size();) {
        const auto slash = rel_path.find('/', start);
        const auto end = slash == std::string::npos ? rel_path.size() : slash;
        if (end > start) parts.push_back(rel_path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return ok_status();
    for (const auto& p : parts)
        if (p == "." || p == "..") return fail(rel_path + " is not a plain path");
    // dirs[0] is the root and dirs[i] the folder parts[i - 1]. For "a/b/f" the clean-up at the end
    // removes "b" through the descriptor of "a", then "a" through that of the root; it stops
    // before index 0, so the root itself is never removed.
    std::vector<UniqueFd> dirs;
    // The root may itself be a link, since the user chose it; links are refused only below it.
    dirs.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirs.back().valid()) return fail("the workspace folder cannot be opened");
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_NOFOLLOW guards just the last part of a path, so each folder is opened singly,
        // relative to the one before. A folder replaced by a link then fails to open and cannot
        // lead the removal out of the root.
        UniqueFd next(::openat(dirs.back().get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!next.valid()) return ok_status();  // not there (or not a real folder): nothing of ours to remove
        dirs.push_back(std::move(next));
    }
    struct stat st {};
    // A name that is already gone is a success, so the caller may pass files that git has removed
    // before. A link is looked at itself, not its target.
    if (::fstatat(dirs.back().get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ok_status();
    if (S_ISDIR(st.st_mode)) return ok_status();
    if (::unlinkat(dirs.back().get(), parts.back().c_str(), 0) != 0)
        return fail(lossy_utf8(rel_path) + " could not be removed: " + os_error_text(errno));
    // Folders left empty go too; the first that is not empty ends it.
    for (std::size_t i = dirs.size() - 1; i > 0; --i)
        if (::unlinkat(dirs[i - 1].get(), parts[i - 1].c_str(), AT_REMOVEDIR) != 0) break;
    return ok_status();
}

}  // namespace velto
