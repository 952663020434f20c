#include "agent/zeph_ask.h"

#include <optional>

#include "agent/agent_error.h"
#include "agent/agent_launch.h"
#include "agent/agent_limits.h"
#include "agent/stopped.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace velto {

namespace {

// A few bytes past a bound tell a character the bound cuts through from a broken one.
constexpr std::size_t kCharacterTail = 3;

// The kept end of the error output, cut forward to a character boundary at `keep` bytes at most.
std::string last_bytes(std::string text, std::size_t keep) {
    if (text.size() <= keep) return text;
    std::size_t from = text.size() - keep;
    while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
    return text.substr(from);
}

// Text that is not valid UTF-8 is dropped whole.
std::string valid_or_empty(std::string text) { return is_valid_utf8(text) ? text : std::string(); }

}  // namespace

Result<std::string> zeph_ask(const std::filesystem::path& program, const std::string& prompt,
                             const std::string& workspace, const std::string& gateway_key, PidSlot& pid_slot,
                             const Timing& timing, const CancelToken* stop) {
    if (workspace.empty()) return fail(kNoWorkspace);
    platform::ChildRun run;
    run.spec = agent_spec(program, {"ask", trim_start(prompt)}, workspace, gateway_key);
    run.limit = timing.ask_deadline;
    // The answer's start is kept; of the error output its end, where an agent says why it failed.
    run.out_cap = {kMaxReplyBytes + kCharacterTail, platform::Keep::Start};
    run.err_cap = {kMaxAskErrorBytes + kCharacterTail, platform::Keep::End};
    // Output written before the agent ended is already in the pipes; a grandchild that keeps them
    // open must not hold the run past a short grace.
    run.drain_grace = timing.ask_poll;
    // Looked at once the id is in the slot: a stop that took the slot before missed this agent.
    run.stop = [stop] { return stop && stop->cancelled(); };
    std::optional<std::uint32_t> pid, previous;
    run.started = [&](pid_t child) {
        pid = static_cast<std::uint32_t>(child);
        previous = pid_slot.with([&](std::optional<std::uint32_t>& slot) { return std::exchange(slot, pid); });
    };
    auto done = platform::run_child(std::move(run));
    if (pid) {
        pid_slot.with([&](std::optional<std::uint32_t>& slot) {
            if (slot == pid) slot = previous;
        });
    }
    if (!done) return fail("zeph ask spawn failed: " + done.error());

    switch (done->end) {
        case platform::RunEnd::TimedOut: return fail("zeph ask killed after the 900s deadline (hung job)");
        case platform::RunEnd::Stopped: return fail(kStoppedBeforeFinish);
        case platform::RunEnd::Exited:
        case platform::RunEnd::Flooded: break;
    }
    // Killed before it finished (by Stop or anyone): what it printed so far is no answer.
    if (done->signalled) return fail(kStoppedBeforeFinish);
    std::string out = valid_or_empty(std::string(cut_bytes(done->out, kMaxReplyBytes)));
    if (has_non_space(out)) return out;
    // One line for the window: the agent's last word, not its progress or a line break.
    const std::string err = valid_or_empty(last_bytes(std::move(done->err), kMaxAskErrorBytes));
    return fail("zeph ask produced no output (stderr: " + last_error_line(err) + ")");
}

}  // namespace velto
