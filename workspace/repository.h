#pragma once
// The workspace's own git repository as the snapshot and the reset see it: which repository
// and branch it is, the state of its files as a tree, commits made without the user's hooks or
// signing, and the files that differ between two trees. Free functions that keep nothing
// between calls; thread-safe as far as git is.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/timing.h"

namespace velto {

struct WorkspaceRepo {
    std::string workspace;  // as configured: every git command runs with "-C" and this
    std::string top;        // the top-level folder as git prints it (invalid UTF-8 replaced)
    std::string git_dir;    // absolute
    std::string branch;     // "refs/heads/main"; empty on a detached HEAD
    std::string head;       // the commit checked out; empty before the first commit
    std::chrono::milliseconds git_limit{};  // how long each git command on it may take
};

// The workspace's repository, nothing when the folder is not in a repository at all (or does
// not exist), or an error: git cannot be started, or the folder is only part of a bigger
// repository (a snapshot or reset there would take in, or wipe, the rest of it). Every git
// command on it, here and later, may take timing.git_limit.
Result<std::optional<WorkspaceRepo>> open_workspace_repo(const std::string& workspace, const Timing& timing);

// "branch main" or "a detached HEAD", for sentences.
std::string branch_words(const std::string& branch);

// The tree of the workspace's files as they are now: tracked files with their changes and
// untracked files that are not ignored, whatever the user's settings about showing them. Built
// in an index of its own: the user's index is never touched.
Result<std::string> worktree_tree(const WorkspaceRepo& repo);

// True when the tree has no entry at all.
bool is_empty_tree(const WorkspaceRepo& repo, const std::string& tree);

// The tree of a commit.
Result<std::string> tree_of(const WorkspaceRepo& repo, const std::string& commit);

// A commit of `tree` on top of `parents`, made without hooks or signing. When no identity is
// configured for git, it is made as "VELTO <velto@localhost>"; the user's settings are left
// as they are.
Result<std::string> commit_tree(const WorkspaceRepo& repo, const std::string& tree,
                                const std::vector<std::string>& parents, const std::string& message);

// Points `ref` (HEAD: the branch checked out) at `to` (empty: removes it), only if it still
// points at `from` (empty: only if it does not exist yet).
Status move_ref(const WorkspaceRepo& repo, const std::string& ref, const std::string& to,
                const std::string& from, const std::string& reason);

// True when `ancestor` is a commit of the repository and lies in the history of HEAD.
bool in_history_of_head(const WorkspaceRepo& repo, const std::string& ancestor);

struct TreeChange {
    char status = 'M';      // 'A' only in the second tree, 'D' only in the first, else changed
    bool gitlink = false;   // a nested repository: its files are not the tree's
    std::string path;       // as git stores it (may be any bytes)
};

// The files that differ between two trees (or commits), in path order.
Result<std::vector<TreeChange>> tree_changes(const WorkspaceRepo& repo, const std::string& from,
                                             const std::string& to);

// Writes these files of the commit's tree into the work tree as they are stored there,
// through an index of its own; nothing else is touched.
Status write_files_from(const WorkspaceRepo& repo, const std::string& commit, const std::vector<std::string>& paths);

// Removes the file or link at `rel_path` below the folder `root` without following any link
// on the way, then the folders above it that are left empty. A folder at that path is left.
Status remove_workspace_file(const std::string& root, const std::string& rel_path);

}  // namespace velto
