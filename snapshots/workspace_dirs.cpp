/*
 * Turns a relative path into an open descriptor for its parent folder plus the last name, ready
 * for openat-style calls. Each step opens one name relative to the folder before it and stores the
 * descriptor under the path walked so far, so later paths with the same prefix skip those opens.
 * Returned descriptors still belong to the object.
 */
#include "snapshots/workspace_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/files.h"
#include "common/utf8.h"
#include "snapshots/workspace_walk.h"

namespace velto {

WorkspaceDirs::WorkspaceDirs(const std::string& root)
    : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC)) {
    if (!root_.valid()) root_error_ = "the workspace folder cannot be opened: " + os_error_text(errno);
}

Result<int> WorkspaceDirs::parent_of(const std::string& rel_path, std::string& leaf, bool create,
                                     unsigned folder_bits) {
    if (!root_.valid()) return fail(root_error_);
    auto parts = path_parts(rel_path);
    if (!parts) return fail(parts.error());
    leaf = parts->back();
    // Dropped before the walk begins, since `fd` later borrows descriptors from this map. An
    // earlier result must therefore not be used after another call.
    if (open_.size() > 256) open_.clear();
    int fd = root_.get();
    std::string walked;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
        walked += (walked.empty() ? "" : "/") + (*parts)[i];
        if (const auto kept = open_.find(walked); kept != open_.end()) {
            fd = kept->second.get();
            continue;
        }
        const char* name = (*parts)[i].c_str();
        UniqueFd next(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!next.valid() && errno == ENOENT && create) {
            // EEXIST is accepted because someone else may have made the name meanwhile; the second
            // open then decides whether it is a folder.
            if (::mkdirat(fd, name, folder_bits) != 0 && errno != EEXIST)
                return fail("the folder " + lossy_utf8(walked) + " cannot be made: " + os_error_text(errno));
            next = UniqueFd(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        }
        if (!next.valid()) {
            const int err = errno;
            if (err == ELOOP || err == ENOTDIR)
                return fail(lossy_utf8(walked) + " is not a folder (a link or a file stands there)");
            return fail("the folder " + lossy_utf8(walked) + " cannot be opened: " + os_error_text(err));
        }
        fd = next.get();
        open_[walked] = std::move(next);
    }
    return fd;
}

}  // namespace velto
