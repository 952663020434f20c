#pragma once
// The point the user can return to: before a run, the workspace's files are recorded as they lie
// on disk (workspace/workspace_state.h) in a commit of ours whose parent is HEAD, kept under
// refs/velto/snapshots/ with its record under refs/velto/records/, and the commit is noted in
// HOME/.velto/last-snapshot together with the workspace and branch it belongs to. HEAD, the
// branch, the user's index, a merge, rebase, cherry-pick, revert or bisect in progress, the stash
// and the config are never changed. A snapshot is whole or absent: when any step fails (the
// recording, the commit, the refs, the marker), no snapshot is on record and the error says why.
// Runs on the work loop's thread; the caller holds the shared workspace lock.
#include <filesystem>
#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/timing.h"

namespace velto {

// How many snapshots a repository keeps (the oldest go first).
inline constexpr std::size_t kKeptSnapshots = 20;

// Records the workspace. Succeeds when a snapshot was taken or nothing was to be recorded
// (no workspace, or a folder that is no git repository); the error says why a snapshot that
// should have been taken was not.
// Its git calls end at once when `stop` is cancelled.
Status snapshot_workspace(const std::string& workspace, const Timing& timing, const CancelToken* stop = nullptr);

std::filesystem::path snapshot_marker_path();

// The marker: its first line is the snapshot commit; its second line a compact JSON object with
// "branch" (the full branch name, empty on a detached HEAD), "workspace" (the repository's
// top-level folder, for people) and "workspace_path" (that folder resolved, its bytes in hex:
// what identifies the workspace).
struct SnapshotRecord {
    std::string commit;
    std::optional<std::string> workspace;
    // Absent in a marker written by an earlier version, whose snapshots were on the branch itself.
    std::optional<std::string> workspace_bytes;
    std::string branch;
};

// Nothing when the marker is missing, unreadable or its first line is not an object id.
std::optional<SnapshotRecord> read_snapshot_record();

// The marker's commit id; empty when there is no usable marker.
std::string read_snapshot_marker();

// Ref names in time order: "<prefix><milliseconds>-<n>".
std::string timed_ref_name(const std::string& prefix);

}  // namespace velto
