#pragma once
// Semantic versions ("1.4.6", "v2.0.0-rc.1+build.7") read and ordered by their precedence.
// Stateless; thread-safe.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated pre-release identifiers; empty for a release.
    std::vector<std::string> pre;
    // The version as written, without a leading "v".
    std::string text;
};

// MAJOR.MINOR.PATCH with optional "-pre" and "+build" parts and one optional leading "v";
// nothing for anything else (leading zeros, missing parts, stray characters).
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence order: build metadata is ignored and a pre-release comes before its release.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace velto
