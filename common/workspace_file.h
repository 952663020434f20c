#pragma once
// The one reader for files inside the workspace, whose contents are outside input: written by
// the agent, the user's tools and whatever a task downloaded. A path is resolved one component
// at a time from the open workspace folder, every link by hand, so that what is read is a
// regular file that really lies inside the workspace. Nothing here ever blocks on a FIFO, a
// socket or a device, and nothing reads more than the caller keeps.
// Free functions without shared state; thread-safe as far as the file system is.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.h"

namespace velto {

enum class WorkspaceFault {
    None,
    NoWorkspace,  // no workspace configured, or its folder cannot be opened
    NotFound,     // no such file (also a dangling link)
    Outside,      // ".." or a link leads out of the workspace
    NotRegular,   // a folder, FIFO, socket, device or a link loop
    TooLarge,     // longer than the bound, when the caller refuses longer files
    NotText,      // not UTF-8, when the caller asked for text
    Failed,       // the system refused (permissions...): its own text
};

enum class EntryKind { File, Folder, Other };

struct WorkspaceFile {
    WorkspaceFault fault = WorkspaceFault::None;
    // Why it was refused, to follow the path in a sentence: "it is not a regular file".
    std::string reason;
    // The path of what was found, relative to the workspace with every link resolved: the file
    // that is (or would be) read, which is what any rule about the file must judge.
    std::string resolved;
    EntryKind kind = EntryKind::Other;
    std::uint64_t size = 0;  // the real size of the file found, not of a link to it
    std::int64_t mtime = 0;
    // The bytes read (read_workspace_file only).
    std::string bytes;

    explicit operator bool() const { return fault == WorkspaceFault::None; }
};

struct WorkspaceRead {
    std::size_t max_bytes;
    Oversize oversize = Oversize::Cut;
    // Text: the bytes must be UTF-8; a cut falls on a character boundary (the longest prefix of
    // at most `max_bytes` bytes), and only the part kept is judged.
    bool utf8 = false;
};

// Reads the regular file at `path` inside the workspace folder `root`. `path` is relative to
// the root, or absolute and inside it. Links are followed only while they stay inside.
WorkspaceFile read_workspace_file(const std::filesystem::path& root, std::string_view path, const WorkspaceRead& how);

// Resolves `path` like read_workspace_file without reading it: what it names (a file, a folder
// or something else), where it really is and, for a file, its real size and time. A folder or
// a special file is not a fault here; leaving the workspace, a loop or a missing entry is.
WorkspaceFile inspect_workspace_entry(const std::filesystem::path& root, std::string_view path);

}  // namespace velto
