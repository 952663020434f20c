#include "server/address.h"

#include <curl/curl.h>

#include <memory>

namespace velto {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed address, as libcurl reads it (scheme and host come back in lower case).
std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

bool is_https_or_loopback(const std::string& url) {
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<std::string> resolve_address(const std::string& base, const std::string& reference) {
    Url parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a relative address on a handle that holds one resolves it against that one.
    if (curl_url_set(parsed.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string url = url_part(parsed.get(), CURLUPART_URL);
    if (url.empty()) return std::nullopt;
    return url;
}

}  // namespace velto
