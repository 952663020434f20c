#pragma once
// Returning the workspace to the last snapshot, the preview of what that takes away, and the
// undo of it. The reset writes files back and removes the ones added since; it never moves HEAD
// or a branch and never touches the user's index. It refuses, with a sentence and nothing
// changed, whenever the snapshot may not belong here (another workspace, another branch, a
// commit made since: a reset never takes the user's commits away) or while a run works in the
// workspace. Before it changes anything it keeps the workspace's state under refs/velto/undo/,
// which its undo puts back. What the snapshot did not cover is never touched, and it is named.
// Runs on command threads; a reset and an undo never overlap each other or a run (the shared run flag).
#include "common/json.h"
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// How many undo points a repository keeps (the oldest go first).
inline constexpr std::size_t kKeptUndoPoints = 20;
// How many paths the preview names.
inline constexpr std::size_t kPreviewPaths = 10;
// How many things not covered the preview names at most.
inline constexpr std::size_t kPreviewNotCovered = 200;

// The "force_reset" command: {"ok": true, "undo": true} (the undo point kept), {"ok": true}
// when there was nothing to take away, or {"error": text, "ok": false}; "not_covered" lists what
// the snapshot does not cover and changed since (left as it is), when there is any.
Json force_reset(AppHandle& app, SharedState& state);

// The "reset_preview" command: {"ok": true, "paths": [...], "snapshot": short id, "total": N,
// "not_covered": [...]}: the files that will be deleted first, then those changed back, and what
// changed since but is not covered and stays as it is; or {"error", "ok": false}.
// Its git calls end at once when `stop` is cancelled.
Json reset_preview(SharedState& state, const Timing& timing, const CancelToken* stop = nullptr);

// The "undo_reset" command: {"ok": true}, or {"error": text, "ok": false}. Puts back exactly
// the files the last reset removed or changed; refused once a run has started since the reset,
// or when a file it would put back changed after the reset.
Json undo_reset(AppHandle& app, SharedState& state);

}  // namespace velto
