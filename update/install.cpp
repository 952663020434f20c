#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/files.h"
#include "common/unique_fd.h"

namespace velto {
namespace {

// Writes the bytes, synced, to a fresh hidden file beside `target`, ready to be renamed over it;
// its path is in `tmp` from the moment it exists.
Status write_staged_copy(const std::filesystem::path& target, mode_t perms, std::string_view bytes, std::string& tmp) {
    // Built up by appending: GCC 12 misreads `"." + name` inlined here as overlapping copies.
    std::string name = ".";
    name += target.filename().string();
    name += ".update-XXXXXX";
    tmp = (target.parent_path() / name).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        const int err = errno;
        tmp.clear();
        return fail(os_error_text(err));
    }
    Status written = write_all(fd, bytes);
    if (written && ::fchmod(fd, perms) != 0) written = fail(os_error_text(errno));
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    return written;
}

// The rename itself survives a crash only once the folder is flushed too; a failure here
// leaves a complete file either way, so it is not reported.
void sync_folder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Status replace_executable(const std::filesystem::path& given, std::string_view bytes) {
    if (given.empty()) return fail("cannot find the installed executable");
    // A link to the executable stays a link: the file it names is the one replaced.
    std::error_code ec;
    std::filesystem::path target = std::filesystem::canonical(given, ec);
    if (ec) target = given;
    const std::string shown = "cannot install over " + target.string() + ": ";
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return fail(shown + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(shown + "not a regular file");

    // Only the permission bits travel: a set-user-ID bit is never given to a downloaded file.
    const mode_t perms = st.st_mode & 0777;
    std::string tmp;
    Status written = write_staged_copy(target, perms, bytes, tmp);
    if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        if (!tmp.empty()) ::unlink(tmp.c_str());
        return fail(shown + written.error());
    }
    sync_folder(target.parent_path());
    return ok_status();
}

Status add_executable(const std::filesystem::path& target, std::string_view bytes) {
    std::string tmp;
    Status written = write_staged_copy(target, 0755, bytes, tmp);
    if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        if (!tmp.empty()) ::unlink(tmp.c_str());
        return fail("cannot install " + target.string() + ": " + written.error());
    }
    sync_folder(target.parent_path());
    return ok_status();
}

Status keep_previous_copy(const std::filesystem::path& file, const std::filesystem::path& previous) {
    const std::string shown = "cannot keep a copy of " + file.string() + ": ";
    const std::string tmp = previous.string() + ".new";
    ::unlink(tmp.c_str());
    if (::link(file.c_str(), tmp.c_str()) != 0) {
        // File systems without hard links get a real copy.
        std::error_code ec;
        std::filesystem::copy_file(file, tmp, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            ::unlink(tmp.c_str());
            return fail(shown + ec.message());
        }
    }
    if (::rename(tmp.c_str(), previous.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(shown + os_error_text(err));
    }
    sync_folder(previous.parent_path());
    return ok_status();
}

Status restore_previous_copy(const std::filesystem::path& previous, const std::filesystem::path& file) {
    if (::rename(previous.c_str(), file.c_str()) != 0)
        return fail("cannot put back " + previous.string() + ": " + os_error_text(errno));
    sync_folder(file.parent_path());
    return ok_status();
}

std::filesystem::path running_executable() {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // Once the file was replaced under the running process, the system marks the old name so.
    constexpr std::string_view kGone = " (deleted)";
    if (path.ends_with(kGone)) path.resize(path.size() - kGone.size());
    return path;
}

}  // namespace velto
