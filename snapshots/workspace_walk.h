#pragma once
// The workspace's files as they lie on disk, found by walking its folders from the top without
// following any link: which files a snapshot covers, and the record of what a tree cannot hold
// (permission bits, empty folders, and what is not covered, with fingerprints). Nothing is read
// here but folder listings and file status. Free functions; thread-safe as far as the disk is.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/result.h"
#include "snapshots/state_record.h"

namespace velto {

// What git's ignore rules leave out, as git listed it: ignored files, and folders ignored as a
// whole (without their "/").
struct IgnoredPaths {
    std::set<std::string> files;
    std::set<std::string> folders;
};

struct CoverageLimits {
    // A file larger than this is not covered (a disk image, a sparse file that claims a terabyte):
    // storing it would hold up the task for long and fill the disk.
    std::uint64_t file_bytes = 1ull << 30;
    std::uint64_t ignored_file_bytes = 1 << 20;       // an ignored file up to this size is covered
    std::uint64_t ignored_total_bytes = 64ull << 20;  // and ignored files up to this much in all
    std::size_t fingerprint_entries = 20'000;         // entries looked at for one uncovered folder
    std::size_t fingerprint_total = 200'000;          // and for all of them together
    std::size_t max_depth = 256;                      // folders deeper than this are not covered
};

struct FileStat {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;
    bool operator==(const FileStat&) const = default;
};

struct WalkedFile {
    std::string path;  // relative to the workspace, as bytes
    bool link = false;
    bool executable = false;
    FileStat stat;
};

struct WorkspaceWalk {
    std::vector<WalkedFile> files;  // every covered file and link, in path order
    StateRecord record;
};

Result<WorkspaceWalk> walk_workspace(const std::string& root, const IgnoredPaths& ignored,
                                     const CoverageLimits& limits = {});

// Splits "a/b/c" into its parts; an error for ".", ".." or an empty path.
Result<std::vector<std::string>> path_parts(const std::string& rel_path);

}  // namespace velto
