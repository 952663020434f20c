#pragma once
// Replacing an installed executable in one step. Thread-safe: concurrent installs over the same
// file each write their own temporary file, and the last rename wins whole.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace velto {

// Writes `bytes` to a new file beside `target`, flushes it to disk with the target's permission
// bits, then renames it over `target`. On any failure `target` is left as it was and the new file
// removed. The target must be an existing regular file.
Status replace_executable(const std::filesystem::path& target, std::string_view bytes);

// The file this process runs from, as the system names it; empty when that cannot be told.
std::filesystem::path running_executable();

}  // namespace velto
