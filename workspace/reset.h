#pragma once
// Returning the workspace to the last snapshot, the preview of what that takes away, and the
// undo of it. The reset refuses, with a sentence and nothing changed, whenever it cannot be
// sure the snapshot belongs here (another workspace, another branch, a commit that is not in
// the history) or while a run works in the workspace; before it changes anything it keeps the
// workspace's state in a commit under refs/velto/undo/, which its undo puts back.
// Runs on command threads; a reset and an undo never overlap each other or a run (RUN_FLAG).
#include "common/json.h"
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// How many undo points a repository keeps (the oldest go first).
inline constexpr std::size_t kKeptUndoPoints = 20;
// How many paths the preview names.
inline constexpr std::size_t kPreviewPaths = 10;

// The "force_reset" command: {"ok": true, "undo": true} (the undo point kept), {"ok": true}
// when there was nothing to take away, or {"error": text, "ok": false}.
Json force_reset(AppHandle& app, SharedState& state);

// The "reset_preview" command: {"ok": true, "paths": [...], "snapshot": short id, "total": N},
// the files that will be deleted first, then those changed back; or {"error", "ok": false}.
Json reset_preview(SharedState& state, const Timing& timing);

// The "undo_reset" command: {"ok": true}, or {"error": text, "ok": false}. Puts back exactly
// the files the last reset removed or changed, and the branch where it was; refused once a run
// has started since the reset.
Json undo_reset(AppHandle& app, SharedState& state);

}  // namespace velto
