/*
 * Plays a chat-completions server for tests. The free functions build event payloads, and answer()
 * and call_tools() string them into whole replies, which a test queues with push(). For each POST
 * the server thread's handler records the request, takes the next reply from the queue and sends
 * it as a plain body or as a chunked event stream. The test thread and the handlers share the
 * script, the recorded requests and the release flag, all guarded by mu_.
 */
#include "tests/zeph/scripted_gateway.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace velto::test {

// The additional braces make "choices" an array holding one object, the shape a streamed
// completion has.
std::string text_event(const std::string& text) {
    return dump_compact({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}});
}

std::string tool_call_event(int index, const std::string& id, const std::string& name, const std::string& arguments) {
    const Json call = {
        {"index", index}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
    return dump_compact({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

// A later piece has no id or name, so the reader must match it to its call by index.
std::string tool_args_event(int index, const std::string& arguments) {
    const Json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
    return dump_compact({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
}

std::string finish_event(const std::string& reason) {
    return dump_compact({{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}}}});
}

std::string usage_event(std::uint64_t total_tokens, std::optional<double> cost) {
    // The second part is the remainder, so an odd total still adds up: 7 is split into 3 and 4.
    Json usage = {{"prompt_tokens", total_tokens / 2},
                  {"completion_tokens", total_tokens - total_tokens / 2},
                  {"total_tokens", total_tokens}};
    // Without a cost the key is left out entirely, which a reader can tell apart from a cost of
    // zero.
    if (cost) usage["cost"] = *cost;
    return dump_compact({{"choices", Json::array()}, {"usage", usage}});
}

ScriptedReply answer(const std::vector<std::string>& pieces, std::uint64_t tokens, std::optional<double> cost) {
    ScriptedReply r;
    for (const auto& p : pieces) r.events.push_back(text_event(p));
    r.events.push_back(finish_event("stop"));
    r.events.push_back(usage_event(tokens, cost));
    r.events.push_back("[DONE]");
    return r;
}

ScriptedReply call_tools(const std::vector<std::pair<std::string, Json>>& calls, std::uint64_t tokens,
                         std::optional<double> cost) {
    // Counts across all replies in the process, so call ids stay distinct over several turns. It
    // is a plain int, so replies must be built by one thread at a time.
    static int counter = 0;
    ScriptedReply r;
    int index = 0;
    for (const auto& [name, args] : calls) {
        // A string is sent as it is, which lets a test script arguments that are not valid JSON.
        // Other values are serialised.
        const std::string text = args.is_string() ? args.get<std::string>() : dump_compact(args);
        // The arguments arrive in two pieces, as real gateways send them.
        const std::size_t half = text.size() / 2;
        r.events.push_back(tool_call_event(index, "call_s" + std::to_string(++counter), name, text.substr(0, half)));
        r.events.push_back(tool_args_event(index, text.substr(half)));
        ++index;
    }
    r.events.push_back(finish_event("tool_calls"));
    r.events.push_back(usage_event(tokens, cost));
    r.events.push_back("[DONE]");
    return r;
}

ScriptedGateway::ScriptedGateway() : server_(std::make_unique<httplib::Server>()) {
    server_->Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
        {
            // The lock must end with this block, because next() takes the same non-recursive
            // mutex. A body that does not parse is recorded as a JSON string.
            std::lock_guard lock(mu_);
            requests_.push_back({parse_json(req.body).value_or(Json(req.body)), req.get_header_value("Authorization")});
        }
        auto reply = std::make_shared<ScriptedReply>(next());
        res.status = reply->status;
        // An error status goes out with raw as its whole body, ignoring events, hang and cut_off.
        // A 200 reply with raw text takes this way too, unless it has to hang or be cut off, which
        // needs the stream below.
        if (reply->status != 200 || (!reply->raw.empty() && !reply->hang && !reply->cut_off)) {
            res.set_content(reply->raw, reply->status == 200 ? reply->content_type : "application/json");
            return;
        }
        // The provider runs after this handler has returned, so it shares ownership of the reply
        // instead of referring to a local.
        res.set_chunked_content_provider(reply->content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
            std::string body = reply->raw;
            for (const auto& e : reply->events) body += "data: " + e + "\n\n";
            if (!body.empty() && !sink.write(body.data(), body.size())) return false;
            if (reply->hang) {
                std::unique_lock lock(mu_);
                // Waiting gives up mu_, so the test can still push, read requests and release. The
                // 60 seconds are a backstop for a test that does not release.
                released_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
                return false;
            }
            // Returning false without done() drops the connection before the final chunk, so the
            // client sees a broken stream and not a finished one.
            if (reply->cut_off) return false;
            sink.done();
            return true;
        });
    });
    // Binding happens here and not in the thread, so the port and base URL are known when the
    // constructor returns.
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the scripted gateway cannot bind");
    base_url_ = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ScriptedGateway::~ScriptedGateway() {
    // Silent streams must be let go first: a handler still waiting would keep the server thread
    // from finishing, and join() would wait with it.
    release();
    server_->stop();
    thread_.join();
}

void ScriptedGateway::push(ScriptedReply reply) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(reply));
}

ScriptedReply ScriptedGateway::next() {
    std::lock_guard lock(mu_);
    // A request beyond the script gets an error that says so, so an unexpected extra request fails
    // quickly instead of hanging.
    if (script_.empty()) {
        ScriptedReply r;
        r.status = 500;
        r.raw = R"({"error":{"message":"the script has no more replies"}})";
        return r;
    }
    ScriptedReply r = std::move(script_.front());
    script_.pop_front();
    return r;
}

std::vector<GatewayRequest> ScriptedGateway::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t ScriptedGateway::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

void ScriptedGateway::release() {
    {
        std::lock_guard lock(mu_);
        // The flag is not reset, so a silent reply that starts after this ends at once.
        released_ = true;
    }
    released_cv_.notify_all();
}

}  // namespace velto::test
