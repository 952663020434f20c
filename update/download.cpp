/*
 * Fetches a file by HTTP GET into memory and returns its body, or an error text that starts with
 * "download: ". An address that is neither HTTPS nor loopback is refused before a request is made.
 */
#include "update/download.h"

#include "team_client/address.h"
#include "team_client/http_client.h"
#include "team_client/status_text.h"

namespace velto {

bool is_allowed_update_address(const std::string& url) { return is_https_or_loopback(url); }

Result<std::string> download_update_file(const std::string& url, std::chrono::milliseconds limit, std::size_t max_bytes,
                                         const CancelToken* cancel) {
    if (!is_allowed_update_address(url)) return fail("download: the address is not HTTPS");
    HttpClient client;
    auto answer = client.perform({.method = HttpRequest::Method::Get,
                                  .url = url,
                                  .limit = limit,
                                  .max_bytes = max_bytes,
                                  .follow_redirects = true,
                                  .cancel = cancel});
    if (!answer) return fail("download: " + answer.error());
    // An error status still comes with an answer, whose body must not pass for the file: a 404
    // page is refused here.
    if (answer->status < 200 || answer->status > 299)
        return fail("download: the server answered " + status_text(answer->status));
    return std::move(answer->body);
}

}  // namespace velto
