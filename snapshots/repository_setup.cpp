/*
 * Asks git for the top of the repository that holds a folder, and tells from the answer whether
 * that repository is the folder's own, another one, or none. Making a repository ends with the
 * same question, so success rests on what git then finds.
 */
#include "snapshots/repository_setup.h"

#include <sys/stat.h>

#include "snapshots/git.h"

namespace velto {
namespace {

// Device and inode are compared, not text, so a symlink or another spelling of the path still
// matches; a path that stat fails on matches nothing.
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

Result<RepositoryCheck> check_repository(const std::filesystem::path& folder, const Timing& timing) {
    auto top = run_git(folder.string(), {"rev-parse", "--show-toplevel"}, timing.git_limit);
    if (!top) return fail(top.error());
    if (top->status != 0 || top->out.empty()) return RepositoryCheck{RepositoryKind::None, {}};
    if (same_folder(top->out, folder.string())) return RepositoryCheck{RepositoryKind::Own, {}};
    return RepositoryCheck{RepositoryKind::InsideAnother, top->out};
}

Status init_repository(const std::filesystem::path& folder, const Timing& timing) {
    const std::string name = folder.string();
    // The branch name is given for this one command only, so git prints no advice about it.
    auto made = run_git(name, {"-c", "init.defaultBranch=main", "init", "--quiet"}, timing.git_limit);
    if (!made) return fail("could not make " + name + " a git repository: " + made.error());
    // A zero exit is not enough: the folder must now be the top itself.
    auto now = check_repository(folder, timing);
    if (made->status != 0 || !now || now->kind != RepositoryKind::Own)
        return fail("could not make " + name + " a git repository" + (made->err.empty() ? "" : ": " + made->err));
    return ok_status();
}

}  // namespace velto
