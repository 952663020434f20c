#pragma once
// The built page, compiled into the program. Each file is stored gzip-compressed.
// Immutable data: safe from any thread.
#include <cstddef>
#include <span>
#include <string_view>

namespace velto::page {

struct PageAsset {
    std::string_view path;  // relative to the page's root, e.g. "index.html"
    std::string_view mime;  // Content-Type to serve it with
    const unsigned char* gzip;
    std::size_t gzip_size;
    std::size_t size;  // after decompression
};

std::span<const PageAsset> page_assets();

// The asset at a request path ("/", "" and "/index.html" are the page itself); null when unknown.
const PageAsset* find_page_asset(std::string_view path);

}  // namespace velto::page
