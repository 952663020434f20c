#include "update/download.h"

#include <curl/curl.h>

#include <memory>

#include "server/http_client.h"
#include "server/status_text.h"

namespace velto {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed address, as libcurl reads it (scheme and host come back in lower case).
std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

bool is_allowed_update_address(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    const std::string host = url_part(parsed.get(), CURLUPART_HOST);
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

Result<std::string> download_update_file(const std::string& url, std::chrono::milliseconds limit,
                                         std::size_t max_bytes) {
    if (!is_allowed_update_address(url)) return fail("download: the address is not HTTPS");
    HttpClient client;
    auto answer = client.perform({.method = HttpRequest::Method::Get,
                                  .url = url,
                                  .limit = limit,
                                  .max_bytes = max_bytes,
                                  .follow_redirects = true});
    if (!answer) return fail("download: " + answer.error());
    if (answer->status < 200 || answer->status > 299) return fail("download: the server answered " + status_text(answer->status));
    return std::move(answer->body);
}

}  // namespace velto
