/*
 * Serves JSON-RPC over two file descriptors, one message to a line, for a client that holds chat
 * sessions with the agent. The calling thread reads and answers requests, while prompts go through
 * a channel to one worker thread that runs the turns one after another, so a cancel can be read
 * while a turn runs. Each accepted prompt has a cancel token filed under its session until its
 * turn is over. Both threads write through one locked writer and share the token lists under a
 * mutex. When input ends, the tokens are cancelled, the channel is closed and the worker is
 * joined, in that order.
 */
#include "tools/zeph/acp_server.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/version.h"
#include "tools/zeph/agent_loop.h"

namespace velto::zeph {

namespace {

// A longer line is not read; its request is answered with an error.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
constexpr int kParseError = -32700, kInvalidRequest = -32600, kMethodNotFound = -32601, kInvalidParams = -32602,
              kInternalError = -32603, kTurnFailed = -32000;

// Lines come from both the reading thread and the worker, so each goes out whole under the lock
// and two messages cannot mix. After one failed write the rest are dropped, since part of a line
// may already be out.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    void write(const Json& message) {
        std::string line = dump_compact(message);
        line.push_back('\n');
        std::lock_guard lock(mu_);
        if (broken_) return;
        if (!write_all(fd_, line)) {
            broken_ = true;
            std::cerr << "zeph: the client's end of the output is gone\n";
        }
    }

    bool broken() {
        std::lock_guard lock(mu_);
        return broken_;
    }

private:
    std::mutex mu_;
    int fd_;
    bool broken_ = false;
};

// Held by shared_ptr from both the session map and the queued jobs. id and root are set before the
// session is put in the map and not changed afterwards, so both threads can read them without a
// lock.
struct Session {
    std::string id;
    std::filesystem::path root;
    // Only the worker thread touches the conversation.
    Json messages;
};

// One queued turn. id is the request id that the final response must carry; cancel is a copy of
// the token filed in outstanding_, which forget() later finds again with same_as.
struct PromptJob {
    Json id;
    std::shared_ptr<Session> session;
    std::string text;
    CancelToken cancel;
};

// Drawn from the system's random source each time, so sessions share no generator.
std::string new_session_id() {
    std::random_device random;
    constexpr const char* kHex = "0123456789abcdef";
    std::string id = "zeph-";
    for (int i = 0; i < 16; ++i) id.push_back(kHex[random() % 16]);
    return id;
}

// The text blocks of a prompt, joined.
std::optional<std::string> prompt_text(const Json& prompt) {
    // nullopt means the prompt has the wrong shape, whereas a list without text blocks gives an
    // empty string and still counts as a prompt. Text "a", an image and text "b" give "a", a blank
    // line, "b".
    if (!prompt.is_array()) return std::nullopt;
    std::string text;
    for (const auto& block : prompt) {
        if (!block.is_object() || text_or(block, "type") != "text") continue;
        if (!text.empty()) text += "\n\n";
        text += text_or(block, "text");
    }
    return text;
}

class AcpServer {
public:
    AcpServer(int out_fd, AgentIdentity identity) : out_(out_fd), identity_(std::move(identity)) {
        auto [tx, rx] = make_channel<PromptJob>();
        jobs_ = std::move(tx);
        worker_ = std::thread([this, rx = std::move(rx)]() mutable { work(rx); });
    }

    ~AcpServer() { finish(); }

    // Catches what dispatch throws, so that one failing request does not end the server. The id is
    // local to dispatch, so this error goes out with a null id.
    void handle_line(std::string_view raw) {
        try {
            dispatch(raw);
        } catch (const std::exception& e) {
            std::cerr << "zeph: a request failed: " << e.what() << "\n";
            respond_error(nullptr, kInternalError, std::string("zeph failed: ") + e.what());
        }
        if (out_.broken()) cancel_all();
    }

    // A line over the size limit: answered by the id it begins with, when that can be seen.
    void handle_overlong(std::string_view head) {
        // Only a run of digits straight after {"id": is taken: {"id":42,"method" gives 42, while a
        // string id or a space after the colon leaves null.
        Json id = nullptr;
        const std::string_view prefix = "{\"id\":";
        const auto at = head.find(prefix);
        if (at != std::string_view::npos) {
            std::size_t end = at + prefix.size();
            while (end < head.size() && head[end] >= '0' && head[end] <= '9') ++end;
            if (end > at + prefix.size())
                id = parse_json(head.substr(at + prefix.size(), end - at - prefix.size())).value_or(nullptr);
        }
        respond_error(id, kInvalidRequest,
                      "The request is too large (over " + std::to_string(kMaxLineBytes) + " bytes); it was not read.");
    }

    // The input has ended: the client is gone, so running and queued turns stop.
    void finish() {
        // A second call does nothing, so the destructor may follow an explicit finish(). It must
        // not run on the worker, which would then join itself.
        if (!worker_.joinable()) return;
        // Cancelling first keeps the join from waiting for turns to run to their natural end.
        // Dropping the sender makes recv_for report Closed, the worker's only way out of its loop.
        cancel_all();
        jobs_.reset();
        worker_.join();
    }

private:
    void dispatch(std::string_view raw) {
        const std::string text = trim(lossy_utf8(raw));
        if (text.empty()) return;
        const auto parsed = parse_json(text);
        if (!parsed) return respond_error(nullptr, kParseError, "Parse error: the line is not JSON.");
        const Json& msg = *parsed;
        if (!msg.is_object()) return respond_error(nullptr, kInvalidRequest, "Invalid request: not a JSON object.");
        const bool has_id = msg.contains("id");
        const Json id = has_id ? msg["id"] : Json(nullptr);
        const auto method_it = msg.find("method");
        if (method_it == msg.end() || !method_it->is_string()) {
            // An answer to a request of ours; zeph sends none, so there is nothing to match.
            if (msg.contains("result") || msg.contains("error")) return;
            return respond_error(id, kInvalidRequest, "Invalid request: no method.");
        }
        const std::string method = method_it->get<std::string>();
        const Json params = msg.contains("params") ? msg["params"] : Json::object();

        // Tested before the has_id check, because a cancel may come as a notification and must act
        // all the same.
        if (method == "session/cancel") {
            cancel_session(text_or(params, "sessionId"));
            if (has_id) respond(id, nullptr);
            return;
        }
        if (!has_id) return;  // other notifications ask for nothing
        if (method == "initialize") return respond(id, initialize_result());
        if (method == "session/new") return new_session(id, params);
        if (method == "session/prompt") return queue_prompt(id, params);
        respond_error(id, kMethodNotFound, "Method not found: " + cut_bytes(method, 100));
    }

    static Json initialize_result() {
        return {{"protocolVersion", 1},
                {"agentCapabilities",
                 {{"loadSession", false},
                  {"promptCapabilities", {{"audio", false}, {"embeddedContext", false}, {"image", false}}}}},
                {"agentInfo", {{"name", "zeph"}, {"title", "zeph"}, {"version", kAppVersion}}},
                {"authMethods", Json::array()}};
    }

    void new_session(const Json& id, const Json& params) {
        const std::string cwd = text_or(params, "cwd");
        std::error_code ec;
        // An empty folder text means the folder zeph was started in.
        auto root = std::filesystem::canonical(
            cwd.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(cwd), ec);
        // canonical reports a missing path through ec and resolves symbolic links, so root is
        // absolute; a path to a plain file gets past it and is caught by is_directory.
        if (ec || !std::filesystem::is_directory(root, ec))
            return respond_error(id, kInvalidParams,
                                 "Invalid params: \"" + cut_bytes(cwd, 200) + "\" is not a folder.");
        auto session = std::make_shared<Session>();
        session->id = new_session_id();
        session->root = root;
        session->messages = Json::array({system_message(root)});
        {
            std::lock_guard lock(mu_);
            sessions_[session->id] = session;
        }
        respond(id, {{"sessionId", session->id}});
    }

    void queue_prompt(const Json& id, const Json& params) {
        const std::string session_id = text_or(params, "sessionId");
        std::shared_ptr<Session> session;
        CancelToken cancel;
        {
            // Finding the session and filing the token happen under one lock and before the job is
            // sent, so a cancel that arrives while the turn still waits in the queue finds its
            // token.
            std::lock_guard lock(mu_);
            const auto it = sessions_.find(session_id);
            if (it != sessions_.end()) {
                session = it->second;
                outstanding_[session_id].push_back(cancel);
            }
        }
        if (!session)
            return respond_error(id, kInvalidParams,
                                 "Invalid params: there is no session \"" + cut_bytes(session_id, 100) + "\".");
        const auto text = prompt_text(params.contains("prompt") ? params["prompt"] : Json());
        if (!text) {
            // No job will reach the worker to remove the token, so it is taken out here.
            forget(session_id, cancel);
            return respond_error(id, kInvalidParams, "Invalid params: \"prompt\" must be a list of content blocks.");
        }
        jobs_.send(PromptJob{id, session, *text, cancel});
    }

    // Reaches the running turn and the queued ones of the session alike. Queued jobs stay in the
    // channel: the worker still takes them and answers each, with the token already cancelled. An
    // unknown id is ignored.
    void cancel_session(const std::string& session_id) {
        std::lock_guard lock(mu_);
        const auto it = outstanding_.find(session_id);
        if (it == outstanding_.end()) return;
        for (const auto& token : it->second) token.cancel();
    }

    void cancel_all() {
        std::lock_guard lock(mu_);
        for (const auto& [_, tokens] : outstanding_)
            for (const auto& token : tokens) token.cancel();
    }

    void forget(const std::string& session_id, const CancelToken& cancel) {
        std::lock_guard lock(mu_);
        auto& tokens = outstanding_[session_id];
        // With two turns outstanding for a session, only the token of the given turn goes and the
        // other stays cancellable; the map entry goes with its last token.
        std::erase_if(tokens, [&](const CancelToken& t) { return t.same_as(cancel); });
        if (tokens.empty()) outstanding_.erase(session_id);
    }

    void work(Receiver<PromptJob>& rx) {
        PromptJob job;
        for (;;) {
            const auto got = rx.recv_for(job, std::chrono::seconds(1));
            if (got == RecvStatus::Closed) return;
            if (got == RecvStatus::Timeout) continue;
            try {
                run_prompt(job);
            } catch (const std::exception& e) {
                std::cerr << "zeph: a turn failed: " << e.what() << "\n";
                respond_error(job.id, kInternalError, std::string("zeph failed: ") + e.what());
            }
            forget(job.session->id, job.cancel);
            job = PromptJob{};
        }
    }

    // Runs one turn on the worker and ends it with one response, after the updates sent by the
    // hooks. The hooks capture locals by reference, so they must not be called once this method
    // has returned.
    void run_prompt(PromptJob& job) {
        Session& session = *job.session;
        bool streamed = false;
        auto update = [&](Json what) {
            notify("session/update", {{"sessionId", session.id}, {"update", std::move(what)}});
        };
        auto say = [&](const std::string& text) {
            // Remembered for the closing notice of a stopped or failed turn: it starts with a
            // blank line if text was sent before it, and without one if it is the first text.
            streamed = true;
            update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
        };
        TurnHooks hooks;
        hooks.on_text = say;
        hooks.on_tool_start = [&](const std::string& call_id, const ToolLabel& label) {
            update({{"sessionUpdate", "tool_call"},
                    {"toolCallId", call_id},
                    {"title", label.title},
                    {"kind", label.kind},
                    {"status", "in_progress"}});
        };
        hooks.on_tool_end = [&](const std::string& call_id, bool ok) {
            update({{"sessionUpdate", "tool_call_update"},
                    {"toolCallId", call_id},
                    {"status", ok ? "completed" : "failed"}});
        };
        hooks.on_usage = [&](const TurnUsage& usage) {
            Json u = usage.to_json();
            u["sessionUpdate"] = "usage_update";
            update(std::move(u));
        };

        const TurnSetup setup{session.root, identity_.model, identity_.key};
        const TurnOutcome outcome = run_turn(session.messages, job.text, setup, hooks, job.cancel);
        const Json usage = outcome.usage.to_json();
        // StepLimit is a normal result with its own stopReason, while Failed becomes a JSON-RPC
        // error; both first put the message into the chat.
        switch (outcome.end) {
            case TurnEnd::Answered: return respond(job.id, {{"stopReason", "end_turn"}, {"usage", usage}});
            case TurnEnd::Cancelled: return respond(job.id, {{"stopReason", "cancelled"}, {"usage", usage}});
            case TurnEnd::StepLimit:
                say(streamed ? "\n\n" + outcome.message : outcome.message);
                return respond(job.id, {{"stopReason", "max_turn_requests"}, {"usage", usage}});
            case TurnEnd::Failed:
                // The user reads the sentence in the chat; the client learns that the turn failed.
                say(streamed ? "\n\n" + outcome.message : outcome.message);
                return respond_error(job.id, kTurnFailed, outcome.message);
        }
    }

    void respond(const Json& id, Json result) {
        out_.write({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
    }
    void respond_error(const Json& id, int code, const std::string& message) {
        out_.write({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
    }
    void notify(const char* method, Json params) {
        out_.write({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    }

    LineWriter out_;
    AgentIdentity identity_;
    // Guards the two maps below. It is released before anything is written to the client, so this
    // lock and the writer's are never held together.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::map<std::string, std::vector<CancelToken>> outstanding_;
    Sender<PromptJob> jobs_{nullptr};
    std::thread worker_;
};

}  // namespace

int run_acp(int in_fd, int out_fd, const AgentIdentity& identity) {
    AcpServer server(out_fd, identity);
    std::string line;
    bool overlong = false;
    std::string head;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(in_fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const std::string_view part = chunk.substr(0, nl);
            if (!overlong) {
                // A line of exactly kMaxLineBytes still passes. Once over, the bytes up to the
                // next line feed are discarded as they come, so memory stays bounded.
                if (line.size() + part.size() > kMaxLineBytes) {
                    overlong = true;
                    // Keeps the first 64 bytes for finding the id. With 10 bytes already in line
                    // and a long part, head gets those 10 and 54 from part.
                    head = (line + std::string(part.substr(0, 64))).substr(0, 64);
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (overlong) server.handle_overlong(head);
            else server.handle_line(line);
            overlong = false;
            line.clear();
        }
    }
    // The last line may lack its line feed.
    if (!overlong && !line.empty()) server.handle_line(line);
    server.finish();
    return 0;
}

}  // namespace velto::zeph
