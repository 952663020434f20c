#pragma once
// Returning the workspace to the last snapshot, the preview of what that takes away, and the
// undo of it. The reset writes files back and removes the ones added since; it never moves HEAD
// or a branch and never touches the user's index. It refuses, with a sentence and nothing
// changed, whenever the snapshot may not belong here (another workspace, another branch, a
// commit made since: a reset never takes the user's commits away) or while a run works in the
// workspace. Before it changes anything it keeps the workspace's state under refs/velto/undo/,
// which its undo puts back. What the snapshot did not cover is never touched, and it is named.
// Runs on command threads; a reset and an undo never overlap each other or a run (the shared run flag).
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/timing.h"
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// How many undo points a repository keeps (the oldest go first).
inline constexpr std::size_t kKeptUndoPoints = 20;
// How many paths the preview names.
inline constexpr std::size_t kPreviewPaths = 10;
// How many things not covered the preview names at most.
inline constexpr std::size_t kPreviewNotCovered = 200;

// What a reset would take away: the first paths (the files to be deleted first, then those to be
// changed back), the snapshot's short id, how many files in all, and what changed since but is not
// covered and stays as it is.
struct ResetPreview {
    std::vector<std::string> paths;
    std::string snapshot;
    std::size_t total = 0;
    std::vector<std::string> not_covered;
};
// Its git calls end at once when `stop` is cancelled.
Result<ResetPreview> reset_preview(SharedState& state, const Timing& timing, const CancelToken* stop = nullptr);
// How a reset ended, and whether the state before it was kept for an undo (also when it stopped
// part way). What the snapshot does not cover is named on the status line it sends.
struct ResetOutcome {
    Status status;
    bool undo_kept = false;
};
ResetOutcome force_reset(AppHandle& app, SharedState& state);
// Puts back exactly the files the last reset removed or changed; refused once a run has started
// since the reset, or when a file it would put back changed after the reset.
Status undo_reset(AppHandle& app, SharedState& state);

}  // namespace velto
