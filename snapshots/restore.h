#pragma once
// Bringing the workspace's files back to a recorded state: the files that differ are written back
// byte for byte with their bits, links as links, the ones added since are removed, the user's
// empty folders and folder bits come back. What the target state did not cover is never removed
// or overwritten: it is named instead. Every path is reached from the workspace folder without
// following a link. Nothing about git's HEAD, branches or index is touched.
// Callers hold the shared workspace lock.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "snapshots/repository.h"
#include "snapshots/workspace_state.h"

namespace velto {

struct RestorePlan {
    std::vector<TreeChange> changes;   // target -> now: 'A' goes, the rest is written back
    std::vector<std::string> kept;     // 'A' paths inside something the target did not cover
    std::vector<std::string> perms;    // files whose bits alone go back
    std::vector<std::string> folders;  // folders made, removed or given their bits back
    std::vector<std::string> left;     // what the target did not cover and that changed, by name

    // Paths the restore changes, for a preview: the ones removed first, then the rest.
    std::vector<std::string> shown_paths() const;
    std::size_t total() const { return changes.size() - kept.size() + perms.size() + folders.size(); }
};

Result<RestorePlan> plan_restore(const WorkspaceRepo& repo, const std::string& target_tree, const StateRecord& target,
                                 const WorkspaceState& now);

struct RestoreOutcome {
    std::vector<std::string> left;     // named, not changed: plan.left and paths found occupied
    std::vector<std::string> skipped;  // the paths found occupied, as bytes
    std::size_t failures = 0;
    std::string first_failure;
};

RestoreOutcome apply_restore(const WorkspaceRepo& repo, const RestorePlan& plan, const StateRecord& target,
                             const WorkspaceState& now);

// A name as a sentence shows it: line breaks, other control characters and direction overrides
// escaped, so a file's name cannot forge a line or reorder the words around it.
std::string sentence_name(std::string_view name);

// "a, b and 3 more" for a sentence, each name as sentence_name shows it.
std::string name_some(const std::vector<std::string>& names, std::size_t shown = 3);

}  // namespace velto
