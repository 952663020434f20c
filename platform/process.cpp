/*
 * Starts child programs in two ways and reports how they end. Process::start turns a ProcessSpec
 * into spawn actions and returns a handle with the child's id and this side's pipe ends; the
 * waiting and killing methods work on that id, and reaped_ marks that the status is collected and
 * the id must not be signalled again. Dropping the handle kills and reaps a child not yet reaped.
 * start_detached_within forks twice instead, so the program is not a child of this process, and
 * learns the outcome over a pipe. Both routes build the child's arguments and environment
 * beforehand.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "common/files.h"

extern char** environ;

namespace velto::platform {

namespace {

// A write to a pipe whose reader has gone must fail with EPIPE, not end the app.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Folds a wait status into one number: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
// The number alone cannot tell a signal from a plain exit, so the waiting methods also store
// signalled_.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return raw;
}

// Applies three layers in order: the inherited variables, then the removals, then the overrides. A
// name both unset and overridden therefore ends up set, and of two overrides for one name the
// later wins.
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& overrides,
                                   const std::vector<std::string>& unset) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // Splits at the first "=", so "A=b=c" becomes the name A with the value "b=c"; an entry
        // without "=" is dropped.
        const auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& k : unset) vars.erase(k);
    for (const auto& [k, v] : overrides) vars[k] = v;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// Plain numbers that close nothing by themselves: whoever receives a Pipe has to wrap or close
// both ends.
struct Pipe {
    int read = -1, write = -1;
};

Result<Pipe> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made, so a child started by another thread at the same
    // moment does not keep an end open and hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{fds[0], fds[1]};
}

// A child's argument and environment vectors, made in full before it starts (after a fork in a
// process with threads nothing may allocate). Pinned in place: the pointers point into it.
struct ChildVectors {
    explicit ChildVectors(const ProcessSpec& spec) : env_store(build_env(spec.env, spec.unset_env)) {
        argv_store.push_back(spec.program);
        argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
        // Pointers are taken only once the store is complete, since a growing vector moves its
        // strings and would leave earlier pointers dangling. Both lists end with a null pointer,
        // as exec requires.
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    ChildVectors(const ChildVectors&) = delete;
    ChildVectors& operator=(const ChildVectors&) = delete;

    std::vector<std::string> argv_store;
    std::vector<std::string> env_store;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

}  // namespace

Result<Process> Process::start(const ProcessSpec& spec) {
    ignore_sigpipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's ends of its pipes, closed here once it has them (or could not start).
    std::vector<UniqueFd> child_ends;
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        child_ends.clear();
    };

    Process proc;
    struct Slot {
        Stdio mode;
        int target;
        UniqueFd* parent;
        bool parent_writes;
    };
    // Each row ties a child's stream number to the member that keeps this side's end. Only for
    // standard input does the parent hold the writing end.
    const Slot slots[] = {
        {spec.in, 0, &proc.stdin_, true}, {spec.out, 1, &proc.stdout_, false}, {spec.err, 2, &proc.stderr_, false}};
    for (const auto& slot : slots) {
        if (slot.mode == Stdio::Inherit) continue;
        if (slot.mode == Stdio::Fd) {
            const int given = slot.target == 0 ? spec.in_fd : spec.out_fd;
            // Only input and output have a descriptor field in the spec, so Stdio::Fd on the error
            // stream is refused, as is a negative descriptor.
            if (slot.target == 2 || given < 0) {
                cleanup();
                return fail("no file given for the child's stream");
            }
            posix_spawn_file_actions_adddup2(&actions, given, slot.target);
            continue;
        }
        if (slot.mode == Stdio::Null) {
            posix_spawn_file_actions_addopen(&actions, slot.target, "/dev/null", slot.target == 0 ? O_RDONLY : O_WRONLY,
                                             0);
            continue;
        }
        auto p = make_pipe();
        if (!p) {
            cleanup();
            return fail(p.error());
        }
        const int child_end = slot.parent_writes ? p->read : p->write;
        const int parent_end = slot.parent_writes ? p->write : p->read;
        child_ends.emplace_back(child_end);
        *slot.parent = UniqueFd(parent_end);
        // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps
        // just its stream number across the exec.
        posix_spawn_file_actions_adddup2(&actions, child_end, slot.target);
    }
    // The folder change happens in the child before the exec, so a relative program path with a
    // slash is looked up from the new folder.
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

    const ChildVectors vectors(spec);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling, whatever this process ignores.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (spec.own_group) {
        // Group 0 means a new group whose id equals the child's own, which is why kill and release
        // can signal -pid_.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const bool search = spec.program.find('/') == std::string::npos;
    const int rc =
        search ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, vectors.argv.data(), vectors.envp.data())
               : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, vectors.argv.data(), vectors.envp.data());
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here even after success: while this process held a writing
    // end, reading the child's output would never reach its end.
    cleanup();
    // The spawn calls return the error number instead of setting errno. On failure pid_ is still
    // -1, so destroying proc only closes its pipe ends.
    if (rc != 0) return fail(os_error_text(rc));
    proc.pid_ = pid;
    proc.own_group_ = spec.own_group;
    return proc;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      signalled_(other.signalled_),
      own_group_(other.own_group_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before the other one is taken over, or it
        // would be left with no handle.
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        status_ = other.status_;
        signalled_ = other.signalled_;
        own_group_ = other.own_group_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Process::~Process() { release(); }

void Process::release() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    // The test for a positive id covers moved-from and disowned handles, whose id is -1; passing
    // -1 to kill would signal every process this one may signal.
    if (pid_ > 0 && !reaped_) {
        // The child ends with its handle and is collected here; a killed child goes at once.
        (void)::kill(own_group_ ? -pid_ : pid_, SIGKILL);
        int raw;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

Result<std::optional<int>> Process::try_wait() {
    // A status can be collected from the system only once, so later calls answer from the stored
    // one.
    if (reaped_) return std::optional<int>(status_);
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(os_error_text(errno));
    // Zero from waitpid means the child is still running. That is a success holding an empty
    // optional, distinct from an error.
    if (r == 0) return std::optional<int>();
    reaped_ = true;
    status_ = decode_status(raw);
    signalled_ = WIFSIGNALED(raw);
    return std::optional<int>(status_);
}

Result<int> Process::wait() {
    if (reaped_) return status_;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(os_error_text(errno));
    reaped_ = true;
    status_ = decode_status(raw);
    signalled_ = WIFSIGNALED(raw);
    return status_;
}

bool Process::ended() const {
    if (reaped_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child collectable by a later wait. When nothing has ended the call still
    // succeeds with si_pid at 0, hence the comparison below; ECHILD, no such child to wait for,
    // counts as ended.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
}

Status Process::kill() {
    if (pid_ <= 0 || reaped_) return fail(os_error_text(ESRCH));
    // Unreaped, the child keeps its group's id reserved, so the group signalled is still its own.
    if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0) return fail(os_error_text(errno));
    return ok_status();
}

namespace {

// What the go-between tells the caller about a program started on its own.
struct OnItsOwn {
    // Sent as raw bytes between two forks of the same program, so its layout needs no conversion,
    // and it is small enough for a pipe write to arrive whole.
    enum Kind : int { NotStarted, Ended, Running } kind = NotStarted;
    int value = 0;  // the errno when not started, the exit status when ended
};

// The program's path: as given when it names a folder, else the first match on PATH.
std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view rest(path ? path : "/usr/bin:/bin");
    for (;;) {
        const auto colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        // An empty entry means the current folder: with PATH "/a::/b", the tool x is tried as
        // /a/x, ./x and /b/x.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) return {};
        rest.remove_prefix(colon + 1);
    }
}

// Monotonic milliseconds, safe after fork.
long long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void write_report(int fd, OnItsOwn report) {
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Of the spec, only the program, arguments, folder and environment settings are used; the stream
// modes and own_group have no effect here.
Result<std::optional<int>> start_detached_within(ProcessSpec spec, std::chrono::milliseconds wait) {
    ignore_sigpipe();
    // The lookup is done before the fork because execve does not search PATH and the search
    // allocates memory.
    const std::string path = program_path(spec.program);
    if (path.empty()) return fail(os_error_text(ENOENT));
    // Everything the child needs is made before the fork: after it, in a process with threads,
    // only calls that are safe in a signal handler may be made.
    const ChildVectors vectors(spec);
    const std::string cwd = spec.cwd.string();
    const long long wait_ms = wait.count();

    auto report = make_pipe();
    if (!report) return fail(report.error());
    UniqueFd report_read(report->read), report_write(report->write);
    // A go-between starts the program and ends, so the program is the system's to collect.
    const pid_t middle = ::fork();
    if (middle < 0) return fail(os_error_text(errno));
    if (middle == 0) {
        // Carries an errno from the program's process to the go-between. Being close-on-exec, it
        // closes by itself when the exec succeeds, so an empty read means the program started.
        int failed[2];
        if (::pipe2(failed, O_CLOEXEC) != 0) {
            write_report(report->write, {OnItsOwn::NotStarted, errno});
            ::_exit(0);
        }
        const pid_t child = ::fork();
        if (child == 0) {
            // An ignored signal stays ignored across exec, and so does the signal mask; without
            // these resets the program would inherit this process's ignored SIGPIPE.
            struct sigaction plain {};
            plain.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &plain, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0)
                for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
                const int e = errno;
                (void)::write(failed[1], &e, sizeof e);
                ::_exit(127);
            }
            ::execve(path.c_str(), vectors.argv.data(), vectors.envp.data());
            // Saved at once, because the write below may change errno.
            const int e = errno;
            (void)::write(failed[1], &e, sizeof e);
            ::_exit(127);
        }
        ::close(failed[1]);
        if (child < 0) {
            write_report(report->write, {OnItsOwn::NotStarted, errno});
            ::_exit(0);
        }
        int e = 0;
        ssize_t n;
        while ((n = ::read(failed[0], &e, sizeof e)) < 0 && errno == EINTR) {
        }
        int raw = 0;
        // A full int means the folder change or the exec failed; the child is reaped and its errno
        // passed on.
        if (n == static_cast<ssize_t>(sizeof e)) {
            while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
            }
            write_report(report->write, {OnItsOwn::NotStarted, e});
            ::_exit(0);
        }
        const long long deadline = now_ms() + wait_ms;
        // Looks about every 10 ms, and checks the child before the clock, so a positive wait gets
        // at least one look. With a wait of 0 the loop is skipped and Running is reported at once.
        while (wait_ms > 0) {
            if (::waitpid(child, &raw, WNOHANG) == child) {
                write_report(report->write, {OnItsOwn::Ended, decode_status(raw)});
                ::_exit(0);
            }
            if (now_ms() >= deadline) break;
            const timespec pause{0, 10'000'000};
            ::nanosleep(&pause, nullptr);
        }
        write_report(report->write, {OnItsOwn::Running, 0});
        ::_exit(0);
    }
    // This side's writing end must go before the read, or a go-between that died without reporting
    // would leave the read blocked forever. With it closed, the read comes back short and becomes
    // EIO below.
    report_write.reset();
    OnItsOwn got;
    ssize_t n;
    while ((n = ::read(report_read.get(), &got, sizeof got)) < 0 && errno == EINTR) {
    }
    int raw = 0;
    while (::waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof got)) return fail(os_error_text(EIO));
    if (got.kind == OnItsOwn::NotStarted) return fail(os_error_text(got.value));
    if (got.kind == OnItsOwn::Ended) return std::optional<int>(got.value);
    return std::optional<int>();
}

Status start_detached(ProcessSpec spec) {
    // With no wait the result can only be a start failure or "running", so the empty status is
    // dropped.
    auto started = start_detached_within(std::move(spec), std::chrono::milliseconds(0));
    if (!started) return fail(started.error());
    return ok_status();
}

}  // namespace velto::platform
