/*
 * Translates between the platform's child process runner and zeph's own command types. run_command
 * fills a ChildRun from the limits, waits for run_child and carries its result over;
 * describe_outcome then turns that into text for the model. A command that exits with an error,
 * times out or is stopped is still an outcome, and only a failed run_child gives an error.
 */
#include "zeph/command_runner.h"

#include "common/clock.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace velto::zeph {

namespace {

// After the shell exits, what it left running may hold its output open; this long at most is
// waited for the rest of the output.
constexpr std::chrono::milliseconds kDrainGrace{200};

CommandEnd end_of(platform::RunEnd end) {
    switch (end) {
        case platform::RunEnd::Exited: return CommandEnd::Exited;
        case platform::RunEnd::TimedOut: return CommandEnd::TimedOut;
        case platform::RunEnd::Flooded: return CommandEnd::Flooded;
        // The stop callback set in run_command asks only the cancel token, so Stopped means a
        // cancelled turn.
        case platform::RunEnd::Stopped: return CommandEnd::Cancelled;
    }
    return CommandEnd::Exited;
}

}  // namespace

Result<CommandOutcome> run_command(const std::string& command, const std::filesystem::path& cwd,
                                   const CommandLimits& limits, const CancelToken& cancel) {
    platform::ChildRun run;
    // Its own process group, so that a time limit ends everything the command started.
    run.spec = {.program = "/bin/sh", .args = {"-c", command}, .cwd = cwd, .own_group = true};
    run.limit = limits.timeout;
    run.out_cap = {limits.keep_bytes};
    run.err_cap = {limits.keep_bytes};
    run.flood_bytes = limits.flood_bytes;
    run.drain_grace = kDrainGrace;
    // Borrows cancel by reference, which holds because run_child has returned before this function
    // does.
    run.stop = [&cancel] { return cancel.cancelled(); };
    auto done = platform::run_child(std::move(run));
    if (!done) return fail(done.error());
    CommandOutcome outcome;
    outcome.end = end_of(done->end);
    outcome.status = done->status;
    outcome.out = std::move(done->out);
    outcome.err = std::move(done->err);
    outcome.out_dropped = done->out_dropped;
    outcome.err_dropped = done->err_dropped;
    return outcome;
}

// limits must be the ones the command ran with, since the sentences quote them.
std::string describe_outcome(const CommandOutcome& o, const CommandLimits& limits) {
    std::string text;
    switch (o.end) {
        case CommandEnd::Exited: text = "exit status " + std::to_string(o.status); break;
        case CommandEnd::TimedOut:
            text = "stopped: the command was still running after its time limit of " + duration_text(limits.timeout);
            break;
        case CommandEnd::Flooded:
            text = "stopped: the command wrote more than " + std::to_string(limits.flood_bytes) + " bytes of output";
            break;
        case CommandEnd::Cancelled: text = "stopped: the turn was cancelled"; break;
    }
    auto add = [&](const char* name, const std::string& kept, std::size_t dropped) {
        // A stream that wrote nothing gets no heading; one with dropped bytes gets it even if none
        // were kept.
        if (kept.empty() && dropped == 0) return;
        text += "\n--- ";
        text += name;
        text += " ---\n";
        text += lossy_utf8(kept);
        // With 32768 bytes kept of 40000 written, this reads [7232 more bytes not shown].
        if (dropped > 0) text += "\n[" + std::to_string(dropped) + " more bytes not shown]";
    };
    add("stdout", o.out, o.out_dropped);
    add("stderr", o.err, o.err_dropped);
    if (o.out.empty() && o.err.empty() && o.out_dropped == 0 && o.err_dropped == 0) text += "\n(no output)";
    return text;
}

}  // namespace velto::zeph
