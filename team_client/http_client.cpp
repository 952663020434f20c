#include "team_client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace velto {
namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
    std::size_t max_bytes = kMaxAnswerBytes;
    std::string body;
    bool too_large = false;
};

// "32 MiB" for whole mebibytes, "1000 bytes" otherwise.
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (n > sink->max_bytes - sink->body.size()) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, n);
    return n;
}

// libcurl asks this about once a second even while it waits; non-zero ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const CancelToken*>(user)->cancelled() ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// libcurl guesses "http://" for a URL without a scheme; a request must name its scheme.
std::optional<std::string> url_problem(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return "out of memory";
    const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    curl_url_cleanup(parsed);
    if (rc == CURLUE_OK) return std::nullopt;
    return std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + " (" + curl_url_strerror(rc) + ")";
}

}  // namespace

struct HttpClient::Handle {
    CURL* easy = nullptr;
    ~Handle() {
        if (easy) curl_easy_cleanup(easy);
    }
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {
    global_init_once();
    handle_->easy = curl_easy_init();
}

HttpClient::~HttpClient() = default;

Result<HttpAnswer> HttpClient::perform(const HttpRequest& request) {
    CURL* easy = handle_->easy;
    if (!easy) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
    if (auto problem = url_problem(request.url)) return fail(*problem);
    if (request.cancel && request.cancel->cancelled()) return fail(kAbandonedText);

    curl_easy_reset(easy);
    HeaderList headers;
    for (const auto& line : request.headers)
        if (!headers.add(line)) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    // libcurl would add "Expect: 100-continue" to larger bodies and stall on servers that ignore it.
    if (request.body && !headers.add("Expect:")) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

    Sink sink{.max_bytes = request.max_bytes};
    char error_text[CURL_ERROR_SIZE] = {};
    // A zero limit would mean "no limit" to libcurl.
    const long limit_ms = std::max<long>(1, static_cast<long>(request.limit.count()));

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    ConnectionRules rules;
    if (auto routed = rules.apply(easy, request.url, request.carries); !routed) return fail(routed.error());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);     // signals do not mix with threads
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);  // a request's last small packet goes out at once
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit_ms);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    // A secret is sent to the address it was given for and nowhere a server points it to.
    if (request.follow_redirects && request.carries == Carries::Nothing) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (request.cancel) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<CancelToken*>(request.cancel));
    }
    if (request.method == HttpRequest::Method::Post) {
        const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(easy);
    // The handle keeps pointers to our locals; drop them before they go out of scope.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) {
        if (rules.peer_refused()) return fail(kNotThisMachine);
        if (code == CURLE_ABORTED_BY_CALLBACK) return fail(kAbandonedText);
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
            return fail("the answer is larger than " + size_text(request.max_bytes));
        return fail(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
    }

    HttpAnswer answer;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
    char* content_type = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
        answer.content_type = content_type;
    answer.body = std::move(sink.body);
    return answer;
}

}  // namespace velto
