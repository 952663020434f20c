/*
 * Makes release keys, writes and reads them in minisign's text format, and signs data with them. A
 * key file is a comment line followed by a base64 line of packed fields, so writer and reader must
 * agree on each offset. Keys are stored without a password, and a checksum over the key fields
 * lets the reader notice damage. Buffers that held the raw secret are wiped after use.
 */
#include "team_server/releases/release_key.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "common/files.h"
#include "update/minisign.h"

namespace velto::teamserver {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
// Secret key fields: algorithm, key derivation, checksum algorithm, salt, two limits, then the key
// id, the secret key and a checksum of the three.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// A longer file is refused rather than cut.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// Repeated calls do no harm: sodium_init returns 1 when the library is already set up, and only a
// negative value is a failure.
void sodium_ready() {
    if (sodium_init() < 0) throw std::runtime_error("the signing library could not start");
}

std::string bytes_of(const unsigned char* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::string hex_id(const std::array<unsigned char, 8>& id) {
    // minisign shows the key id as one little-endian number.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Walks from the last byte to the first; testing before the decrement keeps the unsigned index
    // from passing below 0. Id bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
    for (std::size_t i = id.size(); i-- > 0;) {
        out += digits[id[i] >> 4];
        out += digits[id[i] & 0xF];
    }
    return out;
}

// Covers the algorithm mark, the key id and the secret key, in that order. Writer and reader both
// use it, so a change here makes existing key files with a checksum fail to load.
std::array<unsigned char, 32> checksum(const ReleaseKey& key) {
    std::array<unsigned char, 32> out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out.size());
    const unsigned char algorithm[2] = {'E', 'd'};
    crypto_generichash_update(&state, algorithm, sizeof algorithm);
    crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
    crypto_generichash_update(&state, key.secret_key.data(), key.secret_key.size());
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
}

}  // namespace

std::string to_base64(std::string_view bytes) {
    // The length macro counts a terminating NUL, which is dropped below: 3 bytes need 5 here and
    // end as 4 characters.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

ReleaseKey generate_release_key() {
    sodium_ready();
    ReleaseKey key;
    randombytes_buf(key.key_id.data(), key.key_id.size());
    crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
    return key;
}

std::string secret_key_file(const ReleaseKey& key) {
    sodium_ready();
    std::string raw = "Ed";
    raw += std::string(2, '\0');  // no key derivation: the key is stored without a password
    raw += "B2";
    // Salt and the two limits only matter to a key derivation, so they stay zero but keep their
    // places.
    raw += std::string(32 + 8 + 8, '\0');
    raw += bytes_of(key.key_id.data(), key.key_id.size());
    raw += bytes_of(key.secret_key.data(), key.secret_key.size());
    const auto sum = checksum(key);
    raw += bytes_of(sum.data(), sum.size());
    std::string text = std::string(kUntrusted) + "velto release secret key\n" + to_base64(raw) + "\n";
    // Wipes the packed copy only. The returned text still contains the secret key, and the caller
    // has to look after it.
    sodium_memzero(raw.data(), raw.size());
    return text;
}

// Packs 2 + 8 + 32 = 42 bytes, which become 56 base64 characters. The id in the comment is for
// people; the packed one is what belongs to the key.
std::string public_key_file(const ReleaseKey& key) {
    const std::string raw =
        "Ed" + bytes_of(key.key_id.data(), key.key_id.size()) + bytes_of(key.public_key.data(), key.public_key.size());
    return std::string(kUntrusted) + "minisign public key " + hex_id(key.key_id) + "\n" + to_base64(raw) + "\n";
}

Result<ReleaseKey> parse_secret_key_file(std::string_view text) {
    sodium_ready();
    const Error bad = fail("this is not a minisign secret key file");
    const auto lines = minisign_lines(text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return bad;
    std::string raw(kSecretKeyBytes + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // No characters are skipped. Since an end pointer is passed, decoding may stop early without
    // an error, so the end must also be the line's end and the length exactly 158 bytes.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), lines[1].data(), lines[1].size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != lines[1].data() + lines[1].size() || length != kSecretKeyBytes)
        return bad;
    const std::string_view fields(raw.data(), length);
    if (fields.substr(0, 2) != "Ed" || fields.substr(4, 2) != "B2") return bad;
    // The view is given its length because a bare literal would end at its first NUL and compare
    // as empty.
    if (fields.substr(2, 2) != std::string_view("\0\0", 2))
        return fail(
            "the key is protected by a password; use a key made without one "
            "(velto-server release keygen, or minisign -G -W)");
    ReleaseKey key;
    // Skips to byte 54. The key id fills 54 to 61, the secret key 62 to 125 and the checksum 126
    // to 157.
    std::size_t at = 2 + 2 + 2 + 32 + 8 + 8;
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(at), 8, key.key_id.begin());
    at += 8;
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(at), 64, key.secret_key.begin());
    at += 64;
    std::array<unsigned char, 32> stored{};
    std::copy_n(raw.begin() + static_cast<std::ptrdiff_t>(at), 32, stored.begin());
    sodium_memzero(raw.data(), raw.size());
    // minisign leaves the checksum of a key without a password empty; ours carry one.
    const bool unchecked = std::all_of(stored.begin(), stored.end(), [](unsigned char b) { return b == 0; });
    if (!unchecked && stored != checksum(key))
        return fail("the secret key file is damaged (its checksum does not match)");
    // The file has no public key field of its own, so it is taken from the secret key.
    crypto_sign_ed25519_sk_to_pk(key.public_key.data(), key.secret_key.data());
    return key;
}

Result<ReleaseKey> read_secret_key_file(const std::filesystem::path& path) {
    auto text = read_regular_file(
        path,
        BoundedRead{.max_bytes = kMaxKeyFileBytes, .final_link = FinalLink::Follow, .oversize = Oversize::Refuse});
    if (!text) return fail("cannot read the key " + path.string() + ": " + text.error());
    auto key = parse_secret_key_file(*text);
    // Wiped before the result is tested, so a refused file's text is cleared too.
    sodium_memzero(text->data(), text->size());
    if (!key) return fail(path.string() + ": " + key.error());
    return key;
}

// Signs twice: first the 64-byte hash of the data, then that signature joined with the trusted
// comment. The second ties the comment to this signature, so changing either breaks it. The
// comment must be a single line, as the result is read by lines.
std::string sign_file(const ReleaseKey& key, std::string_view data, const std::string& trusted_comment) {
    sodium_ready();
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, hash, sizeof hash, key.secret_key.data());

    std::string signed_comment = bytes_of(signature, sizeof signature) + trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), key.secret_key.data());

    // "ED" marks a signature over the hash, unlike the "Ed" in the key files.
    const std::string raw =
        "ED" + bytes_of(key.key_id.data(), key.key_id.size()) + bytes_of(signature, sizeof signature);
    return std::string(kUntrusted) + "signature from velto release key\n" + to_base64(raw) + "\n" +
           "trusted comment: " + trusted_comment + "\n" + to_base64(bytes_of(global, sizeof global)) + "\n";
}

}  // namespace velto::teamserver
