#pragma once
// The client of the team server: one request at a time, each waiting for the whole answer.
// Built afresh from a Config copy for each exchange and used by one thread; not thread-safe.
// Error texts never hold the access token, and the token travels only over https or to this
// machine's loopback address.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/json.h"
#include "common/result.h"
#include "state/config.h"

namespace velto {

class HttpClient;

// The error of every request that would carry the token over plain http to another machine.
inline constexpr const char* kPlainHttpRefusal = "use an https address: the token is never sent over plain http";

enum class StatusRule { Any, Success };
// An answer's value: its body decoded by its declared character set and parsed. Under
// StatusRule::Success a status outside 2xx is the error "<status text>: <body cut to 200 bytes>";
// a body that is not JSON is "parse: ..." with the parser's complaint. No error holds `token`.
Result<Json> read_answer(long status, std::string_view body, std::string_view content_type, StatusRule rule,
                         const std::string& token);

class Api {
public:
    explicit Api(const Config& config);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Any status whose body parses as JSON gives its value; otherwise "parse: ..." or the
    // transport's error text. A cancelled `cancel` ends the exchange, even mid-wait.
    Result<Json> get(const std::string& path, std::chrono::milliseconds limit, const CancelToken* cancel = nullptr);
    // A status outside 2xx is an error "<status text>: <body cut to 200 bytes>"; otherwise as get.
    Result<Json> post(const std::string& path, const Json& body, std::chrono::milliseconds limit,
                      const CancelToken* cancel = nullptr);

    const std::string& base_url() const { return base_url_; }

private:
    std::string base_url_;
    std::string token_;
    std::unique_ptr<HttpClient> client_;
};

}  // namespace velto
