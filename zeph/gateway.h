#pragma once
// One streamed request to an OpenAI-compatible chat-completions endpoint. Stateless; every call
// uses its own connection, so calls on different threads do not meet.
#include <chrono>
#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "zeph/cancel.h"
#include "zeph/chat_stream.h"

namespace velto::zeph {

struct GatewayConfig {
    // Base URL such as "https://gateway.example/v1"; "/chat/completions" is added.
    std::string base_url;
    // Sent as a bearer token; empty: no authorization (a local model server needs none).
    std::string key;
    std::chrono::milliseconds idle{120'000};
    std::chrono::milliseconds total{600'000};
};

// Checks a base URL: https, or http to this machine only when there is a key to send (the key
// must not cross a network in clear); with no key, any http(s) address. The error is a sentence
// for the user.
Status check_gateway_url(const std::string& url, bool with_key);

// Sends `body` (stream is switched on here) and passes the reply's text to `on_text` as it
// streams. Every failure, a cancel included, is one sentence for the user; the caller tells a
// cancel from a failure by its token.
Result<ModelReply> stream_chat(const GatewayConfig& config, Json body,
                               const std::function<void(const std::string&)>& on_text, const CancelToken& cancel);

// Starts the HTTP library once per process, before any thread calls stream_chat.
void init_gateway_library();

}  // namespace velto::zeph
