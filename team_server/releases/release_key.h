#pragma once
// The release signing key in minisign's file formats (a secret key file without a password, its
// public key file) and minisign signatures made with it, by libsodium. Stateless; thread-safe.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velto::teamserver {

struct ReleaseKey {
    std::array<unsigned char, 8> key_id{};
    // libsodium's Ed25519 secret key: the seed followed by the public key.
    std::array<unsigned char, 64> secret_key{};
    std::array<unsigned char, 32> public_key{};
};

ReleaseKey generate_release_key();

// The secret key file's text, and the public key file's text.
std::string secret_key_file(const ReleaseKey& key);
std::string public_key_file(const ReleaseKey& key);

// Reads a secret key file (minisign's format, made without a password); the error says why not.
Result<ReleaseKey> parse_secret_key_file(std::string_view text);
Result<ReleaseKey> read_secret_key_file(const std::filesystem::path& path);

// The signature file's text for `data`: its BLAKE2b-512 hash signed, then the signature and the
// trusted comment signed together.
std::string sign_file(const ReleaseKey& key, std::string_view data, const std::string& trusted_comment);

// Base64, standard alphabet with padding.
std::string to_base64(std::string_view bytes);

}  // namespace velto::teamserver
