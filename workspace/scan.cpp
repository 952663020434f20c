/*
 * Each scan turns the workspace into a list of paths with size and modification time, puts that
 * list in place of the one on disk and reports the difference. The order in scan_workspace
 * matters: walk, read the old text, write the new, then compare, so that the next scan starts from
 * what this one saw. The summary counts and names files whether or not they may be sent, while the
 * returned paths hold just those that pass the sending rule.
 */
#include "workspace/scan.h"

#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/files.h"
#include "common/utf8.h"
#include "workspace/manifest.h"
#include "workspace/shippable.h"

namespace velto {
namespace {

// Counts entries looked at, not accepted: a first scan tests the first 50 entries, so fewer than
// 50 paths may come back.
constexpr std::size_t kFirstScanCandidates = 50;
constexpr std::size_t kSampleItems = 4;
constexpr std::size_t kChangedPathLimit = 20;
// Far above any manifest the walk can produce in practice; a bigger file is not read at all.
constexpr std::uintmax_t kMaxManifestBytes = 64u << 20;

// Equal stamps stand for an unchanged file; contents are not compared.
struct Stamp {
    std::uint64_t size;
    std::int64_t mtime;
    bool operator==(const Stamp&) const = default;
};
using Table = std::unordered_map<std::string_view, Stamp>;

// A path that occurs twice keeps its last values.
Table table_of(const std::vector<ManifestEntry>& entries) {
    // The keys are views into the entries' own strings, so the vector must outlive the table and
    // stay unaltered.
    Table table;
    table.reserve(entries.size());
    for (const auto& e : entries) table.insert_or_assign(e.path, Stamp{e.size, e.mtime});
    return table;
}

// The previous manifest's text when it is a plain file (never through a link), UTF-8 and of a
// sane size.
std::optional<std::string> read_previous(const std::filesystem::path& path) {
    auto text = read_regular_file(
        path, {.max_bytes = kMaxManifestBytes, .final_link = FinalLink::Refuse, .oversize = Oversize::Refuse});
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

ScanResult first_snapshot(const std::vector<ManifestEntry>& entries) {
    ScanResult result;
    result.summary = "first snapshot: " + std::to_string(entries.size()) + " files tracked";
    const std::size_t n = std::min(entries.size(), kFirstScanCandidates);
    for (std::size_t i = 0; i < n; ++i)
        if (shippable_file(entries[i].path, entries[i].size)) result.paths.push_back(entries[i].path);
    return result;
}

ScanResult compare(const std::vector<ManifestEntry>& previous, const std::vector<ManifestEntry>& current) {
    const Table before = table_of(previous);
    const Table now = table_of(current);

    // Walk order keeps the outcome the same from one scan to the next.
    std::vector<std::string_view> added, changed;
    std::unordered_set<std::string_view> seen;
    seen.reserve(now.size());
    for (const auto& e : current) {
        // A repeated path is handled once, at its first place in the walk but with the stamp of
        // its last entry.
        if (!seen.insert(e.path).second) continue;
        const Stamp& stamp = now.at(e.path);
        const auto old = before.find(e.path);
        if (old == before.end()) added.push_back(e.path);
        else if (!(old->second == stamp)) changed.push_back(e.path);
    }
    std::size_t removed = 0;
    for (const auto& [path, stamp] : before)
        if (!now.contains(path)) ++removed;

    // Added files go first, so they take the sample places and the path limit ahead of changed
    // ones.
    std::vector<std::string_view> touched = added;
    touched.insert(touched.end(), changed.begin(), changed.end());

    ScanResult result;
    std::string& summary = result.summary;
    summary.append("+").append(std::to_string(added.size()));
    summary.append(" added ~").append(std::to_string(changed.size()));
    summary.append(" changed -").append(std::to_string(removed)).append(" removed");
    // With 3 added, 2 changed and 1 removed the line reads "+3 added ~2 changed -1 removed: a, b,
    // c, d, +1 more".
    for (std::size_t i = 0; i < touched.size() && i < kSampleItems; ++i) {
        summary += i == 0 ? ": " : ", ";
        summary += touched[i];
    }
    if (touched.size() > kSampleItems)
        summary.append(", +").append(std::to_string(touched.size() - kSampleItems)).append(" more");

    for (const auto path : touched) {
        // The limit counts accepted paths, so a refused file uses up no place.
        if (result.paths.size() >= kChangedPathLimit) break;
        if (shippable_file(path, now.at(path).size)) result.paths.emplace_back(path);
    }
    return result;
}

}  // namespace

Result<ScanResult> scan_workspace(const std::string& workspace) {
    std::error_code ec;
    if (workspace.empty() || !std::filesystem::is_directory(workspace, ec))
        return ScanResult{"(no workspace configured)", {}};

    std::vector<ManifestEntry> current;
    manifest::walk(workspace, 0, workspace, current);

    const auto path = manifest_path();
    // Must come before the write below, which replaces this same file.
    const std::optional<std::string> previous_text = read_previous(path);

    (void)make_dirs(path.parent_path());  // a failure here shows in the write that follows
    if (auto written = write_file_atomic(path, manifest::to_text(current), FileMode::Default, Durability::Relaxed);
        !written)
        return fail("could not write the manifest: " + written.error());

    if (!previous_text) return first_snapshot(current);
    // A manifest that was read but does not parse counts as empty: every walked path is then
    // reported as added, under the limit of 20 rather than 50.
    const auto previous = manifest::parse(*previous_text);
    return compare(previous ? *previous : std::vector<ManifestEntry>{}, current);
}

}  // namespace velto
