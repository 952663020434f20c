#pragma once
// The file operations an install is made of: new executables written and flushed whole, copies
// checked against what they copy, folders flushed after a rename, and the lock that keeps one
// process at a time changing an install folder. None of them follows a link in its last step.
// Stateless apart from InstallLock; thread-safe as far as the file system is.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velto {

// A file's length and the SHA-256 of its bytes (lower-case hex): what "whole" is checked against.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const FileDigest&) const = default;
};

FileDigest digest_of_bytes(std::string_view bytes);

// The digest of a regular file; a link, a folder, a FIFO or a device is refused unopened or
// unread.
Result<FileDigest> digest_of_file(const std::filesystem::path& path);

// Whether `path` is a regular file whose bytes have `expected`'s digest.
bool file_is_whole(const std::filesystem::path& path, const FileDigest& expected);

// Writes `bytes` as a new file at `path` (which must not exist) with `mode`, and flushes it to
// disk. A failed write removes what it made.
Status write_new_executable(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Copies the regular file `from` to `to` through the temporary name "<to>.new", flushed, then
// renamed over `to`; the copy is read back and must match `from`. Its digest.
Result<FileDigest> keep_whole_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether anything lies under the name (a link counts, whatever it names).
bool entry_exists(const std::filesystem::path& path);

// Renames, and flushes both folders so the rename survives a power loss.
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries; failures are not reported (the files themselves are whole).
void sync_folder(const std::filesystem::path& dir);

// Removes a file, or a folder with everything in it; links are removed, never followed.
void remove_entry(const std::filesystem::path& path);

// An exclusive hold on an install folder (an advisory lock on the folder itself, released when
// the process ends however it ends). Not inherited by child processes.
class InstallLock {
public:
    // Without waiting: nothing (an error) when another process holds it or the folder cannot be
    // opened.
    static Result<InstallLock> take(const std::filesystem::path& dir);

private:
    explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// From now on a write past the file-size limit (ulimit -f) fails with "File too large" instead of
// ending the process: an install that meets the limit is undone and said, where the signal would
// end the app at every update check, or at every start that must keep a copy to finish one.
// Children started afterwards get the signal's usual effect back. Call once, first thing.
void fail_writes_past_the_file_size_limit();

// The file this process runs from, as the system names it; empty when that cannot be told.
std::filesystem::path running_executable();

}  // namespace velto
