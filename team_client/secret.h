#pragma once
// Keeping a secret (the access token, the gateway key) out of every text a person, the page or
// the server may see.
// Stateless; thread-safe.
#include <string>

namespace velto {

// `text` with every occurrence of `secret` replaced by "[hidden]"; unchanged when `secret` is empty.
std::string hide_secret(std::string text, const std::string& secret);

}  // namespace velto
