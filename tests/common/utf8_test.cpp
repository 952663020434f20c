/*
 * Pins down the byte-level text helpers: cutting to a byte limit without splitting a character,
 * telling valid UTF-8 from broken, and trimming white space, Unicode spaces included.
 */
#include <gtest/gtest.h>

#include "common/utf8.h"

using namespace velto;

TEST(CutBytes, keeps_short_texts_and_never_splits_a_character) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"hello", 10, "hello"},
        {"hello", 5, "hello"},
        {"hello", 3, "hel"},
        {"", 0, ""},
        {"h\xC3\xA9llo", 2, "h"},  // é straddles byte 2
        {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // two euro signs
        {"\xF0\x9F\x98\x80x", 3, ""},                     // an emoji is cut whole
    };
    // With "h\xC3\xA9llo" and limit 2, é covers bytes 1 and 2, so the cut moves back to 1 and
    // leaves "h".
    for (const auto& c : cases) EXPECT_EQ(cut_bytes(c.text, c.limit), c.expected) << c.text;
}

TEST(Utf8, validity_and_lossy_decoding) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    // In order: a byte UTF-8 does not use, a lead byte without its continuation, an encoded
    // surrogate, an overlong slash, and a stray continuation byte.
    for (std::string bad : {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "a\x80z"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_EQ(lossy_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(lossy_utf8("ok"), "ok");
}

TEST(Trim, removes_white_space_at_both_ends_only) {
    EXPECT_EQ(trim("  a b \r\n"), "a b");
    EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic and no-break spaces
    EXPECT_EQ(trim_start(" hello "), "hello ");
    EXPECT_FALSE(has_non_space(" \t\n"));
    EXPECT_TRUE(has_non_space(" . "));
}
