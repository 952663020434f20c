#include "workspace/shippable.h"

#include <array>
#include <string>

namespace velto {
namespace {

constexpr std::array<std::string_view, 9> kForbiddenParts = {
    ".env", "key", "token", "secret", "credential", ".velto/", ".zeph/", "node_modules/", ".git/"};

constexpr std::array<std::string_view, 25> kBinaryExtensions = {
    "db",  "so",  "png", "jpg", "gif",  "ico",  "mp4",  "mov",  "zip",   "dmg",   "app",    "pdf",    "ttf",
    "otf", "exe", "bin", "cjs", "jpeg", "icns", "webp", "woff", "woff2", "dylib", "sqlite", "sqlite3"};

// Lower case as Unicode has it, as far as the rule can see: ASCII letters, plus the two
// characters whose lower case is ASCII (KELVIN SIGN becomes "k", so it cannot hide a "key";
// CAPITAL I WITH DOT ABOVE becomes "i" and a combining dot).
std::string lower_for_rule(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (path.substr(i, 3) == "\xE2\x84\xAA") {
            out.push_back('k');
            i += 2;
        } else if (path.substr(i, 2) == "\xC4\xB0") {
            out += "i\xCC\x87";
            i += 1;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool shippable_file(std::string_view rel_path, std::uint64_t size) {
    const std::string lower = lower_for_rule(rel_path);
    for (const auto part : kForbiddenParts)
        if (lower.find(part) != std::string::npos) return false;
    if (size > kMaxShippableBytes) return false;
    if (lower.starts_with("target/")) return false;
    const auto dot = lower.rfind('.');
    const std::string_view ext =
        dot == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(dot + 1);
    for (const auto bad : kBinaryExtensions)
        if (ext == bad) return false;
    return true;
}

}  // namespace velto
