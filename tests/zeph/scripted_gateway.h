#pragma once
// A chat-completions endpoint on 127.0.0.1 that plays a script: each request gets the next
// scripted reply (a stream of events, an HTTP error, garbage, a cut-off or a silent stream).
// Every request is recorded. Thread-safe.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace httplib {
class Server;
}

namespace velto::test {

struct ScriptedReply {
    int status = 200;
    std::string content_type = "text/event-stream";
    // Each is sent as one event: "data: <text>" and a blank line.
    std::vector<std::string> events;
    // When set, sent as the body instead of events.
    std::string raw;
    // After the events: drop the connection without ending the stream.
    bool cut_off = false;
    // After the events: stay open and silent until the gateway is released or stops.
    bool hang = false;
};

// Event payloads of a streamed chat completion.
std::string text_event(const std::string& text);
std::string tool_call_event(int index, const std::string& id, const std::string& name, const std::string& arguments);
// A later piece of a call's arguments.
std::string tool_args_event(int index, const std::string& arguments);
std::string finish_event(const std::string& reason);
std::string usage_event(std::uint64_t total_tokens, std::optional<double> cost = std::nullopt);

// A whole reply that only talks, or only calls tools (each {name, arguments}).
ScriptedReply answer(const std::vector<std::string>& pieces, std::uint64_t tokens = 10,
                     std::optional<double> cost = std::nullopt);
ScriptedReply call_tools(const std::vector<std::pair<std::string, Json>>& calls, std::uint64_t tokens = 10,
                         std::optional<double> cost = std::nullopt);

struct GatewayRequest {
    Json body;
    std::string authorization;
};

class ScriptedGateway {
public:
    ScriptedGateway();
    ~ScriptedGateway();

    // Base URL to put in zeph's settings, "http://127.0.0.1:<port>/v1".
    std::string base_url() const { return base_url_; }

    void push(ScriptedReply reply);
    std::vector<GatewayRequest> requests() const;
    std::size_t request_count() const;
    // Ends every silent stream.
    void release();

private:
    ScriptedReply next();

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string base_url_;
    mutable std::mutex mu_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::deque<ScriptedReply> script_;
    std::vector<GatewayRequest> requests_;
};

}  // namespace velto::test
