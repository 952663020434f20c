/*
 * Turns a request path into a file of the releases folder in two stages: the text is checked
 * segment by segment, then links are resolved and the real path must still lie under the real
 * root. A refused path and a missing file both give nullopt, so callers cannot tell them apart.
 */
#include "team_server/releases/releases.h"

#include <algorithm>
#include <string_view>

namespace velto::teamserver {
namespace {

constexpr std::size_t kRelativeMax = 1024;

bool plain_segments(const std::string& relative) {
    if (relative.empty() || relative.size() > kRelativeMax || relative.front() == '/') return false;
    std::size_t start = 0;
    // The bound includes the end, so a trailing slash leaves an empty last segment to refuse: in
    // "downloads/" (10 characters) start reaches 10 and is still checked.
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view segment(relative.data() + start, end - start);
        // Empty, ".", ".." and hidden names all start with a dot or are empty.
        if (segment.empty() || segment.front() == '.') return false;
        for (char c : segment) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7F || c == '\\' || c == ':') return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> release_file(const std::filesystem::path& root, const std::string& relative) {
    if (!plain_segments(relative)) return std::nullopt;
    std::error_code ec;
    const auto base = std::filesystem::canonical(root, ec);
    if (ec) return std::nullopt;
    const auto file = std::filesystem::canonical(base / relative, ec);
    if (ec) return std::nullopt;
    // A link inside the folder may point anywhere; only what lands inside it is served.
    const auto [root_end, file_it] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    // Whole path components are compared, so with the root /srv/rel a file in /srv/rel-old does
    // not match, as it would with a string prefix.
    if (root_end != base.end()) return std::nullopt;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

std::string release_content_type(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".json") return "application/json";
    if (ext == ".sig" || ext == ".minisig" || ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

}  // namespace velto::teamserver
