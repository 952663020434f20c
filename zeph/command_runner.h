#pragma once
// Runs one shell command for the model: in its own process group, with a time limit, an output
// cap and a flood limit, and stoppable from another thread. Stateless; safe from any thread.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "zeph/cancel.h"

namespace velto::zeph {

struct CommandLimits {
    std::chrono::milliseconds timeout{120'000};
    // Bytes kept per stream; the rest is counted, not kept.
    std::size_t keep_bytes = 32 * 1024;
    // More than this many bytes in all stops the command.
    std::size_t flood_bytes = 16 * 1024 * 1024;
};

enum class CommandEnd { Exited, TimedOut, Flooded, Cancelled };

struct CommandOutcome {
    CommandEnd end = CommandEnd::Exited;
    // The exit status; 128 + the signal number after a signal.
    int status = 0;
    std::string out, err;
    // Bytes written beyond what was kept.
    std::size_t out_dropped = 0, err_dropped = 0;
};

// Runs `command` with /bin/sh in `cwd`, input from the null device. When the command ends, any
// process it left behind in its group is ended too. The error is a start failure.
Result<CommandOutcome> run_command(const std::string& command, const std::filesystem::path& cwd,
                                   const CommandLimits& limits, const CancelToken& cancel);

// The outcome as the model reads it: how it ended, then the kept output of each stream.
std::string describe_outcome(const CommandOutcome& outcome, const CommandLimits& limits);

}  // namespace velto::zeph
