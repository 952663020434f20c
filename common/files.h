#pragma once
// Whole-file reads and writes. Writers replace a file in one step so readers never see a partial one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velto {

// The file's bytes, or an error text (missing, unreadable, a folder...).
Result<std::string> read_file(const std::filesystem::path& path);

// The file's text when it reads and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// How read_regular_file treats a link in the last component and a file longer than its bound.
enum class FinalLink { Follow, Refuse };
enum class Oversize { Cut, Refuse };
struct BoundedRead {
    std::size_t max_bytes;
    FinalLink final_link = FinalLink::Refuse;
    Oversize oversize = Oversize::Cut;
};

// Reads a regular file, at most `max_bytes` of it (Cut keeps the first `max_bytes` bytes, Refuse
// fails on a longer file). The open never blocks and never opens anything but a regular file: a
// FIFO, socket or device fails with a reason, as does a final link under FinalLink::Refuse. For
// files that come from outside (the workspace, hand-edited settings).
Result<std::string> read_regular_file(const std::filesystem::path& path, const BoundedRead& how);

// What the open file turned out to be; filled by read_regular_at when it reads.
struct RegularFileInfo {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the epoch; 0 when earlier
};

// The same read of `name` relative to the open folder `dir_fd` (AT_FDCWD for the current one).
Result<std::string> read_regular_at(int dir_fd, const char* name, const BoundedRead& how,
                                    RegularFileInfo* info = nullptr);

// No real settings or state file comes near this size; a larger one is refused unread.
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
// A settings or state file's text: read_regular_file with the bound above (a larger file is
// refused), never through a link, and only when it is valid UTF-8.
Result<std::string> read_settings_file(const std::filesystem::path& path);

enum class FileMode { Default, OwnerOnly };
// Synced flushes the data to the disk before the rename; Relaxed leaves that to the system, for
// files that are cheap to lose in a crash and written often (the workspace manifest).
enum class Durability { Synced, Relaxed };

// Writes to a temporary file beside `path`, flushes it and renames it over `path`.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileMode mode = FileMode::Default,
                         Durability durability = Durability::Synced);

// Creates the folder and its missing parents (0777 before the umask).
Status make_dirs(const std::filesystem::path& dir);
// Creates the folder private to its owner (0700; missing parents as make_dirs does). A folder that
// is already there and ours loses any access it gave the group or others; a link in its place, or
// a folder of another user, is refused.
Status make_private_dir(const std::filesystem::path& dir);

// "No such file or directory (os error 2)"-style text for an errno value.
std::string os_error_text(int err);

}  // namespace velto
