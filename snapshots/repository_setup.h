#pragma once
// Whether a folder can keep the workspace's snapshots, and making it able to: the snapshots need
// a git repository of the folder's own. Free functions; thread-safe.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "common/timing.h"

namespace velto {

enum class RepositoryKind {
    Own,            // the folder is the top of a repository (a worktree of one included)
    None,           // no repository holds the folder
    InsideAnother,  // the folder lies inside a repository whose top is elsewhere
};

struct RepositoryCheck {
    RepositoryKind kind = RepositoryKind::None;
    std::string top;  // the other repository's top folder (InsideAnother)
};

// The error is a sentence when git cannot be started or does not finish within timing.git_limit.
Result<RepositoryCheck> check_repository(const std::filesystem::path& folder, const Timing& timing);

// "git init" in the folder; the user's git settings are read as usual and never written.
// The error is a sentence naming the folder.
Status init_repository(const std::filesystem::path& folder, const Timing& timing);

}  // namespace velto
