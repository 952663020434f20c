#pragma once
// The client of one running agent process in its "acp" mode: JSON-RPC 2.0, one compact JSON
// object per line on the agent's standard input and output. Requests the agent sends while a call
// or a turn waits are answered on the owner's thread (permission from the agent settings file,
// file reads and writes inside the workspace, "method not found" for the rest).
// Owned by one thread; movable, not copyable. Dropping it kills the agent, clears the pid slot when
// it still names this agent, stops the reader thread, and the child is reaped in the background.
// A stop request given at start ends any call or turn within timing.stop_check ("stopped before it
// finished") and kills the agent. The reply text a turn keeps is at most kMaxReplyBytes; every
// chunk still reaches on_text.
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

namespace velto {

struct TurnResult {
    std::string text;
    Json usage;
};

class ZephAcp {
public:
    // Starts `program acp` in `workspace` ("/tmp" when empty) and completes the "initialize"
    // handshake within timing.init_limit. Once the agent's id is in the pid slot, a stop request
    // already made ends the start.
    static Result<ZephAcp> start(const std::filesystem::path& program, const std::string& workspace,
                                 const std::string& gateway_key, std::shared_ptr<PidSlot> pid_slot,
                                 const Timing& timing, std::shared_ptr<const CancelToken> stop = nullptr);

    ZephAcp(ZephAcp&&) noexcept;
    ZephAcp& operator=(ZephAcp&&) noexcept;
    ZephAcp(const ZephAcp&) = delete;
    ZephAcp& operator=(const ZephAcp&) = delete;
    ~ZephAcp();

    // One request; its answer's "result", or an error text. Waits at most `limit`.
    Result<Json> call(const std::string& method, const Json& params, std::chrono::milliseconds limit);
    // Non-blocking: the exit status once the agent has ended (its id then leaves the pid slot),
    // nothing while it runs; an error when the check itself fails.
    Result<std::optional<int>> try_exit();
    bool has_session() const;
    // Opens a session in `cwd` within timing.session_limit; its id.
    Result<std::string> new_session(const std::string& cwd);
    // One prompt turn within timing.turn_budget: message chunks go to on_text, tool call titles to
    // on_tool, both on this thread in arrival order.
    Result<TurnResult> prompt_stream(const std::string& prompt,
                                     const std::function<void(const std::string&)>& on_text,
                                     const std::function<void(const std::string&)>& on_tool);

    // The agent's process id.
    std::uint32_t pid() const;
    // True when the agent was started for this workspace with this gateway key: the two things
    // a running agent cannot take in later.
    bool started_for(const std::string& workspace, const std::string& gateway_key) const;

private:
    struct Impl;
    explicit ZephAcp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velto
