/*
 * Checks resolve_in_workspace against a temporary workspace holding one symlink that leads out to
 * the parent folder and one that leads to a folder inside. Each name in the table yields either a
 * relative and an absolute path or an error.
 */
#include "zeph/workspace_paths.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace velto::zeph {
namespace {

namespace fs = std::filesystem;

TEST(ZephWorkspacePaths, names_inside_the_workspace_resolve_and_names_that_leave_it_are_refused) {
    test::TempDir dir;
    // The expected absolute paths are built from this, so symlinks in the temp path itself are
    // resolved first.
    const fs::path top = fs::canonical(dir.path());
    const fs::path root = top / "ws";
    fs::create_directories(root / "src");
    // Through this link up/secret.txt lands outside, while up/ws/a.txt goes out and comes back in,
    // and so resolves to a.txt.
    fs::create_directory_symlink(top, root / "up");
    fs::create_directory_symlink(root / "src", root / "code");
    test::write_text(top / "secret.txt", "s");

    struct Case {
        std::string name;
        std::optional<std::string> relative;
    };
    const Case cases[] = {
        {"a.txt", "a.txt"},
        {"src/../a.txt", "a.txt"},
        {"./src/new/file.txt", "src/new/file.txt"},
        {"src/", "src"},
        {".", "."},
        {(root / "src" / "b.txt").string(), "src/b.txt"},
        {"code/c.txt", "src/c.txt"},
        {"../secret.txt", std::nullopt},
        {"src/../../secret.txt", std::nullopt},
        {(top / "secret.txt").string(), std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"up/secret.txt", std::nullopt},
        {"up/ws/a.txt", "a.txt"},
        {"", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = resolve_in_workspace(root, c.name);
        ASSERT_EQ(r.ok(), c.relative.has_value()) << c.name << (r.ok() ? "" : ": " + r.error());
        if (r.ok()) {
            EXPECT_EQ(r->relative, *c.relative) << c.name;
            // root / "." is not equal to root as a path, hence the separate case.
            EXPECT_EQ(r->absolute, *c.relative == "." ? root : root / *c.relative) << c.name;
        }
    }
    EXPECT_NE(resolve_in_workspace(root, "../x").error().find("leaves the workspace"), std::string::npos);
}

}  // namespace
}  // namespace velto::zeph
