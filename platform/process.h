#pragma once
// Child processes started from an argument list, never through a shell.
// A Process is owned by one thread at a time. A child that is dropped without being waited for is
// reaped in the background, so no zombie stays behind.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velto::platform {

enum class Stdio { Null, Pipe, Inherit };

struct ProcessSpec {
    // A name without "/" is looked up on PATH.
    std::string program;
    std::vector<std::string> args;
    // Empty: the current folder.
    std::filesystem::path cwd;
    // Set on top of this process's own environment, replacing inherited values.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
};

class Process {
public:
    // The error is the system's text, e.g. "No such file or directory (os error 2)".
    static Result<Process> start(const ProcessSpec& spec);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const { return pid_; }

    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Without blocking: the exit status once the child has ended (reaping it), else nothing.
    // A signal death gives 128 + the signal number.
    Result<std::optional<int>> try_wait();
    // Blocks until the child ends; its exit status.
    Result<int> wait();
    // SIGKILL; an error when the child is already reaped or cannot be signalled.
    Status kill();
    // Once reaped: whether a signal ended the child (a status of 137 may also be a plain exit).
    bool signalled() const { return signalled_; }

private:
    Process() = default;
    void release();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    bool signalled_ = false;
    UniqueFd stdin_, stdout_, stderr_;
};

struct ProcessOutput {
    int status = 0;
    std::string out;
    std::string err;
};

// Starts the program with piped output, reads both streams to their end and waits for it.
// The error is a start failure only.
Result<ProcessOutput> run_capture(ProcessSpec spec);

// Starts the program and leaves it running on its own (reaped when it ends).
Status start_detached(ProcessSpec spec);

}  // namespace velto::platform
