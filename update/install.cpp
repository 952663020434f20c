#include "update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"

namespace velto {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChunk = 64 << 10;

class Sha256 {
public:
    Sha256() {
        static const bool ready = sodium_init() >= 0;
        (void)ready;
        crypto_hash_sha256_init(&state_);
    }
    void add(std::string_view bytes) {
        crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        size_ += bytes.size();
    }
    FileDigest finish() {
        unsigned char out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state_, out);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (unsigned char b : out) {
            text += kHex[b >> 4];
            text += kHex[b & 15];
        }
        return FileDigest{.size = size_, .sha256 = std::move(text)};
    }

private:
    crypto_hash_sha256_state state_{};
    std::uint64_t size_ = 0;
};

std::string where(const fs::path& path, int err) {
    return path.string() + ": " + (err == ELOOP ? std::string("it is a link, not a file") : os_error_text(err));
}

// A regular file opened for reading; a link in the last step is refused and a FIFO never waited on.
Result<UniqueFd> open_regular(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail(where(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(where(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
    return fd;
}

// Reads the open file to its end, handing each piece to `sink`.
template <class Sink>
Status read_through(const UniqueFd& fd, const fs::path& path, Sink&& sink) {
    std::string buf(kChunk, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(where(path, errno));
        }
        if (n == 0) return ok_status();
        if (Status taken = sink(std::string_view(buf.data(), static_cast<std::size_t>(n))); !taken) return taken;
    }
}

// Flushes a file being written to the disk (a close after that has nothing left to report).
Status flush(const UniqueFd& fd, const fs::path& path) {
    if (::fsync(fd.get()) != 0) return fail(where(path, errno));
    return ok_status();
}

Result<UniqueFd> create_new(const fs::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return fail(where(path, errno));
    // The umask may have taken bits the program needs.
    if (::fchmod(fd.get(), mode) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return fail(where(path, err));
    }
    return fd;
}

}  // namespace

FileDigest digest_of_bytes(std::string_view bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.finish();
}

Result<FileDigest> digest_of_file(const fs::path& path) {
    auto fd = open_regular(path);
    if (!fd) return fail(fd.error());
    Sha256 sha;
    if (Status read = read_through(*fd, path,
                                   [&](std::string_view piece) {
                                       sha.add(piece);
                                       return ok_status();
                                   });
        !read)
        return fail(read.error());
    return sha.finish();
}

bool file_is_whole(const fs::path& path, const FileDigest& expected) {
    // A file of another size is told without reading it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != expected.size) return false;
    const auto digest = digest_of_file(path);
    return digest && *digest == expected;
}

Status write_new_executable(const fs::path& path, std::string_view bytes, mode_t mode) {
    auto fd = create_new(path, mode);
    if (!fd) return fail(fd.error());
    Status written = fd->write_all(bytes);
    if (!written) written = fail(path.string() + ": " + written.error());
    if (written) written = flush(*fd, path);
    if (!written) ::unlink(path.c_str());
    return written;
}

Result<FileDigest> keep_whole_copy(const fs::path& from, const fs::path& to) {
    auto source = open_regular(from);
    if (!source) return fail(source.error());
    struct stat st {};
    if (::fstat(source->get(), &st) != 0) return fail(where(from, errno));
    const fs::path tmp = to.string() + ".new";
    // A copy left by an interrupted keep; anything else under the name stays and fails the open.
    if (struct stat old{}; ::lstat(tmp.c_str(), &old) == 0 && !S_ISDIR(old.st_mode)) ::unlink(tmp.c_str());
    // Only the permission bits travel: a set-user-ID bit is never copied.
    auto copy = create_new(tmp, st.st_mode & 0777);
    if (!copy) return fail(copy.error());
    Sha256 sha;
    Status written = read_through(*source, from, [&](std::string_view piece) -> Status {
        sha.add(piece);
        if (Status put = copy->write_all(piece); !put) return fail(tmp.string() + ": " + put.error());
        return ok_status();
    });
    if (written) written = flush(*copy, tmp);
    copy->reset();
    if (written && ::rename(tmp.c_str(), to.c_str()) != 0) written = fail(where(to, errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return fail(written.error());
    }
    sync_folder(to.parent_path());
    const FileDigest original = sha.finish();
    // Read back from the disk's side of things: a copy that lost bytes is not a copy.
    if (!file_is_whole(to, original)) return fail(to.string() + ": the copy does not match " + from.string());
    return original;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Status rename_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(where(to, errno));
    sync_folder(to.parent_path());
    if (from.parent_path() != to.parent_path()) sync_folder(from.parent_path());
    return ok_status();
}

void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

void remove_entry(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

Result<InstallLock> InstallLock::take(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return fail(where(dir, errno));
    // A file system that cannot lock leaves it to the one-copy rule of the app.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return fail("another VELTO is changing " + dir.string());
    return InstallLock(std::move(fd));
}

void fail_writes_past_the_file_size_limit() {
    // A handler rather than SIG_IGN: an ignored signal would stay ignored in every child.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}

fs::path running_executable() {
    std::error_code ec;
    std::string path = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // Once the file was replaced under the running process, the system marks the old name so.
    constexpr std::string_view kGone = " (deleted)";
    if (path.ends_with(kGone)) path.resize(path.size() - kGone.size());
    return path;
}

}  // namespace velto
