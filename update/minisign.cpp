/*
 * Parses minisign keys and signatures and checks a download against them with libsodium. Each
 * parser decodes the outer base64, splits the text with minisign_lines, then decodes the inner
 * base64 and cuts it at fixed offsets once its length has been checked. verify_minisign takes both
 * parsed values, and the trusted comment's fields carry authority only after it has succeeded.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace velto {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
    // The static runs the initialisation once, even with several threads; sodium_init returns 1
    // when the library was already set up, hence the test for >= 0.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Base64 with padding; whitespace is skipped only where a caller allows it.
std::optional<std::string> from_base64(std::string_view text, const char* ignore) {
    // An upper bound, cut to the real length below: 56 characters get 56 / 4 * 3 + 3 = 45 bytes,
    // enough for the 42 of a key.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, libsodium reports success even when it stops at a foreign
    // character; comparing end with the end of the text is what rejects trailing garbage.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Reads exactly N bytes, so callers must check the length of the source first.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
    std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view base64_file) {
    const Error bad = fail("the update key is not a minisign public key");
    const auto file = from_base64(base64_file, " \t\r\n");
    if (!file) return bad;
    const auto lines = minisign_lines(*file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad;
    const auto raw = from_base64(lines[1], nullptr);
    // 42 bytes are 2 of algorithm, 8 of key id and 32 of public key.
    if (!raw || raw->size() != 42 || std::string_view(*raw).substr(0, 2) != "Ed") return bad;
    MinisignKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.public_key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file) {
    const Error bad = fail("the update's signature is not a minisign signature");
    const auto file = from_base64(base64_file, " \t\r\n");
    if (!file) return bad;
    const auto lines = minisign_lines(*file);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return bad;
    const auto raw = from_base64(lines[1], nullptr);
    const auto global = from_base64(lines[3], nullptr);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
    // 64.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return bad;
    const std::string_view algorithm = std::string_view(*raw).substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") return bad;

    MinisignSignature sig;
    sig.prehashed = algorithm == "ED";
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    // The prefix is dropped because the global signature covers only the text after it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_bytes(sig.global_signature, *global);
    return sig;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
    if (!sodium_ready()) return fail("the signature checker could not start");
    // Compared before any signature so that a changed key gets its own message rather than a
    // mismatch.
    if (sig.key_id != key.key_id) return fail("the update is signed by another key");

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    unsigned char hash[crypto_generichash_BYTES_MAX];
    const unsigned char* message = bytes;
    unsigned long long message_size = data.size();
    if (sig.prehashed) {
        crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
        message = hash;
        message_size = sizeof hash;
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message, message_size, key.public_key.data()) != 0)
        return fail("the update's signature does not match the download");

    // The signed message is the 64 raw signature bytes followed by the comment, which ties the
    // comment to this download: one taken from another release fails here.
    std::string signed_comment(sig.signature.begin(), sig.signature.end());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.public_key.data()) != 0)
        return fail("the signature's trusted comment is not signed by the update key");
    return ok_status();
}

// With the name "version", the comment "version:1.2.3 platform:x" gives "1.2.3", while
// "versions:1" is passed over because the colon must follow the name directly. A bare "version:"
// gives an empty text, not nothing.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const auto sep = comment.find_first_of("\t ");
        const std::string_view field = comment.substr(0, sep);
        if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (sep == std::string_view::npos) break;
        comment.remove_prefix(sep + 1);
    }
    return std::nullopt;
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
    return trusted_comment_field(comment, "version");
}

// The views point into text, which must outlive them. Empty lines in the middle are kept and count
// towards the 2 or 4 lines the parsers expect.
std::vector<std::string_view> minisign_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace velto
