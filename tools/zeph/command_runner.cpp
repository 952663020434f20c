/*
 * Runs a shell command in a given folder, collects its output within limits and turns the outcome
 * into text. The command gets its own process group and two pipes, which a polling loop drains
 * while it checks for cancellation, the deadline, the child's exit and too much output. However
 * the loop ends, the group is killed before the shell is reaped, and then the pipes are closed.
 * describe_outcome must be given the limits the command ran with, since it quotes them.
 */
#include "tools/zeph/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/utf8.h"

extern char** environ;

namespace velto::zeph {

namespace {

using Clock = std::chrono::steady_clock;

// After the shell exits, what it left running may hold its output open; this long at most is
// waited for the rest of the output.
constexpr std::chrono::milliseconds kDrainGrace{200};
constexpr std::chrono::milliseconds kSlice{20};

struct Stream {
    int fd = -1;
    std::string* kept = nullptr;
    std::size_t* dropped = nullptr;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A shell that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137, as shells
// themselves report it.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return raw;
}

// True once the child has ended; it is left unreaped so that its group id stays reserved until
// the group has been killed.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    // With WNOHANG, waitid also returns 0 for a child that is still running, so the zeroed si_pid
    // is what tells the two cases apart.
    return info.si_pid == pid;
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

Result<CommandOutcome> run_command(const std::string& command, const std::filesystem::path& cwd,
                                   const CommandLimits& limits, const CancelToken& cancel) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(os_error_text(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A command that reads its input meets end of file at once instead of taking bytes meant for
    // zeph itself.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipes are close-on-exec, but dup2 makes copies without that flag, so of the pipe ends
    // the shell keeps just 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a time limit ends everything the command started.
    posix_spawnattr_setpgroup(&attr, 0);
    // zeph ignores SIGPIPE for its own writes; the command gets the usual behaviour back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // An attribute set above takes effect only if its flag is named here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string arg0 = "sh", arg1 = "-c", arg2 = command;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // posix_spawn returns the error number rather than setting errno. A command that does not
    // exist is no failure here: the shell starts and exits with 127.
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail(os_error_text(rc));
    }

    CommandOutcome outcome;
    Stream streams[2] = {{out_pipe[0], &outcome.out, &outcome.out_dropped},
                         {err_pipe[0], &outcome.err, &outcome.err_dropped}};
    // Non-blocking, so that the inner loop can read until EAGAIN without getting stuck on a silent
    // stream.
    for (auto& s : streams) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);

    const auto deadline = Clock::now() + limits.timeout;
    std::optional<Clock::time_point> exited_at;
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
        if (cancel.cancelled()) {
            outcome.end = CommandEnd::Cancelled;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            outcome.end = CommandEnd::TimedOut;
            break;
        }
        const bool open = streams[0].fd >= 0 || streams[1].fd >= 0;
        if (!exited_at && has_exited(pid)) exited_at = now;
        // An exited shell is not enough: output may still be in the pipes, so the loop goes on
        // until both are closed or the grace time is over.
        if (exited_at && (!open || now - *exited_at >= kDrainGrace)) break;

        pollfd fds[2];
        for (int i = 0; i < 2; ++i) fds[i] = {streams[i].fd, POLLIN, 0};
        // The added 1 keeps poll from spinning with a zero timeout when under a millisecond is
        // left. The short slice matters because neither the child's exit nor a cancel wakes poll
        // by itself. Closed streams have fd -1, which poll skips.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        ::poll(fds, 2, static_cast<int>(std::min(left, kSlice).count()) + 1);
        for (int i = 0; i < 2; ++i) {
            Stream& s = streams[i];
            while (s.fd >= 0) {
                const ssize_t n = ::read(s.fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n <= 0) {
                    close_fd(s.fd);
                    break;
                }
                const auto got = static_cast<std::size_t>(n);
                total += got;
                // With keep_bytes 100, 90 kept and 30 read, room is 10: 10 bytes are kept and 20
                // counted as dropped. Reading goes on after the limit, so that the command does
                // not block on a full pipe.
                const std::size_t room = limits.keep_bytes - std::min(limits.keep_bytes, s.kept->size());
                s.kept->append(buf, std::min(room, got));
                *s.dropped += got - std::min(room, got);
                if (total > limits.flood_bytes) break;
            }
        }
        if (total > limits.flood_bytes) {
            outcome.end = CommandEnd::Flooded;
            break;
        }
    }

    // Whatever the command left running in its group ends with it.
    ::kill(-pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    outcome.status = decode_status(raw);
    for (auto& s : streams) close_fd(s.fd);
    return outcome;
}

std::string describe_outcome(const CommandOutcome& o, const CommandLimits& limits) {
    std::string text;
    switch (o.end) {
        case CommandEnd::Exited: text = "exit status " + std::to_string(o.status); break;
        case CommandEnd::TimedOut:
            text = "stopped: the command was still running after its time limit of " +
                   duration_text(limits.timeout);
            break;
        case CommandEnd::Flooded:
            text = "stopped: the command wrote more than " + std::to_string(limits.flood_bytes) +
                   " bytes of output";
            break;
        case CommandEnd::Cancelled: text = "stopped: the turn was cancelled"; break;
    }
    auto add = [&](const char* name, const std::string& kept, std::size_t dropped) {
        if (kept.empty() && dropped == 0) return;
        text += "\n--- ";
        text += name;
        text += " ---\n";
        // The limit may have cut a character in half, so the bytes are made valid UTF-8 here.
        text += lossy_utf8(kept);
        if (dropped > 0) text += "\n[" + std::to_string(dropped) + " more bytes not shown]";
    };
    add("stdout", o.out, o.out_dropped);
    add("stderr", o.err, o.err_dropped);
    if (o.out.empty() && o.err.empty() && o.out_dropped == 0 && o.err_dropped == 0) text += "\n(no output)";
    return text;
}

}  // namespace velto::zeph
