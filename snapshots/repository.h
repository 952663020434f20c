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
#include "snapshots/git.h"

namespace velto {

struct WorkspaceRepo {
    std::string workspace;                            // as configured: every git command runs with "-C" and this
    std::string top;                                  // the top-level folder as git prints it (invalid UTF-8 replaced)
    std::string top_bytes;                            // the same folder resolved, as bytes: the workspace's identity
    std::string git_dir;                              // absolute
    std::string branch;                               // "refs/heads/main"; empty on a detached HEAD
    std::string head;                                 // the commit checked out; empty before the first commit
    GitLimit git_limit{std::chrono::milliseconds{}};  // how long each git command on it may take, its stop
};

// The workspace's repository, nothing when the folder is not in a repository at all (or does
// not exist), or an error: git cannot be started, or the folder is only part of a bigger
// repository (a snapshot or reset there would take in, or wipe, the rest of it). Every git
// command on it, here and later, may take timing.git_limit and ends at once when `stop` is cancelled.
Result<std::optional<WorkspaceRepo>> open_workspace_repo(const std::string& workspace, const Timing& timing,
                                                         const CancelToken* stop = nullptr);

// "branch main" or "a detached HEAD", for sentences.
std::string branch_words(const std::string& branch);

// The tree of a commit.
Result<std::string> tree_of(const WorkspaceRepo& repo, const std::string& commit);

// A commit of `tree` on top of `parents`, made without hooks or signing. When no identity is
// configured for git, it is made as "VELTO <velto@localhost>"; the user's settings are left
// as they are.
Result<std::string> commit_tree(const WorkspaceRepo& repo, const std::string& tree,
                                const std::vector<std::string>& parents, const std::string& message);

// Points `ref` at `to` (empty: removes it), only if it still points at `from` (empty: only if
// it does not exist yet).
Status move_ref(const WorkspaceRepo& repo, const std::string& ref, const std::string& to, const std::string& from,
                const std::string& reason);

struct RefUpdate {
    std::string ref;
    std::string to;    // empty: delete
    std::string from;  // empty with `to`: must not exist yet; empty without: whatever it holds
};
// All the updates or none (one transaction), without the user's hooks.
Status update_refs(const WorkspaceRepo& repo, const std::vector<RefUpdate>& updates);

// The refs under `prefix` with the objects they name, in name order.
Result<std::vector<std::pair<std::string, std::string>>> refs_under(const WorkspaceRepo& repo,
                                                                    const std::string& prefix);

// The bytes of a small object (a record), at most `max_bytes`.
Result<std::string> read_blob(const WorkspaceRepo& repo, const std::string& oid, std::size_t max_bytes = 64 << 20);

// The parents of a commit.
Result<std::vector<std::string>> parents_of(const WorkspaceRepo& repo, const std::string& commit);

struct TreeChange {
    char status = 'M';      // 'A' only in the second tree, 'D' only in the first, else changed
    bool gitlink = false;   // a nested repository: its files are not the tree's
    std::string path;       // as git stores it (may be any bytes)
    std::string from_mode;  // in the first tree ("100644", "100755", "120000"; "000000" when absent)
    std::string from_oid;
    std::string to_mode;  // in the second
};

// The files that differ between two trees (or commits), in path order.
Result<std::vector<TreeChange>> tree_changes(const WorkspaceRepo& repo, const std::string& from, const std::string& to);

// Removes the file or link at `rel_path` below the folder `root` without following any link
// on the way, then the folders above it that are left empty. A folder at that path is left.
Status remove_workspace_file(const std::string& root, const std::string& rel_path);

}  // namespace velto
