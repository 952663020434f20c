// The page compiled into the program: found by its paths, whole, and free of inline script.
#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>

#include "ui/page_assets.h"

namespace velto::page {
namespace {

// Unpacks one asset in a single call. A failure comes back as a marker text in place of the
// content, so the caller's own comparison is what fails.
std::string inflate_gzip(const PageAsset& asset) {
    // The spare byte lets content longer than the recorded size show. For a size of 100, a stream
    // of 101 bytes comes back as 101, and a longer one never reaches its end and gives the broken
    // marker.
    std::string out(asset.size + 1, '\0');
    z_stream z{};
    z.next_in = const_cast<Bytef*>(asset.gzip);
    z.avail_in = static_cast<uInt>(asset.gzip_size);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // Adding 16 to the window bits makes zlib expect a gzip header instead of its own.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<no inflater>";
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<broken gzip>";
}

// Lookup is exact and case-sensitive: an empty path and "/" mean index.html, one leading slash is
// optional, and neither a folder name nor a path with ".." finds anything.
TEST(PageAssets, the_page_is_found_at_the_root_and_by_name_and_nothing_else_is) {
    struct Case {
        const char* path;
        bool found;
    } cases[] = {{"", true},
                 {"/", true},
                 {"/index.html", true},
                 {"index.html", true},
                 {"/missing.js", false},
                 {"/../index.html", false},
                 {"/assets", false},
                 {"/INDEX.HTML", false}};
    for (const Case& c : cases) {
        const PageAsset* asset = find_page_asset(c.path);
        EXPECT_EQ(asset != nullptr, c.found) << c.path;
        if (asset && c.found) {
            EXPECT_EQ(asset->path, "index.html") << c.path;
        }
    }
}

TEST(PageAssets, every_file_inflates_to_its_size_with_a_known_type) {
    ASSERT_FALSE(page_assets().empty());
    for (const PageAsset& asset : page_assets()) {
        EXPECT_EQ(inflate_gzip(asset).size(), asset.size) << asset.path;
        EXPECT_FALSE(asset.mime.empty()) << asset.path;
        // Compares addresses, so the lookup has to return the very entry of the table and not a
        // copy.
        EXPECT_EQ(find_page_asset("/" + std::string(asset.path)), &asset);
    }
    EXPECT_EQ(find_page_asset("/")->mime, "text/html; charset=utf-8");
}

TEST(PageAssets, the_page_loads_its_scripts_from_files_only) {
    const std::string html = inflate_gzip(*find_page_asset("/"));
    // The body is matched lazily to stop at the first closing tag, and [\s\S] is used because a
    // dot does not match line breaks.
    const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)");
    int scripts = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
        ++scripts;
        EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << it->str();
        EXPECT_EQ((*it)[2].str(), "") << "inline script: " << it->str();
        // Every script the page names is compiled in.
        std::smatch src;
        // The match results point into this string, so it needs a name and must outlive src.
        const std::string attrs = (*it)[1].str();
        // Drops a leading "./" or "/", so "./app.js" is looked up as "app.js". The backslash
        // before the last quote keeps a bracket and a quote from meeting, which would end the raw
        // string early.
        ASSERT_TRUE(std::regex_search(attrs, src, std::regex(R"(src="\.?/?([^"]+)\")")));
        const PageAsset* file = find_page_asset(src[1].str());
        ASSERT_NE(file, nullptr) << src[1];
        EXPECT_EQ(file->mime, "text/javascript; charset=utf-8");
    }
    EXPECT_EQ(scripts, 1);
    EXPECT_EQ(html.find(" on"), std::string::npos) << "an event-handler attribute in the page";
}

TEST(PageAssets, the_window_icon_is_compiled_in_as_a_png_of_each_size) {
    for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
        const std::string path = "icons/velto-" + std::to_string(size) + ".png";
        const PageAsset* asset = find_page_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->mime, "image/png");
        const std::string png = inflate_gzip(*asset);
        // Width and height are the four-byte numbers at offsets 16 and 20, so 24 bytes are the
        // least that can be checked.
        ASSERT_GE(png.size(), 24u) << path;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
        // Reads a big-endian number: bytes 0, 0, 1, 0 give 256. The cast to unsigned char matters
        // for the 128 icon, whose byte 0x80 could otherwise be taken as negative and fill the
        // upper bits.
        auto be32 = [&](std::size_t at) {
            unsigned v = 0;
            for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
            return v;
        };
        EXPECT_EQ(be32(16), size) << path << " width";
        EXPECT_EQ(be32(20), size) << path << " height";
    }
}

}  // namespace
}  // namespace velto::page
