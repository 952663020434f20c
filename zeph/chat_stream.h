#pragma once
// Turns the events of a streamed chat completion into the model's reply: its text (passed on
// piece by piece as it arrives), the tool calls it asks for and the usage figures.
// One instance per model request; not thread-safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velto::zeph {

struct ToolCall {
    std::string id;
    std::string name;
    // The arguments as the model wrote them: JSON text, or not.
    std::string arguments;
};

struct Usage {
    std::uint64_t tokens = 0;
    // Present when the gateway reports what the request cost.
    std::optional<double> cost;
    std::string currency = "USD";
};

struct ModelReply {
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::string finish_reason;
    std::optional<Usage> usage;
};

class ChatStream {
public:
    explicit ChatStream(std::function<void(const std::string&)> on_text) : on_text_(std::move(on_text)) {}

    // The data of one event. Fails with a sentence for the user when the data is not a chunk of a
    // chat completion or reports an error.
    Status on_data(std::string_view data);

    // True once the reply has said it is finished (a finish reason or the "[DONE]" marker).
    bool complete() const { return done_ || !reply_.finish_reason.empty(); }
    // True once the "[DONE]" marker came: nothing more is to be read.
    bool ended() const { return done_; }

    ModelReply take() { return std::move(reply_); }

private:
    void add_tool_delta(const Json& delta);

    std::function<void(const std::string&)> on_text_;
    ModelReply reply_;
    bool done_ = false;
};

// The gateway's own words from an error body or event, on one line and at most `max` bytes;
// empty when there are none.
std::string gateway_detail(const Json& body, std::size_t max = 160);

}  // namespace velto::zeph
