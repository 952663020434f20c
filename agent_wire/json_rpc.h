#pragma once
// JSON-RPC 2.0 envelopes as both ends of the agent protocol build and read them. Pure functions;
// thread-safe. Every value is a `Json`, whose keys print sorted, so a message prints the same
// however it was built.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velto::rpc {

// The error codes either end sends.
enum class ErrorCode : int {
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
    // The agent's own: the turn failed; the sentence is in the chat.
    TurnFailed = -32000,
    ResourceNotFound = -32002,
};

// A request that expects an answer carrying `id`.
Json request(const Json& id, std::string_view method, Json params);
// A notification: no id, never answered.
Json notification(std::string_view method, Json params);
// The answers to a request.
Json result(const Json& id, Json value);
Json error(const Json& id, ErrorCode code, std::string message);

// True for a request: a "method" text and an "id", and no "result" or "error".
bool is_request(const Json& message);
// True when the message carries a "result" or an "error".
bool is_answer(const Json& message);
// The id of an answer when it is a non-negative integer (the only ids the client gives).
std::optional<std::uint64_t> answer_id(const Json& message);
// An id a request may carry and its answer may echo: a text, a number or null.
bool is_usable_id(const Json& id);

// The caller's side of matching answers to requests: its ids, numbered from 1, and the answers that
// came for an id nobody waits for any more, kept aside (at most kMaxSetAside, oldest ids dropped
// first) so that they are never taken for a newer call's. Owned by one thread.
class CallIds {
public:
    static constexpr std::size_t kMaxSetAside = 256;
    // The id of the next request. An answer set aside under it came before its request was ever
    // sent, so it cannot be its answer and goes.
    std::uint64_t next();
    void set_aside(std::uint64_t id, Json answer);
    std::size_t set_aside_count() const { return set_aside_.size(); }

private:
    std::map<std::uint64_t, Json> set_aside_;
    std::uint64_t last_ = 0;
};

}  // namespace velto::rpc
