/*
 * Exercises the parsing and verification of minisign keys and signatures, using key pairs made on
 * the spot by SigningKey. Keys and signatures travel as base64 of a whole multi-line text file, so
 * a test that needs a damaged one edits the plain text first and encodes it afterwards. Most
 * verification goes through one helper that parses the key, then the signature, then verifies,
 * while the malformed-input tests call the parsers directly. The last test covers reading a
 * version out of a trusted comment and needs no key.
 */
#include <gtest/gtest.h>

#include "tests/update/signing_key.h"
#include "update/minisign.h"

using namespace velto;
using test::base64;
using test::SigFormat;
using test::SigningKey;

namespace {

const std::string kSignedBuild = "new build \x7f\x45\x4c\x46 with bytes of every kind\n";

// Stops at the first failing step and passes its error on, so a test comparing error text also
// learns whether parsing or verification refused the input.
Status check(const SigningKey& key, const std::string& sig_base64, const std::string& data) {
    auto k = parse_minisign_key(key.public_key());
    if (!k) return fail(k.error());
    auto s = parse_minisign_signature(sig_base64);
    if (!s) return fail(s.error());
    return verify_minisign(*k, *s, data);
}

std::vector<std::string> lines_of(const std::string& file) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline becomes a line; a tail without one is dropped. "a\nb\n" gives
    // "a" and "b", with no empty third entry.
    for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(file.substr(start, nl - start));
    return lines;
}

// A key or signature file with one line replaced.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
    std::vector<std::string> lines = lines_of(file);
    // The index counts from zero, and at() throws if the file has fewer lines, so a bad index
    // cannot pass unnoticed.
    lines.at(index) = line;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(Minisign, signatures_made_by_the_minisign_program_verify_in_both_formats) {
    SigningKey key;
    for (auto format : {SigFormat::Prehashed, SigFormat::Legacy}) {
        const auto sig = parse_minisign_signature(key.sign(kSignedBuild, "version:1.4.6", format));
        // Has to be an ASSERT, since the lines below dereference sig.
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, format == SigFormat::Prehashed);
        EXPECT_EQ(sig->trusted_comment, "version:1.4.6");
        const Status verified = check(key, key.sign(kSignedBuild, "", format), kSignedBuild);
        EXPECT_TRUE(verified) << verified.error();
    }
}

TEST(Minisign, line_ends_with_carriage_returns_are_read_like_plain_ones) {
    SigningKey key;
    std::string file = key.signature_file(kSignedBuild);
    std::string crlf;
    // The conversion must come before base64, because the line ends under test are those inside
    // the encoded file.
    for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(check(key, base64(crlf), kSignedBuild));
}

TEST(Minisign, a_signature_fails_for_changed_data_another_key_or_a_changed_trusted_comment) {
    SigningKey key;
    SigningKey other;
    const std::string file = key.signature_file(kSignedBuild, "version:1.4.4");
    std::string changed = kSignedBuild;
    // Flips the lowest bit of the space after "new", turning it into '!'. The length stays the
    // same, so only the content can give the change away.
    changed[3] ^= 1;
    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        const char* error;
    };
    const Case cases[] = {
        {"one changed byte", base64(file), changed, "the update's signature does not match the download"},
        {"one byte cut off", base64(file), kSignedBuild.substr(0, kSignedBuild.size() - 1),
         "the update's signature does not match the download"},
        {"signed by another key", other.sign(kSignedBuild), kSignedBuild, "the update is signed by another key"},
        {"the trusted comment rewritten", base64(with_line(file, 2, "trusted comment: version:1.4.6")), kSignedBuild,
         "the signature's trusted comment is not signed by the update key"},
    };
    for (const auto& c : cases) {
        const Status verified = check(key, c.signature, c.data);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error(), c.error) << c.name;
    }
}

TEST(Minisign, malformed_keys_and_signatures_are_refused) {
    SigningKey key;
    const std::string pub = key.public_file();
    const std::string sig = key.signature_file(kSignedBuild);
    // The "Xx" entry has 2 + 40 = 42 bytes, the full size of a minisign key (2 algorithm, 8 key
    // id, 32 key), so its length gives no reason to refuse it.
    const std::string bad_keys[] = {
        "",
        "not base64 at all!",
        base64(lines_of(pub).at(1) + "\n"),                                             // no comment line
        base64(with_line(pub, 0, "comment: minisign public key")),                      // wrong comment prefix
        base64(with_line(pub, 1, "RWR6OLWa620LTImAVip6XNLE+JNlXKobKJnaOdurOwJH5WOp")),  // too short
        base64(with_line(pub, 1, base64("Xx" + std::string(40, 'k')))),                 // unknown algorithm
        key.public_file(),  // the text itself, not its base64
    };
    for (const auto& text : bad_keys) EXPECT_FALSE(parse_minisign_key(text)) << text;
    EXPECT_TRUE(parse_minisign_key(key.public_key()));

    // A signature line holds 2 + 8 + 64 = 74 bytes. "Xx" with 72 more has the right length but an
    // unknown algorithm; "ED" with 40 is a known algorithm cut short. In the substr entry, rfind
    // starts before the final newline, so it finds the one ending the third line and keeps three
    // lines.
    const std::string bad_sigs[] = {
        "",
        "bm90IGEgc2lnbmF0dXJl",  // "not a signature"
        base64(with_line(sig, 2, "comment: none")),
        base64(with_line(sig, 1, base64("Xx" + std::string(72, 's')))),
        base64(with_line(sig, 1, base64("ED" + std::string(40, 's')))),
        base64(with_line(sig, 3, "AAAA")),
        base64(sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1)),  // the global signature missing
        sig,
    };
    for (const auto& text : bad_sigs) EXPECT_FALSE(parse_minisign_signature(text)) << text;
    // The unedited file must parse, otherwise the refusals above could come from a broken starting
    // point rather than from each edit.
    EXPECT_TRUE(parse_minisign_signature(base64(sig)));
}

TEST(Minisign, the_trusted_comment_names_a_version_with_a_version_field) {
    struct Case {
        const char* comment;
        std::optional<std::string> version;
    };
    // The field counts at the start or after a tab or space, and its value ends at the next space,
    // keeping a leading "v". "myversion:" is therefore no match.
    const Case cases[] = {
        {"version:1.4.6", "1.4.6"},
        {"timestamp:1700000000\tfile:velto\tversion:v1.4.6", "v1.4.6"},
        {"release version:2.0.0 of velto", "2.0.0"},
        {"timestamp:1700000000\tfile:velto-1.4.6\thashed", std::nullopt},
        {"", std::nullopt},
        {"myversion:1.4.6", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(trusted_comment_version(c.comment), c.version) << c.comment;
}
