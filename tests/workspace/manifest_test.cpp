/*
 * Checks which files of a workspace the manifest lists, what it records about them, and how the
 * list is written as JSON and read back. The walk tests build a small tree in a temporary folder,
 * let manifest::walk append to a vector and compare the result. The file tests cover to_text and
 * parse, and one walk test joins both halves by sending awkward names through them and back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tests/support/as_nobody.h"
#include "tests/support/temp_dir.h"
#include "workspace/manifest.h"

using namespace velto;
namespace fs = std::filesystem;

namespace {

std::vector<ManifestEntry> walk_root(const fs::path& root) {
    std::vector<ManifestEntry> entries;
    // The walk takes the folder to read, its depth, the root that paths are named from, and a list
    // it appends to. Starting at the root means depth 0.
    manifest::walk(root, 0, root, entries);
    return entries;
}

std::vector<std::string> sorted_paths(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.path);
    // Folder reading order depends on the file system, so the paths are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
}

// The pointer leads into the caller's vector, so it is valid only while that vector lives and does
// not grow. It is null when the path is not listed.
const ManifestEntry* find_entry(const std::vector<ManifestEntry>& entries, const std::string& path) {
    for (const auto& e : entries)
        if (e.path == path) return &e;
    return nullptr;
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // The flag changes a link itself and not its target. A failed assertion leaves only this
    // helper; the calling test carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(ManifestWalk, lists_files_five_folder_levels_deep_and_no_deeper) {
    test::TempDir ws;
    test::write_text(ws / "top.txt", "x");
    test::write_text(ws / "a/b/c/d/f.txt", "x");
    // The root is depth 0, so a, b, c and d are 1 to 4 and their files are listed. The folder e
    // would be depth 5 and is not entered.
    test::write_text(ws / "a/b/c/d/e/f.txt", "x");
    EXPECT_EQ(sorted_paths(walk_root(ws.path())), (std::vector<std::string>{"a/b/c/d/f.txt", "top.txt"}));
}

TEST(ManifestWalk, never_lists_hidden_names_target_or_node_modules_at_any_level) {
    test::TempDir ws;
    // Files called target or node_modules are skipped just like folders of that name. The kept
    // names below are near misses, such as targets and x.env.
    for (const char* skipped :
         {".env", ".git/config", "node_modules/x/index.js", "target/debug/app", "src/.hidden", "src/target",
          "src/node_modules", "src/.cache/x", "a/b/node_modules/y.js", "a/b/target/z"})
        test::write_text(ws / skipped, "x");
    for (const char* kept : {"src/main.rs", "monkey", "targets/t.txt", "a/b/keep.js", "x.env"})
        test::write_text(ws / kept, "x");
    EXPECT_EQ(sorted_paths(walk_root(ws.path())),
              (std::vector<std::string>{"a/b/keep.js", "monkey", "src/main.rs", "targets/t.txt", "x.env"}));
}

TEST(ManifestWalk, enters_a_folder_only_below_2000_entries_and_reads_an_entered_one_to_its_end) {
    struct Case {
        std::size_t already;
        std::size_t expected_total;
    };
    // The root holds two folders of two files each, and nothing else.
    const Case cases[] = {{0, 4}, {1997, 2001}, {1998, 2000}, {1999, 2001}, {2000, 2000}};
    test::TempDir ws;
    for (const char* f : {"a/1", "a/2", "b/1", "b/2"}) test::write_text(ws / f, "x");
    for (const auto& c : cases) {
        // The filler entries count towards the limit like real ones, so no test needs to create
        // 2000 files.
        std::vector<ManifestEntry> entries(c.already, ManifestEntry{"old", 0, 0});
        manifest::walk(ws.path(), 0, ws.path(), entries);
        EXPECT_EQ(entries.size(), c.expected_total) << "starting from " << c.already;
    }
}

TEST(ManifestWalk, stops_at_once_when_called_deeper_than_four) {
    test::TempDir ws;
    test::write_text(ws / "f.txt", "x");
    std::vector<ManifestEntry> entries;
    manifest::walk(ws.path(), 5, ws.path(), entries);
    EXPECT_TRUE(entries.empty());
    manifest::walk(ws.path(), 4, ws.path(), entries);
    EXPECT_EQ(entries.size(), 1u);
}

TEST(ManifestWalk, records_size_and_mtime_of_the_entry_itself) {
    test::TempDir ws;
    test::write_text(ws / "data.txt", std::string(1234, 'x'));
    set_mtime(ws / "data.txt", 1'700'000'000);
    test::write_text(ws / "old.txt", "x");
    // A time before the epoch is recorded as 0, not as a negative number.
    set_mtime(ws / "old.txt", -86400);  // before the epoch
    fs::create_symlink("data.txt", ws / "link.txt");
    fs::create_symlink("nowhere", ws / "dangling");

    const auto entries = walk_root(ws.path());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(*find_entry(entries, "data.txt"), (ManifestEntry{"data.txt", 1234, 1'700'000'000}));
    EXPECT_EQ(find_entry(entries, "old.txt")->mtime, 0);
    // A link to a file of the workspace counts as the file it names: what would be read.
    EXPECT_EQ(*find_entry(entries, "link.txt"), (ManifestEntry{"link.txt", 1234, 1'700'000'000}));
    ASSERT_NE(find_entry(entries, "dangling"), nullptr);
    // The target does not exist, so the link itself is measured: its size is the length of the
    // text it holds, 7 for "nowhere".
    EXPECT_EQ(find_entry(entries, "dangling")->size, std::string("nowhere").size());
}

TEST(ManifestWalk, keeps_awkward_names_and_replaces_invalid_utf8) {
    test::TempDir ws;
    // Each pair is the name on disk and the name expected in the list. The bytes EF BF BD are
    // U+FFFD, which stands in for an invalid byte. The literal is split after \xFF because the b
    // of "byte" is a hex digit and would join the escape.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"with space.txt", "with space.txt"},
        {"new\nline", "new\nline"},
        {"quote\"and'apostrophe", "quote\"and'apostrophe"},
        {"-rf", "-rf"},
        {"--help", "--help"},
        {"back\\slash", "back\\slash"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"bad\xFF"
         "byte",
         "bad\xEF\xBF\xBD"
         "byte"},
        {"dir\xC3/inner", "dir\xEF\xBF\xBD/inner"},
    };
    for (const auto& [raw, shown] : names) test::write_text(ws / raw, "x");
    std::vector<std::string> expected;
    for (const auto& [raw, shown] : names) expected.push_back(shown);
    std::sort(expected.begin(), expected.end());

    const auto entries = walk_root(ws.path());
    EXPECT_EQ(sorted_paths(entries), expected);
    // They survive the manifest file's text unchanged.
    EXPECT_EQ(manifest::parse(manifest::to_text(entries)), entries);
}

TEST(ManifestWalk, follows_linked_folders_inside_only_and_a_link_loop_ends_at_the_depth_bound) {
    test::TempDir ws;
    test::TempDir elsewhere;
    test::write_text(elsewhere / "shared.txt", "x");
    fs::create_directory_symlink(elsewhere.path(), ws / "linked");
    test::write_text(ws / "f.txt", "x");
    // The link names its own folder, so the tree has no end. Four loops reach depth 4, where f.txt
    // is still listed; a fifth would be depth 5.
    fs::create_directory_symlink(".", ws / "loop");

    const auto entries = walk_root(ws.path());
    // A folder elsewhere is not the workspace's: its files are not listed, only the link.
    EXPECT_EQ(find_entry(entries, "linked/shared.txt"), nullptr);
    EXPECT_NE(find_entry(entries, "linked"), nullptr);
    EXPECT_NE(find_entry(entries, "loop/loop/loop/loop/f.txt"), nullptr);
    EXPECT_EQ(find_entry(entries, "loop/loop/loop/loop/loop/f.txt"), nullptr);
}

TEST(ManifestWalk, lists_special_files_without_opening_them) {
    test::TempDir ws;
    ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
    // Opening the pipe would block the walk forever; listing it must not.
    const auto entries = walk_root(ws.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "pipe");
}

TEST(ManifestWalk, a_folder_that_cannot_be_opened_gives_nothing) {
    test::TempDir ws;
    test::write_text(ws / "file.txt", "x");
    std::vector<ManifestEntry> entries;
    // A missing folder, a file in place of a folder and an empty path must each add nothing and
    // raise no error.
    manifest::walk(ws / "missing", 0, ws.path(), entries);
    manifest::walk(ws / "file.txt", 0, ws.path(), entries);
    manifest::walk("", 0, ws.path(), entries);
    EXPECT_TRUE(entries.empty());
}

TEST(ManifestWalk, skips_folders_it_has_no_permission_to_read) {
    if (test::rerun_as_nobody_when_root()) return;
    test::TempDir ws;
    test::write_text(ws / "open/a.txt", "x");
    test::write_text(ws / "closed/b.txt", "x");
    // Root could read the folder in spite of this, hence the rerun above.
    fs::permissions(ws / "closed", fs::perms::none);
    EXPECT_EQ(sorted_paths(walk_root(ws.path())), (std::vector<std::string>{"open/a.txt"}));
}

TEST(ManifestWalk, names_paths_from_the_root_or_in_full_outside_it) {
    test::TempDir ws;
    test::TempDir outside;
    test::write_text(ws / "sub/inner/f.txt", "x");
    test::write_text(outside / "g.txt", "x");

    std::vector<ManifestEntry> entries;
    // Starts one level down at depth 1, yet the path begins with "sub/", because names are built
    // from the root argument and not from the starting folder.
    manifest::walk(ws / "sub", 1, ws.path(), entries);
    manifest::walk(outside.path(), 0, ws.path(), entries);
    // A root given with a trailing slash names the same paths.
    manifest::walk(ws.path(), 0, ws.path().string() + "/", entries);
    ASSERT_EQ(entries.size(), 3u);
    // Entries are appended in the order of the calls, and each call finds one file, so the
    // positions are fixed.
    EXPECT_EQ(entries[0].path, "sub/inner/f.txt");
    EXPECT_EQ(entries[1].path, (outside / "g.txt").string());
    EXPECT_EQ(entries[2].path, "sub/inner/f.txt");
}

TEST(ManifestFile, is_compact_json_of_path_size_and_mtime_triples) {
    EXPECT_EQ(manifest::to_text({}), "[]");
    EXPECT_EQ(manifest::to_text({{"a b/\"q\"\\\n\x01.txt", 12, 1700000000}, {"caf\xC3\xA9", 0, 0}}),
              "[[\"a b/\\\"q\\\"\\\\\\n\\u0001.txt\",12,1700000000],[\"caf\xC3\xA9\",0,0]]");
}

TEST(ManifestFile, accepts_only_the_manifest_shape) {
    struct Case {
        const char* text;
        bool parses;
    };
    // A negative mtime is accepted but a negative size is not. 18446744073709551615 is 2^64 - 1,
    // too large for a signed 64-bit time. One bad element, like the trailing "b", refuses the
    // whole text.
    const Case cases[] = {
        {"[]", true},
        {"[[\"a\",1,2]]", true},
        {"[[\"a\",1,-2]]", true},
        {"", false},
        {"garbage", false},
        {"[[\"a\",1,2]", false},  // cut short
        {"{}", false},
        {"[[\"a\",1]]", false},
        {"[[\"a\",1,2,3]]", false},
        {"[[1,1,2]]", false},
        {"[[\"a\",-1,2]]", false},
        {"[[\"a\",1.5,2]]", false},
        {"[[\"a\",1,\"2\"]]", false},
        {"[[\"a\",1,18446744073709551615]]", false},
        {"[[\"a\",1,2],\"b\"]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(manifest::parse(c.text).has_value(), c.parses) << c.text;
}
