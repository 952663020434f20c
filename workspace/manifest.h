#pragma once
// The workspace listing: a bounded walk of the folder and the manifest file that records it.
// Free functions without shared state; the walk only reads and may run on any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// One file of the workspace: never its contents, only what a cheap comparison needs.
struct ManifestEntry {
    std::string path;  // relative to the root, "/"-separated, invalid UTF-8 replaced by U+FFFD
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since the epoch; 0 when unknown or earlier

    bool operator==(const ManifestEntry&) const = default;
};

namespace manifest {

inline constexpr int kMaxDepth = 4;
inline constexpr std::size_t kMaxEntries = 2000;

// Appends the files under `dir` (depth 0 is the root) in the order the system lists them.
// Hidden names, "target" and "node_modules" are skipped. A link counts as what it leads to while
// that lies inside the root: a linked folder is walked (the depth bound stops loops through
// them) and a linked file is listed with the size and time of the file it names; a link out of
// the root is listed as the link itself and never walked. A folder is entered only while fewer than
// 2000 entries are listed, and a folder that is entered is read to its end.
void walk(const std::filesystem::path& dir, int depth, const std::filesystem::path& root,
          std::vector<ManifestEntry>& entries);

// Compact JSON: one [path, size, mtime] array per entry, in list order.
std::string to_text(const std::vector<ManifestEntry>& entries);
// Nothing when the text is not exactly that shape.
std::optional<std::vector<ManifestEntry>> parse(std::string_view text);

}  // namespace manifest

// HOME/.velto/manifest.json: one per user, not per workspace.
std::filesystem::path manifest_path();

}  // namespace velto
