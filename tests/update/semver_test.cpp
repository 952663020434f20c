/*
 * Pins down how version texts are parsed and ranked. The ordering tests send both texts through
 * parse_semver and the parsed pair on to compare_semver, by way of one helper. Malformed texts
 * stop at the parser, which must give nothing for them.
 */
#include <gtest/gtest.h>

#include "update/semver.h"

using namespace velto;

namespace {

std::strong_ordering order(const char* a, const char* b) {
    auto x = parse_semver(a);
    auto y = parse_semver(b);
    EXPECT_TRUE(x && y) << a << " / " << b;
    // Dereferencing an empty result would be undefined, so a failed parse ends here. The
    // expectation above has already failed the test, so this equal cannot hide it.
    if (!x || !y) return std::strong_ordering::equal;
    return compare_semver(*x, *y);
}

}  // namespace

TEST(SemVer, versions_are_ordered_by_semantic_precedence) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Numeric parts rank as numbers: rc.2 is below rc.10, though as plain text it would sort above
    // it.
    const Case cases[] = {
        {"1.4.5", "1.4.6"},
        {"1.4.5", "v1.4.6"},
        {"1.9.9", "1.10.0"},
        {"1.4.99", "2.0.0"},
        {"0.9.0", "1.0.0"},
        {"1.4.6-beta", "1.4.6"},
        {"1.4.6-alpha", "1.4.6-alpha.1"},
        {"1.4.6-alpha.1", "1.4.6-alpha.beta"},
        {"1.4.6-rc.2", "1.4.6-rc.10"},
        {"1.4.6-beta.11", "1.4.6-rc.1"},
        {"1.4.5", "1.4.6-rc.1"},
        {"18446744073709551614.0.0", "18446744073709551615.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order(c.lower, c.higher), std::strong_ordering::less) << c.lower << " < " << c.higher;
        EXPECT_EQ(order(c.higher, c.lower), std::strong_ordering::greater) << c.higher << " > " << c.lower;
    }
}

TEST(SemVer, a_leading_v_and_build_metadata_do_not_change_the_precedence) {
    EXPECT_EQ(order("v1.4.5", "1.4.5"), std::strong_ordering::equal);
    EXPECT_EQ(order("1.4.5+build.7", "1.4.5"), std::strong_ordering::equal);
    EXPECT_EQ(order("1.4.5-rc.1+a", "1.4.5-rc.1+b"), std::strong_ordering::equal);
    EXPECT_EQ(parse_semver("v1.4.6-rc.1+b.2")->text, "1.4.6-rc.1+b.2");
}

TEST(SemVer, malformed_versions_are_refused) {
    // The last text's major number is 2^64, one more than 64 unsigned bits hold, and must be
    // refused instead of wrapping to 0.
    const char* cases[] = {
        "",         "v",          "1.4",    "1.4.5.6", "01.4.5",  "1.04.5", "1.4.x",
        "vv1.4.5",  "V1.4.5",     " 1.4.5", "1.4.5 ",  "1.4.5-",  "1.4.5+", "1.4.5-rc..1",
        "1.4.5-01", "1.4.5-rc_1", "-1.4.5", "1..5",    "1.4.5\n", "latest", "18446744073709551616.0.0"};
    for (const char* text : cases) EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
}
