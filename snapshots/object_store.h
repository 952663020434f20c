#pragma once
// The object store of our own that holds what snapshots add: the files' bytes, trees, commits and
// records. It lies in the repository's git folder ("velto/objects") and the user's object store
// lists it as an alternate, so the user's git reads snapshots and their refs as usual while
// nothing is copied into the user's store. Ours is rewritten as snapshots go: it then holds what
// the kept ones reach and nothing else. The user's objects, packs, refs and reflogs are never
// written, repacked or removed. Callers hold the shared workspace lock.
#include <cstdint>
#include <string>

#include "common/result.h"
#include "snapshots/git.h"
#include "snapshots/repository.h"

namespace velto {

// The store's folders are there and the user's store lists it as an alternate (one line added to
// its alternates file, the rest kept as it is).
Status open_snapshot_store(const WorkspaceRepo& repo);

// git's environment for commands that write objects: only into our store. `reading_users` lets
// the command also read the user's objects (a tree built on the user's files, a commit on HEAD);
// without it nothing of the user's store is even looked at, so no object of theirs is touched.
GitEnv store_env(const WorkspaceRepo& repo, bool reading_users);

struct StoreSize {
    std::uint64_t bytes = 0;
    std::size_t packs = 0;
    std::size_t loose = 0;
};
StoreSize store_size(const WorkspaceRepo& repo);

// Rewrites our store to hold only what the refs under refs/velto/ reach (commits of the user's
// are left where they are), plus the dropped commits a commit-graph file of the user's still
// names. Runs when the store has grown well past what it held after the last rewrite, or with
// `always`. A failure leaves the store as it was.
Status tidy_snapshot_store(const WorkspaceRepo& repo, bool always = false);

}  // namespace velto
