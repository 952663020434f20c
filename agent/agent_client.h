#pragma once
// The client of one running agent process of the protocol (zeph in its "acp" mode, or any other):
// the agent_wire messages over its standard input and output. Requests the agent sends while a call
// or a turn waits are answered on the owner's thread (permission from the agent settings file,
// file reads and writes inside the workspace, "method not found" for the rest).
// Owned by one thread; movable, not copyable. Dropping it kills the agent, clears the pid slot when
// it still names this agent, stops the reader thread, and the child is reaped in the background.
// A stop request given at start ends any call or turn within timing.stop_check ("stopped before it
// finished") and kills the agent. The reply text a turn keeps is at most kMaxReplyBytes; every
// chunk still reaches on_text. The agent leads a process group of its own; killing it ends the
// group. Failures name zeph as "zeph acp ..." and any other agent by its program's file name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/json.h"
#include "common/pid_slot.h"
#include "common/result.h"
#include "common/timing.h"
#include "state/config.h"

namespace velto {

struct AgentProgram;

struct TurnResult {
    std::string text;
    Json usage;
    // The agent's stopReason, when it gave a text one.
    std::string stop_reason;
    // The turn was cancelled on request: its answer came (or it ended) within timing.cancel_grace,
    // or, when `ended_by_force`, it did not and its agent was ended with its process group.
    bool cancelled = false;
    bool ended_by_force = false;
};

// What a turn tells its caller while it runs, on the owner's thread in arrival order.
struct TurnHooks {
    std::function<void(const std::string&)> on_text;  // each message chunk
    std::function<void(const std::string&)> on_tool;  // a tool call's title as it starts
    std::function<void(const Json&)> on_step;         // a tool call's entry, new or changed (ToolSteps)
};

struct TurnOptions {
    // Cancels the turn: "session/cancel" goes out, late chunks, tool calls and writes are refused,
    // and an agent that has not ended the turn within timing.cancel_grace is ended.
    std::shared_ptr<const CancelToken> cancel;
    // The whole turn's time; zero: timing.turn_budget.
    std::chrono::milliseconds budget{0};
    // The failure when the budget runs out; empty: "zeph turn exceeded the 1800s budget".
    std::string over_budget;
};

class AgentClient {
public:
    // Starts `program acp` in `workspace` and completes the "initialize" handshake within
    // timing.init_limit. An empty workspace fails with kNoWorkspace: the agent never works in a
    // folder it was not given. Once the agent's id is in the pid slot, a stop request
    // already made ends the start.
    static Result<AgentClient> start(const std::filesystem::path& program, const std::string& workspace,
                                     const std::string& gateway_key, std::shared_ptr<PidSlot> pid_slot,
                                     const Timing& timing, std::shared_ptr<const CancelToken> stop = nullptr);
    // Any agent of the protocol: zeph as above, or the user's command line (protocol_spec).
    static Result<AgentClient> start(const AgentProgram& agent, const std::string& workspace,
                                     const std::string& gateway_key, std::shared_ptr<PidSlot> pid_slot,
                                     const Timing& timing, std::shared_ptr<const CancelToken> stop = nullptr);

    AgentClient(AgentClient&&) noexcept;
    AgentClient& operator=(AgentClient&&) noexcept;
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;
    ~AgentClient();

    // One request; its answer's "result", or an error text. Waits at most `limit`.
    Result<Json> call(const std::string& method, const Json& params, std::chrono::milliseconds limit);
    // Non-blocking: the exit status once the agent has ended (its id then leaves the pid slot),
    // nothing while it runs; an error when the check itself fails.
    Result<std::optional<int>> try_exit();
    bool has_session() const;
    // Opens a session in `cwd` within timing.session_limit; its id.
    Result<std::string> new_session(const std::string& cwd);
    // The agent announced at "initialize" that it can load a session it kept.
    bool can_load_session() const;
    // Loads the kept session `session_id` in `cwd` within timing.session_limit; it becomes the
    // open session. The turns the agent replays while it loads are not passed on: the window shows
    // them from its own record.
    Status load_session(const std::string& session_id, const std::string& cwd);
    // The open session's id; empty while there is none.
    std::string session_id() const;
    // One prompt turn within timing.turn_budget: message chunks go to on_text, tool call titles to
    // on_tool, both on this thread in arrival order.
    Result<TurnResult> prompt_stream(const std::string& prompt, const std::function<void(const std::string&)>& on_text,
                                     const std::function<void(const std::string&)>& on_tool);
    Result<TurnResult> prompt_stream(const std::string& prompt, const TurnHooks& hooks,
                                     const TurnOptions& options = {});
    // The "agentInfo" of the agent's answer to "initialize" (name, title, version), null when it
    // gave none.
    const Json& agent_info() const;

    // The agent's process id.
    std::uint32_t pid() const;
    // True when the agent was started for this workspace with this gateway key: the two things
    // a running agent cannot take in later.
    // (And for the same agent setting: a changed command line means another agent.)
    bool started_for(const std::string& workspace, const std::string& gateway_key,
                     const AgentCommand& agent = {}) const;

private:
    struct Impl;
    explicit AgentClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velto
