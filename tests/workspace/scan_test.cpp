/*
 * Runs scan_workspace on temporary folders and checks the summary sentence, the paths offered and
 * the manifest file left for the next scan. The manifest belongs to the home folder and not to a
 * workspace, so it is the state that links one scan to the next. Most comparisons therefore scan
 * once for a baseline, change some files and scan again. Other tests write a damaged, oversized or
 * unwritable manifest by hand to see how the scan gets past it or reports it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "common/files.h"
#include "tests/support/temp_dir.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// The members are public because the step lambdas below reach them through a plain Scan&, and a
// derived test class may not use protected members that way.
class Scan : public ::testing::Test {
public:
    test::TempHome home;
    test::TempDir ws;

    // A failed scan is recorded as a test failure and gives an empty result, so the caller goes on
    // without reading an absent value.
    ScanResult scan(const fs::path& dir) {
        auto result = scan_workspace(dir.string());
        EXPECT_TRUE(result) << result.error();
        return result ? *result : ScanResult{};
    }
    ScanResult scan() { return scan(ws.path()); }
    void add(const std::string& rel, const std::string& text = "x") { test::write_text(ws / rel, text); }
    // A later mtime with the same size.
    void touch(const std::string& rel) {
        // Ten seconds is a large enough step to show even where times are kept in whole seconds.
        const auto t = fs::last_write_time(ws / rel);
        fs::last_write_time(ws / rel, t + std::chrono::seconds(10));
    }
};

// Takes a copy to sort, for checks where the order of the walk does not matter.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST_F(Scan, a_missing_or_unset_workspace_leaves_the_manifest_alone) {
    // This text is no valid manifest, so any write by the scan would show.
    test::write_text(manifest_path(), "previous");
    // The third path names a regular file, which the loop creates first. All three count as no
    // workspace, and that is a success with a fixed summary, not an error.
    for (const std::string& dir : {std::string(), (ws / "absent").string(), (ws / "file").string()}) {
        add("file");
        auto result = scan_workspace(dir);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->summary, "(no workspace configured)") << dir;
        EXPECT_TRUE(result->paths.empty());
    }
    EXPECT_EQ(test::read_text(manifest_path()), "previous");
}

TEST_F(Scan, the_first_scan_counts_every_file_and_offers_the_shippable_ones) {
    add("notes.md");
    add("monkey");
    add("logo.PNG");
    const auto result = scan();
    EXPECT_EQ(result.summary, "first snapshot: 3 files tracked");
    // All three files are counted, but monkey contains "key" and logo.PNG has an image extension,
    // so neither is offered.
    EXPECT_EQ(result.paths, std::vector<std::string>{"notes.md"});
    // The manifest is written, and its parent folder made, by the scan.
    const auto written = manifest::parse(test::read_text(manifest_path()));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), 3u);
}

TEST_F(Scan, the_first_scan_offers_only_files_among_the_first_fifty_listed) {
    // Even numbers become .png and odd ones .txt, 40 of each.
    for (int i = 0; i < 80; ++i) add("f" + std::to_string(i) + (i % 2 ? ".txt" : ".png"));
    const auto result = scan();
    EXPECT_EQ(result.summary, "first snapshot: 80 files tracked");
    // Walk order decides which fifty; about half of them are images.
    std::vector<ManifestEntry> listed;
    // Walking the unchanged folder again gives the order the scan saw. The cut to fifty comes
    // before the filter, so text files listed later do not fill the places of images.
    manifest::walk(ws.path(), 0, ws.path(), listed);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < 50; ++i)
        if (listed[i].path.ends_with(".txt")) expected.push_back(listed[i].path);
    EXPECT_EQ(result.paths, expected);
}

TEST_F(Scan, later_scans_summarise_what_changed_since_the_previous_one) {
    struct Step {
        const char* what;
        std::function<void(Scan&)> change;
        std::string summary;  // with the sample left out when `sample` is checked separately
        std::vector<std::string> paths;
    };
    add("keep.txt");
    add("edit.txt", "12345");
    add("gone1.txt");
    add("gone2.txt");
    (void)scan();
    // The steps build on each other, each compared with the manifest written by the one before, so
    // their order matters. Before "one of each" only keep.txt and edit.txt are left. Removed files
    // are counted but not named, and api.key is named in the summary but not offered as a path.
    const std::vector<Step> steps = {
        {"nothing", [](Scan&) {}, "+0 added ~0 changed -0 removed", {}},
        {"touch", [](Scan& s) { s.touch("edit.txt"); }, "+0 added ~1 changed -0 removed: edit.txt", {"edit.txt"}},
        {"resize",
         [](Scan& s) { s.add("keep.txt", "longer"); },
         "+0 added ~1 changed -0 removed: keep.txt",
         {"keep.txt"}},
        {"delete two",
         [](Scan& s) {
             fs::remove(s.ws / "gone1.txt");
             fs::remove(s.ws / "gone2.txt");
         },
         "+0 added ~0 changed -2 removed",
         {}},
        {"one of each",
         [](Scan& s) {
             s.add("new.txt");
             s.touch("edit.txt");
             fs::remove(s.ws / "keep.txt");
         },
         "+1 added ~1 changed -1 removed: new.txt, edit.txt",
         {"new.txt", "edit.txt"}},
        {"secret added", [](Scan& s) { s.add("api.key"); }, "+1 added ~0 changed -0 removed: api.key", {}},
    };
    for (const auto& step : steps) {
        step.change(*this);
        const auto result = scan();
        EXPECT_EQ(result.summary, step.summary) << step.what;
        EXPECT_EQ(result.paths, step.paths) << step.what;
    }
}

TEST_F(Scan, the_sample_shows_four_paths_and_counts_the_rest) {
    struct Case {
        int added;
        int changed;
        std::string tail;  // after the counts and the four paths
    };
    // The tail counts what is left after four paths: 6 added and 1 changed make 7, so 3 more; 5
    // and 4 make 9, so 5 more.
    const Case cases[] = {{4, 0, ""}, {6, 1, ", +3 more"}, {5, 0, ", +1 more"}, {5, 4, ", +5 more"}};
    for (const auto& c : cases) {
        // A new home for each case means no manifest from the previous case, so the scan before
        // the changes is a true baseline.
        test::TempHome fresh_home;
        test::TempDir dir;
        for (int i = 0; i < c.changed; ++i) test::write_text(dir / ("old" + std::to_string(i)), "x");
        ASSERT_TRUE(scan_workspace(dir.path().string()));
        // Growing from one byte to two makes the change visible by size, even if both writes get
        // the same time.
        for (int i = 0; i < c.changed; ++i) test::write_text(dir / ("old" + std::to_string(i)), "xy");
        for (int i = 0; i < c.added; ++i) test::write_text(dir / ("new" + std::to_string(i)), "x");
        const auto result = scan_workspace(dir.path().string());
        ASSERT_TRUE(result);
        const std::string head =
            "+" + std::to_string(c.added) + " added ~" + std::to_string(c.changed) + " changed -0 removed: ";
        ASSERT_TRUE(result->summary.starts_with(head)) << result->summary;
        const std::string rest = result->summary.substr(head.size());
        // Added paths come first, then changed ones.
        std::vector<std::string> items;
        std::size_t start = 0;
        // Splits at each comma and space, which the file names do not contain. For "new0, new1,
        // new2, new3, +3 more" the loop takes four items and the line after it adds the tail as
        // the fifth.
        for (std::size_t comma; (comma = rest.find(", ", start)) != std::string::npos; start = comma + 2)
            items.push_back(rest.substr(start, comma - start));
        items.push_back(rest.substr(start));
        const std::size_t shown = std::min(4, c.added + c.changed);
        ASSERT_EQ(items.size(), shown + (c.tail.empty() ? 0 : 1)) << result->summary;
        for (std::size_t i = 0; i < shown; ++i)
            EXPECT_EQ(items[i].substr(0, 3), static_cast<int>(i) < c.added ? "new" : "old") << result->summary;
        EXPECT_TRUE(result->summary.ends_with(c.tail.empty() ? items.back() : c.tail)) << result->summary;
        // The limit of four applies to the summary only: with 5 added and 4 changed, all 9 paths
        // are returned.
        EXPECT_EQ(result->paths.size(), static_cast<std::size_t>(c.added + c.changed));
    }
}

TEST_F(Scan, offers_at_most_twenty_changed_paths) {
    (void)scan();
    // The baseline was an empty folder, so all 30 are additions: 4 are named and 26 counted in the
    // summary, while the returned paths stop at 20.
    for (int i = 0; i < 30; ++i) add("n" + std::to_string(i) + ".txt");
    const auto result = scan();
    EXPECT_TRUE(result.summary.starts_with("+30 added ~0 changed -0 removed: ")) << result.summary;
    EXPECT_TRUE(result.summary.ends_with(", +26 more")) << result.summary;
    EXPECT_EQ(result.paths.size(), 20u);
}

TEST_F(Scan, a_new_workspace_is_compared_with_the_previous_ones_manifest) {
    add("a.txt");
    add("b.txt");
    (void)scan();
    test::TempDir other;
    test::write_text(other / "c.txt", "x");
    const auto result = scan(other.path());
    // The files of the first workspace still exist, but they count as removed because the new
    // folder lacks them.
    EXPECT_EQ(result.summary, "+1 added ~0 changed -2 removed: c.txt");
    EXPECT_EQ(result.paths, std::vector<std::string>{"c.txt"});
}

TEST_F(Scan, a_damaged_manifest_never_stops_the_scan) {
    struct Case {
        const char* what;
        std::string text;
        std::string summary;
    };
    const std::string valid_then_cut = R"([["a.txt",1,2],["b.t)";
    // Text that does not parse acts as an earlier manifest without entries, so both files are
    // additions. Bytes that are not UTF-8 act as if there were no manifest, which makes it a first
    // scan. In the cut text even the complete a.txt entry is not used.
    const Case cases[] = {
        {"garbage", "not json at all", "+2 added ~0 changed -0 removed: "},
        {"cut short", valid_then_cut, "+2 added ~0 changed -0 removed: "},
        {"wrong shape", R"({"a.txt":[1,2]})", "+2 added ~0 changed -0 removed: "},
        {"empty file", "", "+2 added ~0 changed -0 removed: "},
        {"not UTF-8", "[[\"\xFF\",1,2]]", "first snapshot: 2 files tracked"},
    };
    add("a.txt");
    add("b.txt");
    for (const auto& c : cases) {
        test::write_text(manifest_path(), c.text);
        const auto result = scan();
        // Only the start is compared, since the two names may follow in either order.
        EXPECT_TRUE(result.summary.starts_with(c.summary)) << c.what << ": " << result.summary;
        EXPECT_EQ(sorted(result.paths), (std::vector<std::string>{"a.txt", "b.txt"})) << c.what;
        EXPECT_TRUE(manifest::parse(test::read_text(manifest_path()))) << c.what << ": rewritten whole";
    }
}

TEST_F(Scan, a_huge_manifest_is_not_read_and_counts_as_a_first_scan) {
    add("a.txt");
    fs::create_directories(manifest_path().parent_path());
    test::write_text(manifest_path(), "[");
    fs::resize_file(manifest_path(), std::uintmax_t{200} << 20);  // sparse: costs no disk
    EXPECT_EQ(scan().summary, "first snapshot: 1 files tracked");
    // The few bytes left show that the 200 MiB file was replaced and not extended.
    EXPECT_LT(fs::file_size(manifest_path()), 100u);
}

TEST_F(Scan, a_manifest_that_cannot_be_written_is_the_error) {
    add("a.txt");
    // A folder in this place makes the write fail whatever rights the user running the test has.
    fs::create_directories(manifest_path());  // a folder where the file should be
    auto result = scan_workspace(ws.path().string());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("could not write the manifest: ")) << result.error();
    EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
}

TEST_F(Scan, the_manifest_lists_the_walk_in_order) {
    add("a.txt", "abc");
    add("sub/b.txt", "de");
    (void)scan();
    std::vector<ManifestEntry> listed;
    manifest::walk(ws.path(), 0, ws.path(), listed);
    // The comparison covers the whole text, so the order and the form of the entries both count,
    // including the file in the subfolder.
    EXPECT_EQ(test::read_text(manifest_path()), manifest::to_text(listed));
}
