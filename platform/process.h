#pragma once
// Child processes started from an argument list, never through a shell, and the one way to run
// a child to its end and collect its output (run_child: a deadline, capped output, an optional
// process group ended as a whole, standard input closed or given).
// A Process is owned by one thread at a time. A child still running when its handle is dropped is
// ended (with its group, when it has one) and reaped on the spot, so no zombie stays behind and no
// thread waits for it; a child meant to go on by itself is started with start_detached. run_child and run_capture are
// safe from any thread; a run's callbacks are called on the thread that runs it.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velto::platform {

// Fd: the stream is the open file given in ProcessSpec (in_fd / out_fd), left open here.
enum class Stdio { Null, Pipe, Inherit, Fd };

struct ProcessSpec {
    // A name without "/" is looked up on PATH.
    std::string program;
    std::vector<std::string> args;
    // Empty: the current folder.
    std::filesystem::path cwd;
    // Set on top of this process's own environment, replacing inherited values.
    std::vector<std::pair<std::string, std::string>> env;
    // Left out of the environment the child inherits (before `env` is applied).
    std::vector<std::string> unset_env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    int in_fd = -1;   // with in == Stdio::Fd
    int out_fd = -1;  // with out == Stdio::Fd
    // Starts the child as the leader of a process group of its own, so that a kill ends whatever
    // it started too.
    bool own_group = false;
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
    // True once the child has ended, without reaping it: its id, and its group's, stay reserved.
    bool ended() const;
    // SIGKILL to the child, or to its whole group when it has one of its own; an error when the
    // child is already reaped or cannot be signalled.
    Status kill();
    // Once reaped: whether a signal ended the child (a status of 137 may also be a plain exit).
    bool signalled() const { return signalled_; }
    // Lets the child go on after the handle, unreaped: only for a child that outlives this
    // process, which ends soon after (the new build a restart hands over to).
    void disown() { pid_ = -1; }

private:
    Process() = default;
    void release();

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    bool signalled_ = false;
    bool own_group_ = false;
    UniqueFd stdin_, stdout_, stderr_;
};

// Which part of a stream longer than its cap is kept.
enum class Keep { Start, End };

struct OutputCap {
    std::size_t bytes = 1 << 20;
    Keep keep = Keep::Start;
};

// How a run ended: by itself, or ended by the run (the child killed, with its group if it has one).
enum class RunEnd { Exited, TimedOut, Flooded, Stopped };

struct ProcessOutput {
    // The exit status; 128 + the signal number after a signal.
    int status = 0;
    // What was kept of each stream (see OutputCap); the rest was read and dropped.
    std::string out;
    std::string err;
    RunEnd end = RunEnd::Exited;
    // A signal ended the child: the run's own kill, or anyone's.
    bool signalled = false;
    std::size_t out_dropped = 0, err_dropped = 0;
    // Empty when the child ended by itself; else why the run ended it, as one plain sentence, e.g.
    // "git did not finish within 60 s and was stopped".
    std::string ending;

    bool cut() const { return out_dropped > 0 || err_dropped > 0; }
};

struct ChildRun {
    // What to start; the run sets its standard streams (spec.own_group is honoured).
    ProcessSpec spec;
    // Nothing: standard input is the null device. Else these bytes, then the end of the input.
    std::optional<std::string> input;
    // When open (and `input` is empty): standard input is this file, read by the child itself, so
    // that a large file goes in without passing through memory. Stays open; the caller owns it.
    int input_fd = -1;
    // When open: standard output goes straight into this file instead of being kept (out_cap and
    // the flood limit then count only the error output). Stays open; the caller owns it.
    int output_fd = -1;
    // The deadline, counted from the start: then the child is killed and the run ends TimedOut.
    std::chrono::milliseconds limit{0};
    OutputCap out_cap{};
    OutputCap err_cap{};
    // More than this many bytes of output in all ends the run Flooded; 0: no such limit.
    std::size_t flood_bytes = 0;
    // After the child ends, how long output still held open by something it left running is
    // awaited before the run ends (with spec.own_group, whatever is left in the group is killed).
    std::chrono::milliseconds drain_grace{200};
    // Looked at every few milliseconds while the child runs; true ends the run Stopped.
    std::function<bool()> stop;
    // Told the child's id as soon as it runs, before any wait.
    std::function<void(pid_t)> started;
};

// Starts the child, feeds its input, keeps its output within the caps and waits for its end, the
// deadline, a flood or a stop, whichever comes first. With spec.own_group the whole group is
// killed whenever the run ends. The error is a start failure only (the system's text).
Result<ProcessOutput> run_child(ChildRun run);

// For tests and benchmarks: run_child with standard input closed and bounds wide enough for any
// tool they run (ten minutes, 256 MiB a stream). Product code gives run_child its own deadline.
Result<ProcessOutput> run_capture(ProcessSpec spec);

// Starts the program on its own, with its standard streams on the null device: it is not this
// process's child (the system collects it when it ends), so nothing here waits for it.
Status start_detached(ProcessSpec spec);
// The same, waiting at most `wait` for it to end: its exit status when it ended within the wait,
// nothing while it still runs (it goes on by itself). With no wait, nothing at once.
Result<std::optional<int>> start_detached_within(ProcessSpec spec, std::chrono::milliseconds wait);

}  // namespace velto::platform
