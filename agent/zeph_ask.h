#pragma once
// The one-shot agent run: `zeph ask PROMPT` without a session, its standard output the answer.
// Free function; call from one thread at a time per pid slot.
#include <filesystem>
#include <string>

#include "common/cancel_token.h"
#include "common/pid_slot.h"
#include "common/result.h"
#include "common/timing.h"

namespace velto {

// Runs the agent in `workspace` with the prompt's leading white space removed (an empty workspace
// fails with kNoWorkspace, nothing started).
// The agent's id is in `pid_slot` while it runs (so stop can kill it); the id that was there before
// is put back afterwards. Kills the agent at timing.ask_deadline, and at once when `stop` is
// cancelled; output that something it left running holds open is awaited timing.ask_poll at most.
// An agent that a signal ended (Stop, or anyone else), or that `stop` asked to end, fails with
// "stopped before it finished", whatever it printed. Otherwise success is the standard output as
// read (its first kMaxReplyBytes; the rest is read and dropped) when it holds anything but white
// space; else "zeph ask produced no output (stderr: ...)". The exit status is not looked at.
Result<std::string> zeph_ask(const std::filesystem::path& program, const std::string& prompt,
                             const std::string& workspace, const std::string& gateway_key, PidSlot& pid_slot,
                             const Timing& timing, const CancelToken* stop = nullptr);

}  // namespace velto
