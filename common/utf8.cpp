/*
 * Checks, repairs, cuts and trims text by its bytes, independent of any locale. The validity check
 * and the repair step through the text with one sequence decoder, which answers a length, or 0 for
 * broken bytes. Trimming uses a white-space matcher in the same way, forwards from the start and
 * then backwards from the end. Cutting looks only at continuation bits and does not check
 * validity.
 */
#include "common/utf8.h"

#include <cstdint>

namespace velto {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t valid_seq_len(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so these lead
    // bytes end in 0, as does a stray continuation byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // A value below 0x800 in three bytes is overlong, and D800 to DFFF are surrogates, which UTF-8
    // does not allow.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length in bytes of a white-space character at s[i], or 0.
std::size_t space_len_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    static constexpr std::string_view kSpaces[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto seq : kSpaces)
        if (starts(seq)) return seq.size();
    return 0;
}

// Length of a white-space character that ends at s[end-1], or 0.
std::size_t space_len_before(std::string_view s, std::size_t end) {
    // The lengths must agree because space_len_at also sees bytes past `end`. E2 80 83 before
    // `end` matches at length 3 only.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_len_at(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string cut_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // text[n] is the first byte dropped, and it exists because the text is longer than the bound.
    // For 61 C3 A9 and a bound of 2, A9 is a continuation, so n falls to 1 and only 61 is kept.
    std::size_t n = max_bytes;
    while (n > 0 && is_continuation(static_cast<unsigned char>(text[n]))) --n;
    return std::string(text.substr(0, n));
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = valid_seq_len(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = valid_seq_len(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skip the maximal invalid prefix as one unit, as common decoders do.
            ++i;
            // ED A0 80, an encoded surrogate, gives one U+FFFD here, not three.
            while (i < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[i])) &&
                   valid_seq_len(bytes, i) == 0)
                ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string trim_start(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size()) {
        const std::size_t n = space_len_at(text, b);
        if (n == 0) break;
        b += n;
    }
    return std::string(text.substr(b));
}

std::string trim(std::string_view text) {
    std::string start = trim_start(text);
    // This views into `start`, which must stay unchanged until the result is copied out.
    std::string_view s = start;
    std::size_t e = s.size();
    while (e > 0) {
        const std::size_t n = space_len_before(s, e);
        if (n == 0) break;
        e -= n;
    }
    return std::string(s.substr(0, e));
}

bool has_non_space(std::string_view text) { return !trim_start(text).empty(); }

}  // namespace velto
