#pragma once
// Paths the model names, resolved inside the session's workspace folder. Pure functions.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velto::zeph {

struct WorkspacePath {
    // Where to act: inside the workspace, links in existing parts resolved.
    std::filesystem::path absolute;
    // Relative to the workspace with "/" separators ("." for the workspace itself); the text
    // the permission rules are matched against.
    std::string relative;
};

// `root` must be the workspace's canonical path. A relative name is taken from the workspace; an
// absolute one must lie inside it. A name that leaves the workspace, also through a symbolic
// link, is refused with a sentence for the model.
Result<WorkspacePath> resolve_in_workspace(const std::filesystem::path& root, std::string_view name);

}  // namespace velto::zeph
