#pragma once
// One blocking HTTP exchange at a time over libcurl. Only this file's .cpp includes curl.
// Not thread-safe: one HttpClient belongs to one thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "team_client/connection_rules.h"

namespace velto {

// Bodies above a request's cap are refused while reading, so a runaway answer cannot exhaust
// memory; this is the cap unless a request sets its own.
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;

struct HttpRequest {
    enum class Method { Get, Post };
    Method method = Method::Get;
    std::string url;
    // Whole header lines, "Name: value".
    std::vector<std::string> headers;
    std::optional<std::string> body;
    // Covers connecting, sending and reading the whole answer.
    std::chrono::milliseconds limit{0};
    // A larger answer body is refused while it is read.
    std::size_t max_bytes = kMaxAnswerBytes;
    // Redirects are followed only to HTTPS addresses, at most five times, and never by a request
    // that carries a secret: its answer is the redirect itself.
    bool follow_redirects = false;
    // A request with a secret in its headers is routed by ConnectionRules' rules for secrets.
    Carries carries = Carries::Nothing;
    // When given and cancelled, the exchange ends within about a second, even mid-wait, with
    // kAbandonedText.
    const CancelToken* cancel = nullptr;
};

inline constexpr const char* kAbandonedText = "the request was abandoned";

struct HttpAnswer {
    long status = 0;
    // The answer's Content-Type header, empty when it has none.
    std::string content_type;
    std::string body;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The answer, whatever its status, or libcurl's text for a request that could not complete.
    Result<HttpAnswer> perform(const HttpRequest& request);

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace velto
