// Scan speed on a generated workspace of 2000 files over five folder levels, against `find`
// listing the same tree in one run. Goal: the second scan (walk, compare, write the manifest)
// within twice the time of `find`. Prints the figures; exits 1 when the goal is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "platform/process.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 2000;
constexpr int kBranching = 3;  // 1 + 3 + 9 + 27 + 81 = 121 folders on five levels
// An odd count, so the median is the one middle timing, times[25].
constexpr int kRounds = 51;

// Adds a folder before its children, so the root is out[0]. Depth counts from 0, and stopping at 4
// gives the five levels.
void make_folders(const fs::path& dir, int depth, std::vector<fs::path>& out) {
    out.push_back(dir);
    if (depth == 4) return;
    for (int i = 0; i < kBranching; ++i) {
        const fs::path child = dir / ("dir" + std::to_string(i));
        fs::create_directory(child);
        make_folders(child, depth + 1, out);
    }
}

void make_tree(const fs::path& root) {
    std::vector<fs::path> folders;
    make_folders(root, 0, folders);
    for (int i = 0; i < kFiles; ++i) {
        // Files go round the folders in turn: 2000 over 121 folders is 17 files in each of the
        // first 64 and 16 in each of the rest. The number in the text makes every file's content
        // different.
        std::ofstream(folders[i % folders.size()] / ("file" + std::to_string(i) + ".txt")) << "content " << i;
    }
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median of `rounds` timings of `fn`, in milliseconds.
double median_ms(const std::function<void()>& fn, int rounds = kRounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        fn();
        times.push_back(millis(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 2;
    const fs::path base = tmpl;
    // The workspace is a subfolder, so what is written beside it in base, such as probe.json, does
    // not end up in the tree being listed.
    const fs::path ws = base / "workspace";
    fs::create_directories(ws);
    ::setenv("HOME", base.c_str(), 1);
    make_tree(ws);

    // Timed once and before anything else reads the tree, since a first scan cannot be repeated on
    // the same workspace.
    const auto first_start = Clock::now();
    auto first = velto::scan_workspace(ws.string());
    const double first_ms = millis(Clock::now() - first_start);
    if (!first) {
        std::fprintf(stderr, "scan failed: %s\n", first.error().c_str());
        return 2;
    }

    std::string summary;
    // Each round scans the unchanged tree again, so every timing here is a scan that follows an
    // earlier one.
    const double second_ms = median_ms([&] {
        auto r = velto::scan_workspace(ws.string());
        if (r) summary = r->summary;
    });

    // The time includes starting the find process and collecting its output. A failed start
    // aborts, because the rounds would otherwise time nothing and spoil the ratio.
    const double find_ms = median_ms([&] {
        auto r = velto::platform::run_capture({.program = "find", .args = {ws.string()}});
        if (!r) std::abort();
    });

    // This walk is not timed. Its entries give the text that the parse and write timings below
    // work on.
    std::vector<velto::ManifestEntry> entries;
    velto::manifest::walk(ws, 0, ws, entries);
    const double walk_ms = median_ms([&] {
        // A new vector in each round, so no round begins with the entries of the last one.
        std::vector<velto::ManifestEntry> e;
        velto::manifest::walk(ws, 0, ws, e);
    });
    const std::string text = velto::manifest::to_text(entries);
    const double parse_ms = median_ms([&] {
        if (!velto::manifest::parse(text)) std::abort();
    });
    const fs::path probe = base / "probe.json";
    // Both write timings use the same file and text and differ only in the durability, so their
    // difference is the cost of the sync.
    const double relaxed_ms = median_ms(
        [&] { (void)velto::write_file_atomic(probe, text, velto::FileMode::Default, velto::Durability::Relaxed); });
    const double synced_ms = median_ms(
        [&] { (void)velto::write_file_atomic(probe, text, velto::FileMode::Default, velto::Durability::Synced); });

    const double ratio = second_ms / find_ms;
    std::printf("workspace: %d files in 121 folders on five levels, %zu listed, manifest %zu bytes\n", kFiles,
                entries.size(), text.size());
    std::printf("first scan:          %8.3f ms  (%s)\n", first_ms, first->summary.c_str());
    std::printf("second scan, median: %8.3f ms  (%s)\n", second_ms, summary.c_str());
    std::printf("find, median:        %8.3f ms\n", find_ms);
    std::printf("ratio second/find:   %8.2f  (goal <= 2.00)\n", ratio);
    std::printf("walk alone, median:  %8.3f ms\n", walk_ms);
    std::printf("manifest parse, median: %.3f ms\n", parse_ms);
    std::printf("manifest write, median: %.3f ms without sync, %.3f ms with sync\n", relaxed_ms, synced_ms);

    std::error_code ec;
    fs::remove_all(base, ec);
    // Tests the exact ratio, not the printed one: 2.004 prints as 2.00 and still exits 1. Failures
    // of the setup or the first scan exit 2 instead.
    return ratio <= 2.0 ? 0 : 1;
}
