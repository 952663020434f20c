#include "agent/agent_client.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "agent/agent_error.h"
#include "agent/agent_launch.h"
#include "agent/agent_output_reader.h"
#include "agent/agent_program.h"
#include "agent/agent_requests.h"
#include "agent/stopped.h"
#include "agent/tool_steps.h"
#include "agent_wire/agent_protocol.h"
#include "agent_wire/json_rpc.h"
#include "agent_wire/line_framing.h"
#include "common/files.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

bool is_agent_diagnostic(std::string_view chunk) {
    return chunk.find("skill discovery warning") != std::string_view::npos ||
           chunk.find("diagnostics omitted") != std::string_view::npos ||
           chunk.find("ZEPH_TRACE") != std::string_view::npos;
}

Json copy_or_null(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v ? *v : Json();
}

std::string too_deep(const std::string& who) {
    return who + " sent a message nested deeper than " + std::to_string(kMaxValueDepth) + " levels";
}

// What waiting for the agent's next message brought.
enum class Next { Message, Timeout, Closed, TooDeep, Stopped, Cancelled };

}  // namespace

struct AgentClient::Impl {
    platform::Process child;
    UniqueFd input;
    std::shared_ptr<LineQueue> incoming;
    std::optional<AgentOutputReader> reader;
    std::shared_ptr<const CancelToken> stop;
    rpc::CallIds ids;
    std::optional<std::string> session_id;
    std::shared_ptr<PidSlot> pid_slot;
    std::uint32_t pid = 0;
    Timing timing;
    std::string workspace;
    std::string gateway_key;
    AgentCommand command;
    Json agent_info;
    bool can_load_session = false;
    // How failures name the agent: "zeph acp" / "zeph" for zeph, its file name for any other.
    std::string acp_name = "zeph acp";
    std::string turn_name = "zeph";

    explicit Impl(platform::Process proc) : child(std::move(proc)) {}

    ~Impl() {
        (void)child.kill();
        release_slot();
        input.reset();
        reader.reset();  // wakes and joins the reader thread, even from a wait for room in the queue
        incoming.reset();
        // `child` is reaped in the background when it goes.
    }

    // Empties the pid slot when it still names this agent (another agent may have taken it since).
    void release_slot() {
        if (!pid_slot) return;
        pid_slot->with([&](std::optional<std::uint32_t>& slot) {
            if (slot == pid) slot.reset();
        });
    }

    // The exit status once the agent has ended. A reaped id may be given to another process, so
    // it leaves the slot at once: stop must never kill a stranger.
    Result<std::optional<int>> check_exit() {
        auto exited = child.try_wait();
        if (exited.ok() && exited->has_value()) release_slot();
        return exited;
    }

    // One line, every byte, within `deadline`. A line cut short at the deadline would corrupt
    // every later message, so the agent is then killed: it stopped reading its input anyway.
    Status write_line(const Json& message, Clock::time_point deadline) {
        const std::string line = rpc::line_of(message);
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(input.get(), line.data() + done, line.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    if (done > 0) (void)child.kill();
                    return fail(acp_name + " write failed: the agent did not read its input in time");
                }
                pollfd pfd{input.get(), POLLOUT, 0};
                (void)::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
                continue;
            }
            return fail(acp_name + " write failed: " + os_error_text(n < 0 ? errno : EIO));
        }
        return ok_status();
    }

    bool stop_requested() const { return stop && stop->cancelled(); }

    // The next message from the agent, waiting until `until` at most; lines that are blank or not
    // JSON are skipped, a line nested too deeply ends the wait. A stop request is seen within
    // timing.stop_check; the agent is then killed. So is a `cancel` request, which only ends the
    // wait. Parsing here, on the thread that also frees the value, keeps every allocation of a
    // message on one thread.
    Next next_message(Json& out, Clock::time_point until, const CancelToken* cancel = nullptr) {
        std::string line;
        for (;;) {
            if (stop_requested()) {
                (void)child.kill();
                return Next::Stopped;
            }
            if (cancel && cancel->cancelled()) return Next::Cancelled;
            const auto now = Clock::now();
            auto wait = until > now ? until - now : Clock::duration::zero();
            if (stop || cancel) wait = std::min<Clock::duration>(wait, timing.stop_check);
            switch (incoming->pop_for(line, wait)) {
                case RecvStatus::Closed: return Next::Closed;
                case RecvStatus::Timeout:
                    if (Clock::now() < until) continue;  // only a stop check came due
                    return Next::Timeout;
                case RecvStatus::Value: break;
            }
            rpc::ReadLine read = rpc::read_line(line);
            if (read.kind == rpc::ReadLine::Kind::TooDeep) return Next::TooDeep;
            if (read.kind == rpc::ReadLine::Kind::Message) {
                out = std::move(read.message);
                return Next::Message;
            }
        }
    }

    // The agent has ended but its output is still held open (by a process it left behind), and
    // a whole wait brought nothing: nothing more will come from the agent itself.
    bool silent_and_gone() {
        auto exited = check_exit();
        return exited.ok() && exited->has_value();
    }

    // Answers a request from the agent; true when the message was one. Requests are answered on
    // this thread so an agent waiting for its answer never stalls the call we wait on.
    // Once the turn is cancelled, a permission is answered "cancelled" and a write refused.
    bool answer_if_request(const Json& message, Clock::time_point deadline, bool turn_cancelled = false) {
        if (!rpc::is_request(message)) return false;
        const Json answer = turn_cancelled ? answer_in_cancelled_turn(message, workspace, agent_settings_path())
                                           : answer_agent_request(message, workspace, agent_settings_path());
        // A failed answer shows up as the agent's death or silence on the wait that follows.
        (void)write_line(answer, deadline);
        return true;
    }

    // A notification: no id, no answer.
    Status notify(const std::string& method, Json params, Clock::time_point deadline) {
        return write_line(rpc::notification(method, std::move(params)), deadline);
    }
};

AgentClient::AgentClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentClient::AgentClient(AgentClient&&) noexcept = default;
AgentClient& AgentClient::operator=(AgentClient&&) noexcept = default;
AgentClient::~AgentClient() = default;

Result<AgentClient> AgentClient::start(const std::filesystem::path& program, const std::string& workspace,
                                       const std::string& gateway_key, std::shared_ptr<PidSlot> pid_slot,
                                       const Timing& timing, std::shared_ptr<const CancelToken> stop) {
    return start(AgentProgram::zeph_at(program), workspace, gateway_key, std::move(pid_slot), timing, std::move(stop));
}

Result<AgentClient> AgentClient::start(const AgentProgram& agent, const std::string& workspace,
                                       const std::string& gateway_key, std::shared_ptr<PidSlot> pid_slot,
                                       const Timing& timing, std::shared_ptr<const CancelToken> stop) {
    const std::string acp_name = agent.zeph() ? "zeph acp" : agent.name;
    if (workspace.empty()) return fail(kNoWorkspace);
    platform::ProcessSpec spec = protocol_spec(agent, workspace, gateway_key);
    spec.in = platform::Stdio::Pipe;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Null;  // the agent's diagnostics are not ours to show
    auto proc = platform::Process::start(spec);
    if (!proc) return fail(acp_name + " spawn failed: " + proc.error());

    auto impl = std::make_unique<Impl>(std::move(*proc));
    impl->acp_name = acp_name;
    impl->turn_name = agent.zeph() ? "zeph" : agent.name;
    impl->command = agent.command;
    impl->pid = static_cast<std::uint32_t>(impl->child.pid());
    impl->timing = timing;
    impl->workspace = workspace;
    impl->gateway_key = gateway_key;
    impl->stop = std::move(stop);
    impl->input = impl->child.take_stdin();
    if (!impl->input.valid()) return fail(acp_name + " stdin missing");  // dropping impl kills the child
    UniqueFd output = impl->child.take_stdout();
    if (!output.valid()) return fail(acp_name + " stdout missing");
    // Writes wait with a deadline instead of blocking on an agent that stopped reading.
    const int flags = ::fcntl(impl->input.get(), F_GETFL);
    if (flags < 0 || ::fcntl(impl->input.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(acp_name + " spawn failed: " + os_error_text(errno));

    impl->incoming = std::make_shared<LineQueue>(kAgentQueueBytes);
    auto reader = AgentOutputReader::start(std::move(output), impl->incoming);
    if (!reader) return fail(acp_name + " spawn failed: " + reader.error());
    impl->reader.emplace(std::move(*reader));

    if (pid_slot) {
        pid_slot->set(impl->pid);
        impl->pid_slot = std::move(pid_slot);
    }
    // Looked at only now that the id is in the slot: a stop that took the slot before missed this
    // agent, and then its request is seen here.
    if (impl->stop_requested()) return fail(kStoppedBeforeFinish);

    AgentClient client(std::move(impl));
    auto init = client.call(agent_wire::kInitialize, agent_wire::initialize_params(), timing.init_limit);
    if (!init) return fail(init.error());  // `client` goes: agent killed, slot cleared
    if (const Json* info = member(*init, "agentInfo"); info && info->is_object()) client.impl_->agent_info = *info;
    client.impl_->can_load_session = agent_wire::can_load_session(*init);
    return client;
}

Result<Json> AgentClient::call(const std::string& method, const Json& params, std::chrono::milliseconds limit) {
    Impl& s = *impl_;
    const std::uint64_t id = s.ids.next();
    if (auto w = s.write_line(rpc::request(id, method, params), Clock::now() + limit); !w) return fail(w.error());

    const std::string timed_out = s.acp_name + " '" + method + "' timed out";
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return fail(timed_out);
        Json message;
        switch (s.next_message(message, std::min(deadline, now + s.timing.turn_slice))) {
            case Next::Timeout:
                if (s.silent_and_gone()) return fail(s.acp_name + " died (channel closed)");
                continue;
            case Next::Closed: return fail(s.acp_name + " died (channel closed)");
            case Next::TooDeep: return fail(too_deep(s.acp_name));
            case Next::Stopped: return fail(kStoppedBeforeFinish);
            case Next::Cancelled:  // only turns watch a cancel request
            case Next::Message: break;
        }
        if (const auto rid = rpc::answer_id(message)) {
            if (*rid != id) {
                s.ids.set_aside(*rid, std::move(message));
                continue;
            }
            if (const Json* error = member(message, "error"))
                return fail(s.acp_name + " '" + method + "' error: " + agent_error_text(*error));
            return std::move(message["result"]);
        }
        s.answer_if_request(message, deadline);
        // Anything else (notifications, answers without a usable id) is not for this call.
    }
}

Result<std::optional<int>> AgentClient::try_exit() { return impl_->check_exit(); }

bool AgentClient::has_session() const { return impl_->session_id.has_value(); }

std::uint32_t AgentClient::pid() const { return impl_->pid; }

bool AgentClient::started_for(const std::string& workspace, const std::string& gateway_key,
                              const AgentCommand& agent) const {
    return impl_->workspace == workspace && impl_->gateway_key == gateway_key && impl_->command == agent;
}

const Json& AgentClient::agent_info() const { return impl_->agent_info; }

Result<std::string> AgentClient::new_session(const std::string& cwd) {
    auto result = call(agent_wire::kSessionNew, agent_wire::new_session_params(cwd), impl_->timing.session_limit);
    if (!result) return fail(result.error());
    auto sid = agent_wire::session_id_of(*result);
    if (!sid) return fail("session/new returned no sessionId");
    impl_->session_id = std::move(*sid);
    return *impl_->session_id;
}

bool AgentClient::can_load_session() const { return impl_->can_load_session; }

Status AgentClient::load_session(const std::string& session_id, const std::string& cwd) {
    if (!impl_->can_load_session) return fail(impl_->acp_name + " cannot load a session");
    // The replay comes as notifications before the answer; `call` passes them by.
    auto result =
        call(agent_wire::kSessionLoad, agent_wire::load_session_params(session_id, cwd), impl_->timing.session_limit);
    if (!result) return fail(result.error());
    impl_->session_id = session_id;
    return ok_status();
}

std::string AgentClient::session_id() const { return impl_->session_id.value_or(""); }

Result<TurnResult> AgentClient::prompt_stream(const std::string& prompt,
                                              const std::function<void(const std::string&)>& on_text,
                                              const std::function<void(const std::string&)>& on_tool) {
    return prompt_stream(prompt, TurnHooks{on_text, on_tool, nullptr});
}

Result<TurnResult> AgentClient::prompt_stream(const std::string& prompt, const TurnHooks& hooks,
                                              const TurnOptions& options) {
    Impl& s = *impl_;
    if (!s.session_id) return fail("no active session (call new_session first)");
    const auto budget = options.budget.count() > 0 ? options.budget : s.timing.turn_budget;
    const std::string over_budget =
        options.over_budget.empty() ? s.turn_name + " turn exceeded the 1800s budget" : options.over_budget;
    const std::uint64_t id = s.ids.next();
    const Json params = agent_wire::prompt_params(*s.session_id, prompt);
    if (auto w = s.write_line(rpc::request(id, agent_wire::kSessionPrompt, params), Clock::now() + budget); !w)
        return fail(w.error());

    TurnResult turn;
    turn.usage = Json::object();
    ToolSteps steps;
    bool text_full = false;  // the kept reply reached kMaxReplyBytes
    // A tool call came since the last words: the kept reply starts a new paragraph with the next
    // ones, so "I'll create it now." and "Done." do not run together.
    bool step_since_text = false;
    // Fixed when the prompt is out: messages that keep coming do not extend it.
    const auto deadline = Clock::now() + budget;
    // Set once "session/cancel" went out: the turn's answer is awaited until then at most.
    std::optional<Clock::time_point> cancel_by;
    auto cancelled = [&](bool by_force) {
        turn.cancelled = true;
        turn.ended_by_force = by_force;
        if (by_force) {
            (void)s.child.kill();  // with its whole group: whatever it started goes too
            s.release_slot();
        }
        return turn;
    };
    for (;;) {
        const auto now = Clock::now();
        if (cancel_by && now >= *cancel_by) return cancelled(true);
        if (now >= deadline) return fail(over_budget);
        auto until = std::min(deadline, now + s.timing.turn_slice);
        if (cancel_by) until = std::min(until, *cancel_by);
        Json message;
        switch (s.next_message(message, until, cancel_by ? nullptr : options.cancel.get())) {
            case Next::Cancelled:
                cancel_by = Clock::now() + s.timing.cancel_grace;
                // An agent that cannot take the notice is ended when the grace runs out.
                (void)s.notify(agent_wire::kSessionCancel, agent_wire::cancel_params(*s.session_id), *cancel_by);
                continue;
            case Next::Timeout:
                if (s.silent_and_gone()) {
                    if (cancel_by) return cancelled(false);
                    return fail(s.acp_name + " died mid-turn");
                }
                continue;
            case Next::Closed:
                if (cancel_by) return cancelled(false);
                return fail(s.acp_name + " died mid-turn");
            case Next::TooDeep: return fail(too_deep(s.acp_name));
            case Next::Stopped: return fail(kStoppedBeforeFinish);
            case Next::Message: break;
        }
        // Only an answer ends the turn: the agent numbers its own requests, and one of them may
        // carry the very id of the prompt.
        if (const auto rid = rpc::answer_id(message); rid && *rid == id) {
            const Json* result = member(message, "result");
            if (result) {
                if (const Json* reason = member(*result, "stopReason"); reason && reason->is_string())
                    turn.stop_reason = cut_bytes(reason->get<std::string>(), 64);
            }
            // A cancelled turn ends with its answer, whatever the answer says.
            if (cancel_by) return cancelled(false);
            if (const Json* error = member(message, "error"))
                return fail(s.turn_name + " prompt error: " + agent_error_text(*error));
            Json usage = result ? copy_or_null(*result, "usage") : Json();
            if (!usage.is_null()) turn.usage = std::move(usage);
            return turn;
        }
        if (member(message, "id") && rpc::is_answer(message)) {
            if (const auto rid = rpc::answer_id(message)) s.ids.set_aside(*rid, std::move(message));
            continue;
        }
        if (s.answer_if_request(message, cancel_by.value_or(deadline), cancel_by.has_value())) continue;
        // What a cancelled turn still sends is late: neither shown nor kept.
        if (cancel_by) continue;

        const Json* params_in = member(message, "params");
        const Json* update = params_in ? member(*params_in, "update") : nullptr;
        const Json* kind = update ? member(*update, "sessionUpdate") : nullptr;
        if (!kind || !kind->is_string()) continue;
        const std::string& k = kind->get_ref<const std::string&>();
        if (k == agent_wire::kMessageChunk) {
            const Json* content = member(*update, "content");
            const Json* text = content ? member(*content, "text") : nullptr;
            if (!text || !text->is_string()) continue;
            const std::string& chunk = text->get_ref<const std::string&>();
            if (is_agent_diagnostic(chunk)) continue;
            if (!text_full && step_since_text && !turn.text.empty() && !chunk.empty()) {
                const std::size_t room = kMaxReplyBytes - turn.text.size();
                if (room >= 2) turn.text += "\n\n";
                else text_full = true;
            }
            step_since_text = false;
            if (!text_full) {
                // Kept up to the bound on a character boundary; later chunks would leave a hole.
                const std::size_t room = kMaxReplyBytes - turn.text.size();
                text_full = chunk.size() > room;
                turn.text += text_full ? cut_bytes(chunk, room) : chunk;
            }
            if (hooks.on_text) hooks.on_text(chunk);
        } else if (k == agent_wire::kToolCall || k == agent_wire::kToolCallUpdate) {
            const bool starts = k == agent_wire::kToolCall;
            if (starts) step_since_text = true;
            if (starts && hooks.on_tool) {
                const Json* title = member(*update, "title");
                hooks.on_tool(title && title->is_string()
                                  ? cut_bytes(title->get_ref<const std::string&>(), kMaxToolTitleBytes)
                                  : std::string("working"));
            }
            if (hooks.on_step) {
                if (auto entry = steps.fold(*update)) hooks.on_step(*entry);
            }
        } else if (k == agent_wire::kUsageUpdate) {
            turn.usage = Json{{"cost", copy_or_null(*update, "cost")}, {"used", copy_or_null(*update, "used")}};
        }
    }
}

}  // namespace velto
