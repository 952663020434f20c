#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/clock.h"
#include "platform/process.h"

namespace velto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running child is looked at (its end, the stop request) while its output is quiet.
constexpr std::chrono::milliseconds kSlice{20};
// Reads of one stream in one pass, so that a child that writes as fast as it is read still lets
// the run look at the clock.
constexpr int kReadsPerPass = 16;
// Once the run is over, what the pipes already hold is still taken, within this many reads.
constexpr int kFinalReads = 64;

// One output stream: its pipe, and what is kept of it.
struct Sink {
    UniqueFd fd;
    OutputCap cap;
    std::string* kept;
    std::size_t* dropped;

    void take(std::string_view bytes) {
        if (cap.keep == Keep::Start) {
            const std::size_t room = cap.bytes - std::min(cap.bytes, kept->size());
            kept->append(bytes.substr(0, room));
            *dropped += bytes.size() - std::min(room, bytes.size());
            return;
        }
        // The end is kept: trimmed now and then, not on every read.
        kept->append(bytes);
        if (kept->size() > 2 * cap.bytes + 65536) trim_to_end();
    }

    void trim_to_end() {
        if (kept->size() <= cap.bytes) return;
        const std::size_t gone = kept->size() - cap.bytes;
        kept->erase(0, gone);
        *dropped += gone;
    }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string ending_sentence(RunEnd end, const ChildRun& run) {
    const std::string name = std::filesystem::path(run.spec.program).filename().string();
    switch (end) {
        case RunEnd::Exited: return {};
        case RunEnd::TimedOut: return name + " did not finish within " + duration_text(run.limit) + " and was stopped";
        case RunEnd::Flooded:
            return name + " wrote more than " + std::to_string(run.flood_bytes) + " bytes of output and was stopped";
        case RunEnd::Stopped: return name + " was stopped before it finished";
    }
    return {};
}

}  // namespace

Result<ProcessOutput> run_child(ChildRun run) {
    run.spec.in = run.input ? Stdio::Pipe : run.input_fd >= 0 ? Stdio::Fd : Stdio::Null;
    run.spec.in_fd = run.input_fd;
    run.spec.out = run.output_fd >= 0 ? Stdio::Fd : Stdio::Pipe;
    run.spec.out_fd = run.output_fd;
    run.spec.err = Stdio::Pipe;
    auto proc = Process::start(run.spec);
    if (!proc) return fail(proc.error());
    if (run.started) run.started(proc->pid());
    const auto deadline = Clock::now() + run.limit;

    ProcessOutput result;
    Sink sinks[2] = {{proc->take_stdout(), run.out_cap, &result.out, &result.out_dropped},
                     {proc->take_stderr(), run.err_cap, &result.err, &result.err_dropped}};
    for (auto& s : sinks) set_nonblocking(s.fd.get());
    UniqueFd input = proc->take_stdin();
    std::string_view pending;
    if (run.input) {
        pending = *run.input;
        set_nonblocking(input.get());
        if (pending.empty()) input.reset();
    }

    std::size_t total = 0;
    char buf[65536];
    // Reads what a stream holds now; false once the flood limit is passed.
    auto drain = [&](Sink& s, int max_reads) {
        for (int reads = 0; s.fd.valid() && reads < max_reads; ++reads) {
            const ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) {
                s.fd.reset();
                break;
            }
            total += static_cast<std::size_t>(n);
            s.take(std::string_view(buf, static_cast<std::size_t>(n)));
            if (run.flood_bytes > 0 && total > run.flood_bytes) return false;
        }
        return true;
    };

    std::optional<Clock::time_point> ended_at;
    for (;;) {
        if (run.stop && run.stop()) {
            result.end = RunEnd::Stopped;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            result.end = RunEnd::TimedOut;
            break;
        }
        // Left unreaped, so that its group's id stays reserved until the group is killed.
        if (!ended_at && proc->ended()) {
            ended_at = now;
            input.reset();
        }
        const bool open = sinks[0].fd.valid() || sinks[1].fd.valid();
        if (ended_at && (!open || now - *ended_at >= run.drain_grace)) break;

        pollfd fds[3] = {{sinks[0].fd.get(), POLLIN, 0}, {sinks[1].fd.get(), POLLIN, 0}, {input.get(), POLLOUT, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        // Only a pause: whatever it reports, the clock, the child and the pipes are looked at again.
        (void)::poll(fds, 3, static_cast<int>(std::min(left, kSlice).count()));

        if (input.valid() && fds[2].revents != 0) {
            const ssize_t n = ::write(input.get(), pending.data(), pending.size());
            if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
            // Done, or the child closed its input (EPIPE): either way nothing more goes in.
            if (pending.empty() || (n < 0 && errno != EINTR && errno != EAGAIN)) input.reset();
        }
        bool flooded = false;
        for (auto& s : sinks)
            if (!drain(s, kReadsPerPass)) flooded = true;
        if (flooded) {
            result.end = RunEnd::Flooded;
            break;
        }
    }

    input.reset();
    // Whatever the child left running in its group ends with it; a child ended by the run is killed.
    if (run.spec.own_group || result.end != RunEnd::Exited) (void)proc->kill();
    auto status = proc->wait();
    result.status = status ? *status : -1;
    result.signalled = proc->signalled();
    if (result.end != RunEnd::Flooded)
        for (auto& s : sinks) (void)drain(s, kFinalReads);
    for (auto& s : sinks) {
        if (s.cap.keep == Keep::End) s.trim_to_end();
        s.fd.reset();
    }
    result.ending = ending_sentence(result.end, run);
    return result;
}

Result<ProcessOutput> run_capture(ProcessSpec spec) {
    constexpr std::size_t kWide = std::size_t{256} << 20;
    return run_child(
        {.spec = std::move(spec), .limit = std::chrono::minutes(10), .out_cap = {kWide}, .err_cap = {kWide}});
}

}  // namespace velto::platform
