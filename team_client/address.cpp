#include "team_client/address.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace velto {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The address as libcurl's URL parser reads it; nothing when it does not read. No scheme is
// guessed: an address must name its own.
Url parse(const std::string& url) {
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
    return parsed;
}

// One part of a parsed address ("" when it has none). The scheme comes back in lower case, a
// host with its percent-encoding and numeric IPv4 forms undone.
std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

bool is_loopback_ip(const std::string& ip) {
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped address reaches the IPv4 address it carries.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_this_machine(const std::string& url) {
    const Url parsed = parse(url);
    if (!parsed || !is_web_scheme(url_part(parsed.get(), CURLUPART_SCHEME))) return false;
    // A zone names an interface: the address is still this machine's, but nothing here needs one.
    if (!url_part(parsed.get(), CURLUPART_ZONEID).empty()) return false;
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return is_loopback_ip(host.substr(1, host.size() - 2));
    // libcurl hands a numeric IPv4 host back as a dotted quad; anything else is a name.
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return is_loopback_ip(host);
    return lower(host) == "localhost";
}

bool is_https_or_loopback(const std::string& url) {
    const Url parsed = parse(url);
    if (!parsed) return false;
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (scheme == "https") return !url_part(parsed.get(), CURLUPART_HOST).empty();
    return scheme == "http" && is_this_machine(url);
}

bool is_web_address(const std::string& url) {
    const Url parsed = parse(url);
    return parsed && is_web_scheme(url_part(parsed.get(), CURLUPART_SCHEME)) &&
           !url_part(parsed.get(), CURLUPART_HOST).empty();
}

std::string shown_host(const std::string& url) {
    const Url parsed = parse(url);
    if (!parsed) return {};
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    const std::string port = url_part(parsed.get(), CURLUPART_PORT);
    return port.empty() ? host : host + ":" + port;
}

std::optional<std::string> resolve_address(const std::string& base, const std::string& reference) {
    Url parsed = parse(base);
    if (!parsed) return std::nullopt;
    // Setting a relative address on a handle that holds one resolves it against that one.
    if (curl_url_set(parsed.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string url = url_part(parsed.get(), CURLUPART_URL);
    if (url.empty()) return std::nullopt;
    return url;
}

}  // namespace velto
