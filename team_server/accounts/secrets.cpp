/*
 * Makes random secrets and hashes and compares them, using OpenSSL. Failure of the generator or
 * the hash throws, so no caller goes on with a weak or empty value.
 */
#include "team_server/accounts/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace velto::teamserver {
namespace {

std::string to_hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, so the byte 0xA7 becomes "a7" and the text is twice as long as the
        // data.
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // Without a working generator no secret may be made at all.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
        throw std::runtime_error("the system's random generator failed");
    return to_hex(buf.data(), buf.size());
}

std::string new_access_token() { return "velto-" + random_hex(16); }

std::string secret_hash(std::string_view secret) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(secret.data(), secret.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return to_hex(digest, size);
}

bool same_secret(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp needs equal lengths. Its time does not depend on where the bytes differ; this
    // early return tells only that the lengths do.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velto::teamserver
