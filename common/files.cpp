/*
 * Reads whole files, replaces files and prepares folders through POSIX calls, reporting failures
 * as values. The bounded reads all end in read_regular_at, which opens first and then judges the
 * open descriptor, so the name cannot come to mean another file between the check and the read.
 * make_private_dir likewise judges the folder it holds open. write_file_atomic builds a complete
 * sibling file and renames it as its last step. Calls share no state but the file system.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/unique_fd.h"
#include "common/utf8.h"

namespace velto {

// Takes the number as an argument so that callers can save errno before a later call, such as
// unlink, overwrites it.
std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Follows links and has no size bound, unlike read_regular_at. A folder opens here without error
// and fails at the first read.
Result<std::string> read_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(os_error_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any byte was read, so nothing is lost by asking again.
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    // Calling value() on the moved Result picks its rvalue overload, so the text is moved out
    // rather than copied.
    return std::move(bytes).value();
}

Result<std::string> read_regular_file(const std::filesystem::path& path, const BoundedRead& how) {
    return read_regular_at(AT_FDCWD, path.c_str(), how);
}

Result<std::string> read_regular_at(int dir_fd, const char* name, const BoundedRead& how, RegularFileInfo* info) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang before fstat could reject
    // it; O_NOCTTY keeps a terminal from becoming the process's controlling one.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (how.final_link == FinalLink::Refuse) flags |= O_NOFOLLOW;
    const UniqueFd owned(::openat(dir_fd, name, flags));
    const int fd = owned.get();
    if (fd < 0) {
        const int err = errno;
        // Under Follow, ELOOP means too many links in a row, which is reported as an ordinary
        // system error.
        if (err == ELOOP && how.final_link == FinalLink::Refuse)
            return fail("it is a symbolic link", ErrorKind::NotRegular);
        // Opening a socket fails with ENXIO, so it never reaches the fstat test below.
        if (err == ENXIO) return fail("it is not a regular file", ErrorKind::NotRegular);
        return fail(os_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return fail(S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file", ErrorKind::NotRegular);
    // Filled before the size test, so a caller also gets the size and time of a file refused as
    // too large; earlier failures leave it untouched.
    if (info)
        *info = RegularFileInfo{static_cast<std::uint64_t>(st.st_size),
                                st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec)};
    if (how.oversize == Oversize::Refuse && static_cast<std::uintmax_t>(st.st_size) > how.max_bytes)
        return fail("it is larger than " + std::to_string(how.max_bytes) + " bytes");
    // Regular files ignore O_NONBLOCK; clear it anyway so a read never reports EAGAIN.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    std::string out;
    // The reported size is only a hint for the allocation: a file that claims 0 bytes is still
    // read until its end or the bound.
    out.reserve(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size), how.max_bytes));
    char buf[65536];
    // One byte past the bound tells a file that grew since the fstat from one that fits.
    while (out.size() <= how.max_bytes) {
        // With max_bytes 100000 and full reads, the first asks for 65536 bytes and the second for
        // 100001 - 65536 = 34465; reaching 100001 ends the loop.
        const std::size_t want = std::min(sizeof buf, how.max_bytes + 1 - out.size());
        const ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // At most one byte too many is held here, so Cut drops just that byte, while Refuse catches
    // growth the fstat size did not show.
    if (out.size() > how.max_bytes) {
        if (how.oversize == Oversize::Refuse)
            return fail("it is larger than " + std::to_string(how.max_bytes) + " bytes");
        out.resize(how.max_bytes);
    }
    return out;
}

Result<std::string> read_settings_file(const std::filesystem::path& path) {
    auto text = read_regular_file(
        path, {.max_bytes = kMaxSettingsFileBytes, .final_link = FinalLink::Refuse, .oversize = Oversize::Refuse});
    // Refusing oversize files matters here too: a cut could split a multi-byte character and make
    // valid text look invalid.
    if (text && !is_valid_utf8(*text)) return fail("it is not UTF-8 text");
    return text;
}

Status make_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    // A folder that already exists is not an error, so repeated calls succeed.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return ok_status();
}

Status make_private_dir(const std::filesystem::path& dir) {
    if (auto parents = make_dirs(dir.parent_path()); !parents) return parents;
    // The last folder is made by mkdir itself so that it is private from the start. EEXIST only
    // means the checks below must decide whether what is there will do.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int err = errno;
        // A link met with O_DIRECTORY reads as "not a directory": told apart by looking at it.
        struct stat lst {};
        const bool link = err == ELOOP || (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode));
        if (link) return fail(dir.string() + " is a link, not a folder of your own");
        if (err == ENOTDIR) return fail(dir.string() + " is not a folder");
        return fail(os_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    if (st.st_uid != ::geteuid())
        return fail("the folder " + dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    // Changed through the descriptor, so it applies to the folder whose owner was just checked.
    // Only owner bits remain: 0755 becomes 0700 and 0550 becomes 0500.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 0700) != 0) return fail(os_error_text(errno));
    return ok_status();
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileMode mode,
                         Durability durability) {
    // Named for the writing thread: no two writes of it overlap, and threads never share a name.
    auto tmp = path;
    // It lies beside the target because rename works only within one file system. In process 40,
    // thread 41, state.json gets state.json.tmp-40-41.
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(::gettid());
    const mode_t perms = mode == FileMode::OwnerOnly ? 0600 : 0666;
    // A fresh file of our own: whatever lies at the name (a stale copy, a planted link) goes first.
    ::unlink(tmp.c_str());
    // O_EXCL makes the open fail if something takes the name again after the unlink.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms));
    if (!fd.valid()) return fail(os_error_text(errno));
    Status written = fd.write_all(bytes);
    // The umask may have removed bits from the mode given to open; this asks for 0600 whatever the
    // umask.
    if (written && mode == FileMode::OwnerOnly) ::fchmod(fd.get(), 0600);
    // Without the flush, a crash after the rename could leave the name on a file whose data is
    // missing.
    if (written && durability == Durability::Synced && ::fsync(fd.get()) != 0) written = fail(os_error_text(errno));
    // Closed whatever the sync did; a failed close may mean the data never reached the disk.
    if (Status closed = fd.close(); written && !closed) written = closed;
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    // Until this succeeds the old file stays as it was. A link at the path is itself replaced; the
    // file it points to is not written.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(os_error_text(err));
    }
    return ok_status();
}

}  // namespace velto
