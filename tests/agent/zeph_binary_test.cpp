/*
 * Checks the search for the zeph program: zeph_candidates turns two optional folders and a
 * development path into an ordered list, and first_program picks the first entry that is there as
 * a file. Real files in temporary folders decide the winner. The last test goes through
 * zeph_binary_path, which takes the resource folder from the app handle.
 */
#include "agent/zeph_binary.h"

#include <gtest/gtest.h>

#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

TEST(ZephBinary, the_first_existing_candidate_wins_in_order) {
    struct Case {
        std::vector<const char*> present;
        const char* winner;
    };
    // Each row drops the winner of the row before, so together they prove the whole order.
    const Case cases[] = {
        {{"exe/zeph", "res/zeph", "res/binaries/zeph", "dev/zeph"}, "exe/zeph"},
        {{"res/zeph", "res/binaries/zeph", "dev/zeph"}, "res/zeph"},
        {{"res/binaries/zeph", "dev/zeph"}, "res/binaries/zeph"},
        {{"dev/zeph"}, "dev/zeph"},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const char* p : c.present) write_text(root / p, "#!/bin/sh\n");
        auto found = first_program(zeph_candidates(root / "exe", root / "res", root / "dev/zeph"));
        ASSERT_TRUE(found.ok()) << c.winner;
        EXPECT_EQ(*found, root / c.winner);
    }
}

TEST(ZephBinary, nothing_found_is_an_error_and_folders_do_not_count) {
    TempDir root;
    // A folder of the right name: a check for mere existence would accept it.
    fs::create_directories(root / "res/zeph");
    auto found = first_program(zeph_candidates(std::nullopt, root / "res", root / "dev/zeph"));
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), "zeph binary not found (bundled or repo fallback)");
    // An empty development path adds no candidate.
    EXPECT_EQ(zeph_candidates(std::nullopt, std::nullopt, "").size(), 0u);
}

TEST(ZephBinary, the_app_resource_folder_is_searched) {
    TempDir res;
    write_text(res / "binaries/zeph", "#!/bin/sh\n");
    test::RecordingApp app;
    app.resources = res.path();
    auto found = zeph_binary_path(app);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, res / "binaries/zeph");
}

}  // namespace
}  // namespace velto
