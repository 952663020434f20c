#include <gtest/gtest.h>

#include "workspace/shippable.h"

using namespace velto;

namespace {
struct Case {
    const char* path;
    std::uint64_t size;
    bool ships;
};

const Case kCases[] = {
    {"src/main.rs", 10, true},
    {"Makefile", 10, true},  // no extension at all
    {"README", 0, true},
    {"notes/plan.md", 100'000, true},  // exactly at the limit
    {"notes/plan.md", 100'001, false},
    {"docs.old/readme", 10, true},    // the extension runs from the folder's dot
    {"assets.png/readme", 10, true},  // "png/readme" is not a listed extension
    {"logo.PNG", 10, false},          // extensions are compared in lower case
    {"photo.JpEg", 10, false},
    {"fonts/a.woff2", 10, false},
    {"lib/native.dylib", 10, false},
    {"data/app.sqlite3", 10, false},
    {"bundle.cjs", 10, false},
    {"archive.tar.zip", 10, false},
    {"report.pdf.txt", 10, true},  // only the last dot counts
    {".env", 10, false},
    {"config/.env.local", 10, false},
    {"monkey", 10, false},  // "key" anywhere, even inside a word
    {"docs/KEYS.md", 10, false},
    {"api_Token.txt", 10, false},
    {"my-secrets/list.txt", 10, false},
    {"Credentials.json", 10, false},
    {".velto/state.json", 10, false},
    {"home/.zeph/settings.json", 10, false},
    {"web/node_modules/x/index.js", 10, false},
    {"sub/.git/config", 10, false},
    {"target/debug/out.txt", 10, false},
    {"Target/debug/out.txt", 10, false},
    {"src/target/out.txt", 10, true},  // only a leading target/ folder is held back
    {"target", 10, true},
    {"\xE2\x84\xAA"
     "ey.txt",
     10, false},  // KELVIN SIGN lower-cases to "k"
    {"caf\xC3\xA9.md", 10, true},
};
}  // namespace

TEST(ShippableFile, follows_the_selection_rule_for_each_listed_case) {
    for (const auto& c : kCases)
        EXPECT_EQ(shippable_file(c.path, c.size), c.ships) << c.path << " (" << c.size << " bytes)";
}
