#pragma once
// Random secrets, their stored hashes and constant-time comparison. Thread-safe (stateless).
#include <string>
#include <string_view>

namespace velto::teamserver {

// `bytes` random bytes from the system's generator, as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);

// An access token for the app: the product word, a hyphen and 32 hexadecimal digits.
std::string new_access_token();

// SHA-256 of the text, lower-case hexadecimal. Secrets are stored only in this form.
std::string secret_hash(std::string_view secret);

// Equal texts, in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace velto::teamserver
