/*
 * Closes, reads and writes through a descriptor, where both reading and writing start over after a
 * signal interrupts them. The owning object's write goes through the free function, so one loop
 * deals with short writes.
 */
#include "common/unique_fd.h"

#include <unistd.h>

#include <cerrno>

#include "common/files.h"

namespace velto {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status UniqueFd::close() {
    // Given up before the close, so even after an error the destructor cannot close a number the
    // system may have handed out again.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(os_error_text(errno));
    return ok_status();
}

Status UniqueFd::write_all(std::string_view bytes) const { return velto::write_all(fd_, bytes); }

std::string UniqueFd::read_to_end() const {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        // Without this, a descriptor that takes nothing would keep the loop turning for ever.
        if (n == 0) return fail(os_error_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

}  // namespace velto
