/*
 * Strips the leading slashes from a request path, then compares the rest exactly, case included,
 * with the asset paths.
 */
#include "ui/page_assets.h"

namespace velto::page {

const PageAsset* find_page_asset(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    for (const PageAsset& asset : page_assets())
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace velto::page
