/*
 * Parses version text from the outside in (build part, pre-release, then the three numbers) and
 * orders the results. The helpers work on views into the caller's text, and only what is kept gets
 * copied into the SemVer. compare_semver counts on what parsing has checked, above all that
 * numeric identifiers have no leading zeros, so its arguments should come from parse_semver.
 */
#include "update/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>

namespace velto {
namespace {

// The empty test is needed because all_of is true for an empty range.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" passes and "01" does not; 18446744073709551616, one past the 64-bit range, makes from_chars
// report an error and gives nothing.
std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty pieces are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and an
// empty text gives one empty piece.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    SemVer v;
    v.text = std::string(text);

    std::string_view core = text;
    std::string_view pre, build;
    bool has_pre = false, has_build = false;
    // The plus is cut off first because a build part may hold dashes: in "1.0.0+a-b" there is no
    // pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }

    const auto parts = split_dots(core);
    if (parts.size() != 3) return std::nullopt;
    const auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;

    // The flag tells "1.0.0-" from "1.0.0": the first has one empty identifier and is refused.
    if (has_pre) {
        for (auto id : split_dots(pre)) {
            if (!is_identifier(id)) return std::nullopt;
            if (is_digits(id) && !number(id)) return std::nullopt;  // leading zero
            v.pre.emplace_back(id);
        }
    }
    // Build identifiers are only checked, and may have leading zeros; they survive in `text`
    // alone.
    if (has_build)
        for (auto id : split_dots(build))
            if (!is_identifier(id)) return std::nullopt;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
    // A release outranks every pre-release of the same version.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    const std::size_t n = std::min(a.pre.size(), b.pre.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        const bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // Numeric identifiers have no leading zeros, so the longer one is the larger.
            if (auto c = std::pair(x.size(), std::string_view(x)) <=> std::pair(y.size(), std::string_view(y)); c != 0)
                return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters or dashes, so "1.0.0-1" comes
            // before "1.0.0-alpha".
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so the longer list wins: "rc" against "rc.1" compares
    // 1 with 2 and comes first.
    return a.pre.size() <=> b.pre.size();
}

}  // namespace velto
