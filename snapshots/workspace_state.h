#pragma once
// The workspace's present state recorded in its repository's object store, byte for byte as it
// lies on disk: no filter, no end-of-line conversion, links as links. The result is a tree of the
// covered files and a record of the rest (workspace/state_record.h), each stored as an object.
// Files are read by this process, each opened without following a link and without blocking,
// and handed to git as bytes; git never opens a workspace file. A cache of file status per
// repository (in its git folder) spares hashing files that did not change since the last
// snapshot. Not thread-safe per repository: callers serialise (the shared workspace lock).
#include <chrono>
#include <mutex>
#include <string>

#include "common/result.h"
#include "snapshots/repository.h"
#include "snapshots/state_record.h"
#include "snapshots/workspace_walk.h"

namespace velto {

struct WorkspaceState {
    std::string tree;         // the covered files
    StateRecord record;       // what the tree cannot hold
    std::string record_blob;  // the record as an object
    std::string cache_image;  // the status cache that matches this state (see keep_state_cache)
};

// Records the files as they are now. Nothing of the user's is changed; only objects are added.
Result<WorkspaceState> record_workspace(const WorkspaceRepo& repo, const CoverageLimits& limits = {});

// Keeps the state's status cache for the next recording (after a snapshot of it is on record).
Status keep_state_cache(const WorkspaceRepo& repo, const WorkspaceState& state);

// Drops the status cache: the next recording hashes every file.
void drop_state_cache(const WorkspaceRepo& repo);

// The folder of ours inside the repository's git folder (its cache and scratch files).
std::string private_dir(const WorkspaceRepo& repo);

// How long git may take over `bytes` of one file: the usual limit and the time to move them.
GitLimit limit_for(const WorkspaceRepo& repo, std::uint64_t bytes);

}  // namespace velto
