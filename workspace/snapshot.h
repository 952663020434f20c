#pragma once
// The point the user can return to: before a run, commit whatever is uncommitted in the
// workspace's repository and note the commit in HOME/.velto/last-snapshot.
// Runs on the work loop's thread; nothing guards the marker, the last writer wins.
#include <filesystem>
#include <string>

namespace velto {

// Never fails visibly: its only traces are the commit and the marker.
void snapshot_workspace(const std::string& workspace);

std::filesystem::path snapshot_marker_path();

// The marker's commit id, trimmed; empty when missing, unreadable or not an object id.
std::string read_snapshot_marker();

}  // namespace velto
