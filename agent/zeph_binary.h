#pragma once
// Where the agent program is found. Free functions; thread-safe.
#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"
#include "core/app_handle.h"

namespace velto {

// Candidates in order: the running executable's folder joined with "zeph", the resource folder
// joined with "zeph" and with "binaries/zeph", then the build setting VELTO_ZEPH_FALLBACK (the
// agent program in the build tree). The first existing regular file (links followed) wins; else
// "zeph binary not found (bundled or repo fallback)".
Result<std::filesystem::path> zeph_binary_path(AppHandle& app);

// The same search over given places; an absent folder contributes no candidate.
std::vector<std::filesystem::path> zeph_candidates(const std::optional<std::filesystem::path>& exe_dir,
                                                   const std::optional<std::filesystem::path>& resource_dir,
                                                   const std::filesystem::path& fallback);
Result<std::filesystem::path> first_program(const std::vector<std::filesystem::path>& candidates);

}  // namespace velto
