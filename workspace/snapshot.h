#pragma once
// The point the user can return to: before a run, the state of the workspace's files is
// committed on the current branch and the commit noted in HOME/.velto/last-snapshot together
// with the workspace and branch it belongs to. A snapshot is whole or absent: when any step
// fails, no commit is left on the branch, the marker is not changed and the user's index is
// as it was. Runs on the work loop's thread; nothing guards the marker, the last writer wins.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "common/timing.h"

namespace velto {

// Records the workspace. Succeeds when a snapshot was taken or nothing was to be recorded
// (no workspace, or a folder that is no git repository); the error says why a snapshot that
// should have been taken was not.
Status snapshot_workspace(const std::string& workspace, const Timing& timing);

std::filesystem::path snapshot_marker_path();

// The marker: its first line is the snapshot commit; its second line a compact JSON object
// with "branch" (the full branch name, empty on a detached HEAD) and "workspace" (the
// repository's top-level folder as git prints it).
struct SnapshotRecord {
    std::string commit;
    // Absent in a marker written by an earlier version, which knew only the commit.
    std::optional<std::string> workspace;
    std::string branch;
};

// Nothing when the marker is missing, unreadable or its first line is not an object id.
std::optional<SnapshotRecord> read_snapshot_record();

// The marker's commit id; empty when there is no usable marker.
std::string read_snapshot_marker();

}  // namespace velto
