/*
 * Speaks line-based JSON-RPC with one client over two descriptors and runs its prompts as agent
 * turns. The thread that calls run_acp reads and answers requests, but hands valid prompts through
 * a queue to a single worker, which runs one at a time. Reading therefore goes on during a turn,
 * which is what lets a cancel reach it. Both threads write through one locked writer, and one
 * mutex guards the maps of sessions and cancel tokens. At the end of input the turns are
 * cancelled, the queue is closed and the worker is joined, in that order.
 */
#include "zeph/acp_server.h"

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

#include "agent_wire/agent_protocol.h"
#include "agent_wire/json_rpc.h"
#include "agent_wire/line_framing.h"
#include "common/channel.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/version.h"
#include "zeph/agent_loop.h"
#include "zeph/session_store.h"

namespace velto::zeph {

namespace {

// A longer line is not read; its request is answered with an error.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

using rpc::ErrorCode;
namespace wire = agent_wire;

// The reading thread and the worker both write here; holding the lock for a whole line keeps their
// messages from mixing. The descriptor is borrowed and is not closed here.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}

    void write(const Json& message) {
        const std::string line = rpc::line_of(message);
        std::lock_guard lock(mu_);
        // After the first failed write later messages are dropped, so the loss is reported once
        // and not for each message of a running turn.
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

// The reading thread fills a session before it can be found in the map; after that the
// conversation is reached through queued jobs alone.
struct Session {
    std::string id;
    std::filesystem::path root;
    // Only the worker thread touches the conversation.
    Json messages;
};

// Carries all the worker needs to run and answer one prompt. The cancel token is a copy of the one
// registered under the session, so cancelling there reaches the job while it waits as well as
// while it runs.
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
    // Sixteen digits of 4 bits each make 64 random bits.
    for (int i = 0; i < 16; ++i) id.push_back(kHex[random() % 16]);
    return id;
}

class AcpServer {
public:
    AcpServer(int out_fd, AgentIdentity identity) : out_(out_fd), identity_(std::move(identity)) {
        auto [tx, rx] = make_channel<PromptJob>();
        jobs_ = std::move(tx);
        // Started in the constructor's body, when all members exist, because the thread uses them
        // through `this` at once.
        worker_ = std::thread([this, rx = std::move(rx)]() mutable { work(rx); });
    }

    ~AcpServer() { finish(); }

    void handle_line(std::string_view raw) {
        try {
            dispatch(raw);
        } catch (const std::exception& e) {
            std::cerr << "zeph: a request failed: " << e.what() << "\n";
            // One failed request does not end the server. The id is not known out here, so the
            // answer carries null.
            respond_error(nullptr, ErrorCode::InternalError, std::string("zeph failed: ") + e.what());
        }
        // With the output gone no answer can arrive, so the turns still outstanding are told to
        // stop.
        if (out_.broken()) cancel_all();
    }

    // A line over the size limit: answered by the id it begins with, when that can be seen.
    void handle_overlong(std::string_view head) {
        Json id = nullptr;
        const std::string_view prefix = "{\"id\":";
        const auto at = head.find(prefix);
        if (at != std::string_view::npos) {
            // For a head that begins {"id":17, the prefix is 6 bytes long, end runs from 6 to 8
            // and the id becomes 17. A quoted id has no digit there, and the answer carries null.
            std::size_t end = at + prefix.size();
            while (end < head.size() && head[end] >= '0' && head[end] <= '9') ++end;
            if (end > at + prefix.size())
                id = parse_json(head.substr(at + prefix.size(), end - at - prefix.size())).value_or(nullptr);
        }
        respond_error(id, ErrorCode::InvalidRequest,
                      "The request is too large (over " + std::to_string(kMaxLineBytes) + " bytes); it was not read.");
    }

    // The input has ended: the client is gone, so running and queued turns stop.
    void finish() {
        // Makes a second call harmless: run_acp calls this, and the destructor calls it again
        // after the worker has been joined.
        if (!worker_.joinable()) return;
        cancel_all();
        // Closing the sending side is what makes the worker's loop return; without it the join
        // below would wait forever.
        jobs_.reset();
        worker_.join();
    }

private:
    void dispatch(std::string_view raw) {
        const rpc::ReadLine read = rpc::read_line(lossy_utf8(raw));
        if (read.kind == rpc::ReadLine::Kind::Blank) return;
        if (read.kind != rpc::ReadLine::Kind::Message)
            return respond_error(nullptr, ErrorCode::ParseError, "Parse error: the line is not JSON.");
        const Json& msg = read.message;
        if (!msg.is_object())
            return respond_error(nullptr, ErrorCode::InvalidRequest, "Invalid request: not a JSON object.");
        // Presence decides, not value: an id of null still marks a request that gets an answer,
        // while a message without the field is a notification.
        const bool has_id = msg.contains("id");
        const Json id = has_id ? msg["id"] : Json(nullptr);
        const auto method_it = msg.find("method");
        if (method_it == msg.end() || !method_it->is_string()) {
            // An answer to a request of ours; zeph sends none, so there is nothing to match.
            if (msg.contains("result") || msg.contains("error")) return;
            return respond_error(id, ErrorCode::InvalidRequest, "Invalid request: no method.");
        }
        const std::string method = method_it->get<std::string>();
        const Json params = msg.contains("params") ? msg["params"] : Json::object();

        // Handled before notifications are dropped below, since a cancel may come without an id.
        // It takes effect here on the reading thread; put in the queue, it would wait behind the
        // very turn it is to stop.
        if (method == wire::kSessionCancel) {
            cancel_session(text_or(params, "sessionId"));
            if (has_id) respond(id, nullptr);
            return;
        }
        if (!has_id) return;  // other notifications ask for nothing
        if (method == wire::kInitialize)
            return respond(id,
                           wire::initialize_result({.name = "zeph", .title = "zeph", .version = kAppVersion}, true));
        if (method == wire::kSessionNew) return new_session(id, params);
        if (method == wire::kSessionLoad) return load_session(id, params);
        if (method == wire::kSessionPrompt) return queue_prompt(id, params);
        respond_error(id, ErrorCode::MethodNotFound, "Method not found: " + cut_bytes(method, 100));
    }

    // The session's folder: the "cwd" of its params, or the folder zeph was started in when that
    // is empty. Answers the request and gives nothing when it is no folder.
    std::optional<std::filesystem::path> session_root(const Json& id, const Json& params) {
        const std::string cwd = text_or(params, "cwd");
        std::error_code ec;
        // canonical also fails on a path that does not exist, so a missing folder and a plain file
        // get the same answer.
        auto root = std::filesystem::canonical(
            cwd.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(cwd), ec);
        if (ec || !std::filesystem::is_directory(root, ec)) {
            respond_error(id, ErrorCode::InvalidParams,
                          "Invalid params: \"" + cut_bytes(cwd, 200) + "\" is not a folder.");
            return std::nullopt;
        }
        return root;
    }

    void new_session(const Json& id, const Json& params) {
        auto found = session_root(id, params);
        if (!found) return;
        const std::filesystem::path root = *found;
        auto session = std::make_shared<Session>();
        session->id = new_session_id();
        session->root = root;
        // The system message opens each conversation, here and on loading; it is made from the
        // session's folder.
        session->messages = Json::array({system_message(root)});
        {
            std::lock_guard lock(mu_);
            sessions_[session->id] = session;
        }
        respond(id, wire::new_session_result(session->id));
    }

    // A kept session comes back: its turns are replayed to the client as updates, then the request
    // is answered, and the next prompt goes to the model with them.
    void load_session(const Json& id, const Json& params) {
        const std::string session_id = text_or(params, "sessionId");
        {
            std::lock_guard lock(mu_);
            // This answers while mu_ is held, taking the writer's lock second. The writer never
            // takes mu_, so the two locks cannot block each other for good.
            if (sessions_.count(session_id)) return respond(id, nullptr);  // open already: nothing to replay
        }
        auto turns = kept_turns(session_id);
        if (!turns)
            return respond_error(id, ErrorCode::ResourceNotFound,
                                 "Resource not found: zeph kept no session \"" + cut_bytes(session_id, 100) + "\".");
        auto found = session_root(id, params);
        if (!found) return;
        auto session = std::make_shared<Session>();
        session->id = session_id;
        session->root = *found;
        // The system message is built anew for the folder given now; kept turns do not contain
        // one, as keep() stores just what a turn added after it.
        session->messages = Json::array({system_message(session->root)});
        for (Json& turn : *turns) {
            for (Json& message : turn) {
                const std::string role = text_or(message, "role");
                const Json* content = member(message, "content");
                if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
                    if (role == "user")
                        notify(wire::kSessionUpdate,
                               wire::update_params(session_id, wire::user_message_chunk(*content)));
                    else if (role == "assistant")
                        notify(wire::kSessionUpdate, wire::update_params(session_id, wire::message_chunk(*content)));
                }
                // Moved last, because `content` points into the message. Messages with another
                // role or without text are not shown to the client but still join the
                // conversation.
                session->messages.push_back(std::move(message));
            }
        }
        {
            // The lock was released during the replay, yet the earlier check still holds: only the
            // reading thread adds sessions.
            std::lock_guard lock(mu_);
            sessions_[session_id] = session;
        }
        respond(id, nullptr);
    }

    // Success sends no answer here; the worker answers when the turn ends. Sessions share one
    // queue, so a prompt may wait for another session's turn.
    void queue_prompt(const Json& id, const Json& params) {
        const std::string session_id = text_or(params, "sessionId");
        std::shared_ptr<Session> session;
        CancelToken cancel;
        {
            std::lock_guard lock(mu_);
            const auto it = sessions_.find(session_id);
            if (it != sessions_.end()) {
                session = it->second;
                // Registered before the job is sent, so that a cancel read right after this prompt
                // finds its token even if the worker has not begun.
                outstanding_[session_id].push_back(cancel);
            }
        }
        if (!session)
            return respond_error(id, ErrorCode::InvalidParams,
                                 "Invalid params: there is no session \"" + cut_bytes(session_id, 100) + "\".");
        const auto text = wire::prompt_text(params.contains("prompt") ? params["prompt"] : Json());
        if (!text) {
            // No job will reach the worker to clear this token, so it is taken back here.
            forget(session_id, cancel);
            return respond_error(id, ErrorCode::InvalidParams,
                                 "Invalid params: \"prompt\" must be a list of content blocks.");
        }
        jobs_.send(PromptJob{id, session, *text, cancel});
    }

    // Stops the running prompt and the queued ones of this session alike. A session with nothing
    // outstanding has no entry, and the cancel is then silently done.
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

    // Removes one prompt's token and leaves those of other prompts waiting in the same session.
    // Dropping the empty list keeps an entry present only while something is outstanding.
    void forget(const std::string& session_id, const CancelToken& cancel) {
        std::lock_guard lock(mu_);
        auto& tokens = outstanding_[session_id];
        std::erase_if(tokens, [&](const CancelToken& t) { return t.same_as(cancel); });
        if (tokens.empty()) outstanding_.erase(session_id);
    }

    void work(Receiver<PromptJob>& rx) {
        PromptJob job;
        for (;;) {
            const auto got = rx.recv_for(job, std::chrono::seconds(1));
            if (got == RecvStatus::Closed) return;
            // A timeout just waits again; the loop ends when the queue is closed.
            if (got == RecvStatus::Timeout) continue;
            try {
                run_prompt(job);
            } catch (const std::exception& e) {
                std::cerr << "zeph: a turn failed: " << e.what() << "\n";
                respond_error(job.id, ErrorCode::InternalError, std::string("zeph failed: ") + e.what());
            }
            // Reached after a failed turn too, since the exception was caught above; otherwise its
            // token would stay registered.
            forget(job.session->id, job.cancel);
            // Lets go of the session, text and token now rather than holding them until the next
            // prompt arrives.
            job = PromptJob{};
        }
    }

    // Runs one turn on the worker: progress goes out as session updates, then the new messages are
    // kept, then the request gets its single answer.
    void run_prompt(PromptJob& job) {
        Session& session = *job.session;
        bool streamed = false;
        auto update = [&](Json what) {
            notify(wire::kSessionUpdate, wire::update_params(session.id, std::move(what)));
        };
        auto say = [&](const std::string& text) {
            streamed = true;
            update(wire::message_chunk(text));
        };
        // The hooks refer to locals of this call, so they must not be used once it has returned.
        TurnHooks hooks;
        hooks.on_text = say;
        hooks.on_tool_start = [&](const std::string& call_id, const ToolLabel& label) {
            update(wire::tool_call(call_id, label.title, label.kind));
        };
        hooks.on_tool_end = [&](const std::string& call_id, bool ok) { update(wire::tool_call_update(call_id, ok)); };
        hooks.on_usage = [&](const TurnUsage& usage) { update(wire::usage_update(usage.to_json())); };

        const TurnSetup setup{session.root, identity_.model, identity_.key};
        // Marks where this turn begins. In a new session the system message is already there, so
        // before is 1; if the turn adds two messages, keep() stores those at 1 and 2.
        const std::size_t before = session.messages.size();
        const TurnOutcome outcome = run_turn(session.messages, job.text, setup, hooks, job.cancel);
        // Comes before the answer and for every outcome, so a cancelled or failed turn also keeps
        // the messages it added. A failure to store is logged and does not change the answer.
        keep(session, before);
        const Json usage = outcome.usage.to_json();
        switch (outcome.end) {
            case TurnEnd::Answered: return respond(job.id, wire::prompt_result(wire::kEndTurn, usage));
            case TurnEnd::Cancelled: return respond(job.id, wire::prompt_result(wire::kCancelled, usage));
            case TurnEnd::StepLimit:
                // The blank line parts the sentence from text already sent; with nothing sent it
                // would open the reply with empty lines. `streamed` is read before say() sets it.
                say(streamed ? "\n\n" + outcome.message : outcome.message);
                return respond(job.id, wire::prompt_result(wire::kMaxTurnRequests, usage));
            case TurnEnd::Failed:
                // The user reads the sentence in the chat; the client learns that the turn failed.
                say(streamed ? "\n\n" + outcome.message : outcome.message);
                return respond_error(job.id, ErrorCode::TurnFailed, outcome.message);
        }
    }

    // The turn's messages go to the session's file, so that a later zeph can load the session.
    void keep(const Session& session, std::size_t from) {
        if (session.messages.size() <= from) return;
        Json turn(session.messages.begin() + static_cast<std::ptrdiff_t>(from), session.messages.end());
        if (auto kept = keep_turn(session.id, turn); !kept)
            std::cerr << "zeph: the session could not be kept: " << kept.error() << "\n";
    }

    void respond(const Json& id, Json result) { out_.write(rpc::result(id, std::move(result))); }
    void respond_error(const Json& id, ErrorCode code, const std::string& message) {
        out_.write(rpc::error(id, code, message));
    }
    void notify(const char* method, Json params) { out_.write(rpc::notification(method, std::move(params))); }

    LineWriter out_;
    AgentIdentity identity_;
    // Guards the two maps below, not the conversations inside the sessions.
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    // The tokens of queued and running prompts, by session id.
    std::map<std::string, std::vector<CancelToken>> outstanding_;
    Sender<PromptJob> jobs_{nullptr};
    std::thread worker_;
};

}  // namespace

int run_acp(int in_fd, int out_fd, const AgentIdentity& identity) {
    AcpServer server(out_fd, identity);
    rpc::LineSplitter lines(
        kMaxLineBytes,
        [&](std::string_view line) {
            server.handle_line(line);
            return true;
        },
        [&](std::string_view head) { server.handle_overlong(head); });
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(in_fd, buf.data(), buf.size());
        // A signal interrupted the read before any data came, so it is tried again; other errors
        // end the loop just as the end of input does.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    // The last line may lack its line feed.
    lines.finish();
    // Follows the splitter's finish, so a request on an unended last line is still taken; a prompt
    // queued by it is cancelled with the rest.
    server.finish();
    return 0;
}

}  // namespace velto::zeph
