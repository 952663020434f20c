#include "agent/zeph_ask.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent_error.h"
#include "agent/agent_launch.h"
#include "agent/agent_limits.h"
#include "agent/stopped.h"
#include "agent/wake_pipe.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace velto {

namespace {

using Clock = std::chrono::steady_clock;

// What the two output readers hand back. Thread-safe.
struct Captured {
    std::mutex mu;
    std::condition_variable cv;
    std::string out, err;
    int finished = 0;

    bool wait_both(std::chrono::milliseconds grace) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, grace, [&] { return finished == 2; });
    }
};

// Once woken, whatever the pipe already holds is still taken, within this many reads.
constexpr int kDrainReadsAfterWake = 64;

// Which end of a long stream is kept.
enum class Keep { Start, End };

// Reads a stream to its end, or until woken; keeps `keep` bytes of it (its start or its end, cut on
// a character boundary) when they are valid UTF-8, and drops the rest as it comes.
void capture_stream(UniqueFd stream, int wake_fd, Captured& into, std::string Captured::*slot,
                    std::size_t keep, Keep which) {
    std::string text;
    // The bytes past `keep` that may complete the character the bound cuts through.
    const std::size_t hold = keep + 3;
    char buf[65536];
    pollfd fds[2] = {{stream.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int drains_left = -1;  // -1 while not woken
    for (;;) {
        const int ready = ::poll(fds, drains_left < 0 ? 2 : 1, drains_left < 0 ? -1 : 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (drains_left < 0 && fds[1].revents != 0) {
            drains_left = kDrainReadsAfterWake;
            continue;
        }
        if (ready == 0 || fds[0].revents == 0) break;  // woken and nothing more to take
        const ssize_t n = ::read(stream.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (which == Keep::Start) {
            if (text.size() < hold) text.append(buf, std::min(static_cast<std::size_t>(n), hold - text.size()));
        } else {
            text.append(buf, static_cast<std::size_t>(n));
            if (text.size() > 2 * hold) text.erase(0, text.size() - hold);
        }
        if (drains_left > 0 && --drains_left == 0) break;
    }
    if (text.size() > keep && which == Keep::Start) text.resize(cut_bytes(text, keep).size());
    if (text.size() > keep && which == Keep::End) {
        std::size_t from = text.size() - keep;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        text.erase(0, from);
    }
    std::lock_guard lock(into.mu);
    if (is_valid_utf8(text)) into.*slot = std::move(text);
    ++into.finished;
    into.cv.notify_all();
}

// Whatever goes wrong inside (memory running out), the run still learns that this stream is done.
void capture(UniqueFd stream, int wake_fd, Captured& into, std::string Captured::*slot,
             std::size_t keep, Keep which) noexcept {
    try {
        capture_stream(std::move(stream), wake_fd, into, slot, keep, which);
    } catch (...) {
        std::lock_guard lock(into.mu);
        ++into.finished;
        into.cv.notify_all();
    }
}

}  // namespace

Result<std::string> zeph_ask(const std::filesystem::path& program, const std::string& prompt,
                             const std::string& workspace, const std::string& gateway_key,
                             PidSlot& pid_slot, const Timing& timing, const CancelToken* stop) {
    platform::ProcessSpec spec = agent_spec(program, {"ask", trim_start(prompt)}, workspace, gateway_key);
    spec.in = platform::Stdio::Null;
    spec.out = platform::Stdio::Pipe;
    spec.err = platform::Stdio::Pipe;
    auto wake = WakePipe::create();
    if (!wake) return fail("zeph ask spawn failed: " + wake.error());
    auto proc = platform::Process::start(spec);
    if (!proc) return fail("zeph ask spawn failed: " + proc.error());

    const auto pid = static_cast<std::uint32_t>(proc->pid());
    const std::optional<std::uint32_t> previous =
        pid_slot.with([&](std::optional<std::uint32_t>& slot) { return std::exchange(slot, pid); });

    Captured captured;
    const int wake_fd = wake->read_end.get();
    // The answer's start is kept; of the error output its end, where an agent says why it failed.
    std::thread out_reader(capture, proc->take_stdout(), wake_fd, std::ref(captured), &Captured::out, kMaxReplyBytes,
                           Keep::Start);
    std::thread err_reader(capture, proc->take_stderr(), wake_fd, std::ref(captured), &Captured::err,
                           kMaxAskErrorBytes, Keep::End);
    // Output written before the agent ended is already in the pipes; a grandchild that keeps them
    // open must not hold the run past a short grace.
    auto collect = [&] {
        captured.wait_both(timing.ask_poll);
        wake->wake();
        out_reader.join();
        err_reader.join();
    };

    const auto deadline = Clock::now() + timing.ask_deadline;
    Result<std::string> result = fail("");
    // Looked at once the id is in the slot: a stop that took the slot before missed this agent.
    auto stop_requested = [&] { return stop && stop->cancelled(); };
    for (;;) {
        if (stop_requested()) {
            (void)proc->kill();
            collect();
            result = fail(kStoppedBeforeFinish);
            break;
        }
        auto exited = proc->try_wait();
        if (!exited) {
            // The process is left to itself; the readers are stopped rather than left behind.
            wake->wake();
            out_reader.join();
            err_reader.join();
            result = fail("zeph ask wait failed: " + exited.error());
            break;
        }
        if (*exited && proc->signalled()) {
            // Killed before it finished (by Stop or anyone): what it printed so far is no answer.
            collect();
            result = fail(kStoppedBeforeFinish);
            break;
        }
        if (*exited) {
            collect();
            if (has_non_space(captured.out)) {
                result = std::move(captured.out);
            } else {
                // One line for the window: the agent's last word, not its progress or a line break.
                result = fail("zeph ask produced no output (stderr: " + last_error_line(captured.err) + ")");
            }
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            (void)proc->kill();
            collect();
            result = fail("zeph ask killed after the 900s deadline (hung job)");
            break;
        }
        const auto pause = std::min<Clock::duration>(timing.ask_poll, deadline - now);
        if (stop) (void)stop->wait_for(pause);
        else std::this_thread::sleep_for(pause);
    }

    pid_slot.with([&](std::optional<std::uint32_t>& slot) {
        if (slot == pid) slot = previous;
    });
    return result;
}

}  // namespace velto
