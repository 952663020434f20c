#pragma once
// Minisign public keys and signatures, checked with libsodium's Ed25519. Keys and signatures
// arrive as the base64 of their whole file text. Stateless; thread-safe.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velto {

struct MinisignKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> public_key{};
};

struct MinisignSignature {
    // "ED" signs the BLAKE2b-512 hash of the file; the legacy "Ed" signs the file itself.
    bool prehashed = false;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    // Signs the signature followed by the trusted comment.
    std::array<unsigned char, 64> global_signature{};
};

// A minisign file's lines without their line ends (LF or CRLF); trailing empty lines dropped.
std::vector<std::string_view> minisign_lines(std::string_view text);

Result<MinisignKey> parse_minisign_key(std::string_view base64_file);
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

// Succeeds only when the key made both the signature of `data` and the one over the trusted
// comment.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data);

// The value of the first "<name>:<value>" field of a trusted comment (fields are separated by tabs
// or spaces); nothing when it has none. Releases name "version", "platform" and "program".
std::optional<std::string> trusted_comment_field(std::string_view trusted_comment, std::string_view name);

// The version a trusted comment names with a "version:<v>" field; nothing when it names none.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

}  // namespace velto
