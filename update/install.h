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

// Writes `bytes` as a new executable file (mode 0755) at `target`, in one step, replacing
// whatever is there.
Status add_executable(const std::filesystem::path& target, std::string_view bytes);

// Keeps `file` as it is now under the name `previous`, replacing an older copy there, so that
// a later replace_executable of `file` leaves it untouched. Costs no space when a hard link can
// be made.
Status keep_previous_copy(const std::filesystem::path& file, const std::filesystem::path& previous);

// Moves `previous` back over `file` in one step.
Status restore_previous_copy(const std::filesystem::path& previous, const std::filesystem::path& file);

// The file this process runs from, as the system names it; empty when that cannot be told.
std::filesystem::path running_executable();

}  // namespace velto
