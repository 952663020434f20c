#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/files.h"

extern char** environ;

namespace velto::platform {

namespace {

// A write to a pipe whose reader has gone must fail with EPIPE, not end the app.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return raw;
}

std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& overrides,
                                   const std::vector<std::string>& unset) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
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

struct Pipe {
    int read = -1, write = -1;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return Pipe{fds[0], fds[1]};
}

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
    const Slot slots[] = {
        {spec.in, 0, &proc.stdin_, true}, {spec.out, 1, &proc.stdout_, false}, {spec.err, 2, &proc.stderr_, false}};
    for (const auto& slot : slots) {
        if (slot.mode == Stdio::Inherit) continue;
        if (slot.mode == Stdio::Fd) {
            const int given = slot.target == 0 ? spec.in_fd : spec.out_fd;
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
        posix_spawn_file_actions_adddup2(&actions, child_end, slot.target);
    }
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

    std::vector<std::string> argv_store;
    argv_store.push_back(spec.program);
    argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = build_env(spec.env, spec.unset_env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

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
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const bool search = spec.program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data())
                          : ::posix_spawn(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    cleanup();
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
    if (pid_ > 0 && !reaped_) {
        // Whoever ends the child (itself, a kill), its exit status is collected here.
        std::thread([pid = pid_] {
            int raw;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    pid_ = -1;
}

Result<std::optional<int>> Process::try_wait() {
    if (reaped_) return std::optional<int>(status_);
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(os_error_text(errno));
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
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
}

Status Process::kill() {
    if (pid_ <= 0 || reaped_) return fail(os_error_text(ESRCH));
    // Unreaped, the child keeps its group's id reserved, so the group signalled is still its own.
    if (::kill(own_group_ ? -pid_ : pid_, SIGKILL) != 0) return fail(os_error_text(errno));
    return ok_status();
}

Status start_detached(ProcessSpec spec) {
    auto proc = Process::start(spec);
    if (!proc) return fail(proc.error());
    return ok_status();  // dropping the handle hands the child to the background reaper
}

}  // namespace velto::platform
