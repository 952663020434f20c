/*
 * Covers reading and writing JSON text: output with sorted keys and repaired strings, parsing that
 * refuses repeated keys or too deep nesting, and typed reads of single fields. Text that is
 * refused comes back as a false result, not as an exception. The field readers put the value in a
 * variable of the caller and return how the read went.
 */
#include <gtest/gtest.h>

#include "common/json.h"

using namespace velto;

TEST(JsonOutput, free_form_values_have_sorted_keys) {
    Json j = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}};
    EXPECT_EQ(dump_compact(j), R"({"alpha":{"a":1,"b":2},"zeta":1})");
    EXPECT_EQ(dump_pretty(Json{{"b", 1}, {"a", true}}), "{\n  \"a\": true,\n  \"b\": 1\n}");
}

TEST(JsonOutput, invalid_utf8_in_a_string_is_replaced_not_thrown) {
    // The byte FF cannot occur in UTF-8; it comes out as U+FFFD, the three bytes EF BF BD, and its
    // neighbours stay.
    Json j = std::string("a\xFFz");
    EXPECT_EQ(dump_compact(j), "\"a\xEF\xBF\xBDz\"");
}

TEST(StrictReader, rejects_a_key_present_twice_at_any_depth) {
    EXPECT_TRUE(parse_strict(R"({"a":1,"b":{"c":2}})"));
    EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(parse_strict(R"({"a":{"c":1,"c":1}})"));
    EXPECT_TRUE(parse_strict(R"([{"c":1},{"c":1}])"));  // siblings may share keys
    EXPECT_FALSE(parse_strict("{"));
    EXPECT_FALSE(parse_strict(""));
}

TEST(StrictReader, deep_nesting_neither_crashes_nor_hangs) {
    std::string deep(100000, '[');
    EXPECT_FALSE(parse_strict(deep));
    // The brackets now balance, so the depth alone is the reason for the refusal.
    deep += std::string(100000, ']');
    EXPECT_FALSE(parse_strict(deep));
}

TEST(FieldReaders, tell_absent_from_wrong_type) {
    // "n" is present but null, which counts as a wrong type and not as absent; "big" is 2^64 - 1,
    // the largest value that fits the target.
    const Json obj =
        Json::parse(R"({"t":"x","n":null,"b":true,"u":5,"neg":-1,"frac":1.5,"txt":"5","big":18446744073709551615})");
    std::string s;
    bool b = false;
    std::uint64_t u = 0;
    EXPECT_EQ(read_text(obj, "t", s), Field::Ok);
    EXPECT_EQ(s, "x");
    EXPECT_EQ(read_text(obj, "n", s), Field::WrongType);
    EXPECT_EQ(read_text(obj, "missing", s), Field::Absent);
    EXPECT_EQ(read_bool(obj, "t", b), Field::WrongType);
    EXPECT_EQ(read_bool(obj, "b", b), Field::Ok);
    EXPECT_EQ(read_u64(obj, "u", u), Field::Ok);
    EXPECT_EQ(u, 5u);
    EXPECT_EQ(read_u64(obj, "big", u), Field::Ok);
    for (const char* wrong : {"neg", "frac", "txt", "n"}) EXPECT_EQ(read_u64(obj, wrong, u), Field::WrongType) << wrong;
}

// A value nested past the bound is refused before anything copies or prints it; one at the bound
// parses, and brackets inside strings do not count.
TEST(DepthLimit, values_past_the_bound_are_refused_and_strings_do_not_count) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json(nested(kMaxValueDepth)));
    EXPECT_FALSE(parse_json(nested(kMaxValueDepth + 1)));
    EXPECT_NE(parse_error_text(nested(100000)).find("nested deeper than 512 levels"), std::string::npos);
    EXPECT_TRUE(parse_strict(nested(kMaxRecordDepth)));
    EXPECT_FALSE(parse_strict(nested(kMaxRecordDepth + 1)));
    // The string holds 2000 brackets and one escaped quote, hence 2001 characters below; a depth
    // count that took the escaped quote for the end of the string would go wrong.
    const std::string brackets_in_text = "{\"a\":\"" + std::string(2000, '[') + "\\\"\"}";
    ASSERT_TRUE(parse_json(brackets_in_text));
    EXPECT_EQ(parse_json(brackets_in_text)->at("a").get<std::string>().size(), 2001u);
}
