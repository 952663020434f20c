// UTF-8 cutting, decoding and trimming: every length limit of the system goes through these.
// Properties: a cut is a prefix of at most N bytes that ends on a character boundary, the longest
// such for valid text, and valid text stays valid; decoded text is valid UTF-8 and valid input
// decodes to itself; a trim is a piece of the text; any body decodes to valid UTF-8.
#include "common/utf8.h"
#include "team_client/body_text.h"
#include "tests/fuzz/fuzz_check.h"

using namespace velto;

namespace {

std::size_t char_len(unsigned char b) { return b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    const std::size_t n = fuzz::take_byte(rest) | (fuzz::take_byte(rest) << 8);
    const unsigned charset = fuzz::take_byte(rest);
    const std::string_view text = rest;
    const bool valid = is_valid_utf8(text);

    const std::string cut = cut_bytes(text, n);
    FUZZ_CHECK(cut.size() <= n || cut.size() == text.size());
    FUZZ_CHECK(text.substr(0, cut.size()) == cut);
    if (text.size() <= n) {
        FUZZ_CHECK(cut.size() == text.size());
    } else {
        // The start of the text is a boundary whatever follows it.
        FUZZ_CHECK(cut.empty() || (static_cast<unsigned char>(text[cut.size()]) & 0xC0) != 0x80);
        if (valid) FUZZ_CHECK(cut.size() + char_len(static_cast<unsigned char>(text[cut.size()])) > n);
    }
    if (valid) FUZZ_CHECK(is_valid_utf8(cut));

    const std::string decoded = lossy_utf8(text);
    FUZZ_CHECK(is_valid_utf8(decoded));
    if (valid) FUZZ_CHECK(decoded == text);

    if (valid) {
        const std::string trimmed = trim(text);
        FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
        FUZZ_CHECK(is_valid_utf8(trimmed));
        FUZZ_CHECK(has_non_space(text) == !trimmed.empty());
        FUZZ_CHECK(trim(trimmed) == trimmed);
    }

    static const char* const kTypes[] = {"",
                                         "application/json",
                                         "text/plain; charset=utf-8",
                                         "text/plain; charset=ISO-8859-1",
                                         "text/html; charset=\"windows-1252\"",
                                         "application/json; charset=utf-16",
                                         "application/json; charset=utf-16le",
                                         "application/json; charset=utf-16be",
                                         "text/plain; charset=nonsense"};
    const std::string body = body_text(text, kTypes[charset % (sizeof kTypes / sizeof *kTypes)]);
    FUZZ_CHECK(is_valid_utf8(body));
    return 0;
}
