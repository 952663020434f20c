#include "team_client/api.h"

#include <algorithm>

#include "common/utf8.h"
#include "team_client/address.h"
#include "team_client/body_text.h"
#include "team_client/http_client.h"
#include "team_client/secret.h"
#include "team_client/status_text.h"

namespace velto {
namespace {

constexpr std::size_t kErrorBodyBytes = 200;

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A control character in the token would end the header line and let the rest of the token
// forge headers of its own.
bool is_sendable_token(const std::string& token) {
    return std::none_of(token.begin(), token.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

}  // namespace

Api::Api(const Config& config)
    : base_url_(without_trailing_slashes(config.endpoint_url)),
      token_(config.token),
      client_(std::make_unique<HttpClient>()) {}

Api::~Api() = default;

namespace {

struct Exchange {
    HttpClient& client;
    const std::string& token;

    Result<HttpAnswer> send(HttpRequest request) {
        if (!token.empty()) {
            // Plain http would show the token to everyone on the way; only this machine is spared.
            if (!is_https_or_loopback(request.url)) return fail(kPlainHttpRefusal);
            if (!is_sendable_token(token)) return fail("the access token holds control characters and cannot be sent");
            request.headers.push_back("Authorization: Bearer " + token);
            request.carries = Carries::Secret;
        }
        auto answer = client.perform(request);
        if (!answer) return fail(hide_secret(answer.error(), token));
        return answer;
    }
};

}  // namespace

Result<Json> read_answer(long status, std::string_view body, std::string_view content_type, StatusRule rule,
                         const std::string& token) {
    const std::string text = body_text(body, content_type);
    if (rule == StatusRule::Success && (status < 200 || status > 299)) {
        // Hide the token before cutting, so no part of it survives at the cut.
        const std::string shown = cut_bytes(hide_secret(text, token), kErrorBodyBytes);
        return fail(status_text(status) + ": " + shown);
    }
    if (auto value = parse_json(text)) return std::move(*value);
    // The parser quotes raw bytes of the text it stopped at, which may end mid-character.
    return fail(hide_secret("parse: " + lossy_utf8(parse_error_text(text)), token));
}

Result<Json> Api::get(const std::string& path, std::chrono::milliseconds limit, const CancelToken* cancel) {
    Exchange exchange{*client_, token_};
    auto answer =
        exchange.send({.method = HttpRequest::Method::Get, .url = base_url_ + path, .limit = limit, .cancel = cancel});
    if (!answer) return fail(answer.error());
    return read_answer(answer->status, answer->body, answer->content_type, StatusRule::Any, token_);
}

Result<Json> Api::post(const std::string& path, const Json& body, std::chrono::milliseconds limit,
                       const CancelToken* cancel) {
    Exchange exchange{*client_, token_};
    auto answer = exchange.send({.method = HttpRequest::Method::Post,
                                 .url = base_url_ + path,
                                 .headers = {"Content-Type: application/json"},
                                 .body = dump_compact(body),
                                 .limit = limit,
                                 .cancel = cancel});
    if (!answer) return fail(answer.error());
    return read_answer(answer->status, answer->body, answer->content_type, StatusRule::Success, token_);
}

}  // namespace velto
