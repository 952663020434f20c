#pragma once
// Reading web addresses: may a secret or an update travel to it, and relative addresses.
// Stateless; thread-safe.
#include <optional>
#include <string>

namespace velto {

// True for an https address, or an http one whose host is this machine (127.0.0.1, localhost or
// [::1]); false for anything else, including text that is not an address.
bool is_https_or_loopback(const std::string& url);

// `reference` read against the address `base`; nothing when either cannot be read as an address.
std::optional<std::string> resolve_address(const std::string& base, const std::string& reference);

}  // namespace velto
