/*
 * Lets one process per folder be the first, decided by a non-blocking flock, and lets later ones
 * signal it through a FIFO. The winner opens the FIFO in claim() and reads it on the thread that
 * serve() starts; a loser writes one byte and reports whether that worked. Bytes wait in the FIFO
 * between the two calls, so a start during the winner's setup is still answered.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/files.h"

namespace velto::platform {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kRequestsName = "instance.fifo";

bool is_own_fifo(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid();
}

// The FIFO the first instance reads show requests from; stale requests are dropped.
std::shared_ptr<UniqueFd> open_requests(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(path.c_str());
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return nullptr;
    // Opening for writing too keeps a writer present, so an empty FIFO gives EAGAIN and ends the
    // drain below, and poll() reports no hangup when an asker closes.
    auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd->valid() || !is_own_fifo(fd->get())) return nullptr;
    char drop[256];
    while (::read(fd->get(), drop, sizeof drop) > 0) {
    }
    return fd;
}

// Writes one request into the first instance's FIFO; waits for it to be opened until the deadline.
bool ask_to_show(const std::filesystem::path& path, std::chrono::milliseconds reach_limit) {
    const auto deadline = std::chrono::steady_clock::now() + reach_limit;
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        if (fd.valid()) return is_own_fifo(fd.get()) && ::write(fd.get(), "s", 1) == 1;
        // No FIFO yet, or nobody reading it yet: the first instance is still starting.
        if (errno != ENOENT && errno != ENXIO) return false;
        // Tested after a try, so a limit of 0 still makes one. With 50 ms the tries fall at about
        // 0, 20, 40 and 60 ms, the last a little past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

Result<SingleInstance> SingleInstance::claim(const std::filesystem::path& dir, std::chrono::milliseconds reach_limit) {
    if (auto made = make_private_dir(dir); !made) return fail(made.error());
    const auto lock_path = dir / kLockName;
    // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would hold
    // the flock after this process ends.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.valid()) return fail(os_error_text(errno));
    SingleInstance instance;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        instance.first_ = true;
        instance.lock_ = std::move(lock);
        instance.requests_ = open_requests(dir / kRequestsName);
        return instance;
    }
    if (errno != EWOULDBLOCK) return fail(os_error_text(errno));
    instance.reached_ = ask_to_show(dir / kRequestsName, reach_limit);
    return instance;
}

void SingleInstance::serve(std::function<void()> show) {
    if (!first_ || !requests_ || server_.joinable()) return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    auto stop_read = std::make_shared<UniqueFd>(ends[0]);
    stop_write_ = UniqueFd(ends[1]);
    // Captures shared descriptors and not `this`, so the instance can be moved while the thread
    // runs.
    server_ = std::thread([requests = requests_, stop_read, show = std::move(show)] {
        for (;;) {
            pollfd p[2] = {{requests->get(), POLLIN, 0}, {stop_read->get(), POLLIN, 0}};
            const int ready = ::poll(p, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The stop pipe is checked before the read, so stopping wins over a request still
            // waiting.
            if (ready < 0 || (p[0].revents & (POLLNVAL | POLLERR)) || p[1].revents) return;
            char buf[64];
            const ssize_t n = ::read(requests->get(), buf, sizeof buf);
            if (n > 0) show();  // several starts at once bring the window forward once
        }
    });
}

// Closing the write end must come before the join, or poll() would go on waiting. Not for use
// inside `show`: the thread would be joining itself.
void SingleInstance::stop_serving() {
    stop_write_.reset();  // the serving thread sees the pipe's end
    if (server_.joinable()) server_.join();
}

}  // namespace velto::platform
