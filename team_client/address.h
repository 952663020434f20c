#pragma once
// Reading web addresses the way libcurl reads them (its own URL parser does the reading): is this
// machine the one an address leads to, may a secret or an update travel to it, and relative
// addresses. The app and zeph both judge here. Stateless; thread-safe.
#include <optional>
#include <string>

namespace velto {

// True only when libcurl, given `url`, connects to this machine for certain: an http(s) address
// whose host, as libcurl reads it (user names, percent-encoding and odd numeric forms such as
// 2130706433 or 0x7f.1 undone), is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z) or the
// name "localhost", which libcurl resolves by itself. Anything in doubt is false: a trailing dot,
// an IPv6 zone, another name ending in "localhost", 0.0.0.0, text that is not an address.
bool is_this_machine(const std::string& url);

// True for an https address, or an http one that is_this_machine; false for anything else,
// including text that is not an address.
bool is_https_or_loopback(const std::string& url);

// True for an IP address written without brackets ("127.0.0.2", "::1", "::ffff:127.0.0.1") that
// is a loopback address.
bool is_loopback_ip(const std::string& ip);

// True for an http or https address with a host, as libcurl reads it.
bool is_web_address(const std::string& url);

// The host of an address, with ":port" when the address names one, for messages: never its user
// name or password. Empty when it cannot be read as an address.
std::string shown_host(const std::string& url);

// `reference` read against the address `base`; nothing when either cannot be read as an address.
std::optional<std::string> resolve_address(const std::string& base, const std::string& reference);

}  // namespace velto
