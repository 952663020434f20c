/*
 * Makes valid UTF-8 out of a body by one of two routes. body_text takes the charset name that
 * declared_charset finds, lowercases it and screens it; a name that is not UTF-8 but passes the
 * screen goes to a Converter, which owns an iconv descriptor for that one call. If the name fails
 * the screen or iconv does not know it, no error is raised: the raw bytes are treated as UTF-8 and
 * repaired by lossy_utf8.
 */
#include "team_client/body_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "common/utf8.h"

namespace velto {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ASCII only and independent of the locale; bytes above 0x7F pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_utf8_name(const std::string& name) {
    return name.empty() || name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8";
}

// The name goes to iconv_open: letters, digits and a few marks only, so that no suffix such as
// "//IGNORE" can change how the converter behaves.
bool is_plain_charset_name(const std::string& name) {
    if (name.size() > 40) return false;
    // Capitals are refused here, so the name must have gone through lowered first.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
    });
}

class Converter {
public:
    explicit Converter(const std::string& from) : cd_(iconv_open("UTF-8", from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    // A copy would close the same descriptor a second time.
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    // iconv_open reports failure as -1, not as null.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    std::string convert(std::string_view bytes) {
        std::string out;
        out.reserve(bytes.size() + bytes.size() / 2);
        char* in = const_cast<char*>(bytes.data());
        size_t in_left = bytes.size();
        char buf[16 * 1024];
        for (;;) {
            char* o = buf;
            size_t o_left = sizeof buf;
            // iconv advances in and in_left itself, so each round resumes where the last one
            // stopped. An empty body passes a null input, which only resets the converter, and
            // ends after one round.
            const size_t rc = iconv(cd_, in_left ? &in : nullptr, &in_left, &o, &o_left);
            // Saved at once, because the append below may allocate and change errno.
            const int err = errno;
            out.append(buf, static_cast<size_t>(o - buf));
            if (rc != static_cast<size_t>(-1)) {
                if (in_left == 0) break;
                continue;
            }
            if (err == E2BIG) continue;
            // iconv stops at the offending byte. One byte is skipped for each mark, so two bad
            // bytes in a row can give two marks.
            if (err == EILSEQ && in_left > 0) {
                out += kReplacement;
                ++in;
                --in_left;
                continue;
            }
            // An incomplete sequence at the end of the body (or a converter failure).
            out += kReplacement;
            break;
        }
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string declared_charset(std::string_view content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = content_type.substr(pos + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim_ows(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && lowered(trim_ows(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_ows(param.substr(eq + 1));
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // next counts from the start of rest, one past pos. In "text/html; a=b; charset=x" pos is
        // 9 and next is 4, so the search moves on to the semicolon at 14.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
    }
    return {};
}

std::string body_text(std::string_view body, std::string_view content_type) {
    const std::string name = lowered(declared_charset(content_type));
    if (!is_utf8_name(name) && is_plain_charset_name(name)) {
        Converter converter(name);
        if (converter.ok()) {
            std::string text = converter.convert(body);
            return is_valid_utf8(text) ? text : lossy_utf8(text);
        }
    }
    return lossy_utf8(body);
}

}  // namespace velto
