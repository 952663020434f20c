/*
 * Tells whether a folder is the top of its own git repository, lies inside a bigger one or is in
 * none, and makes it a repository on request, judging the outcome by the same check.
 */
#include "workspace/repository_setup.h"

#include <sys/stat.h>

#include "workspace/git.h"

namespace velto {
namespace {

bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

Result<RepositoryCheck> check_repository(const std::filesystem::path& folder) {
    auto top = run_git(folder.string(), {"rev-parse", "--show-toplevel"});
    if (!top) return fail("git could not be started (" + top.error() + ") \u2014 is git installed?");
    // Any failing exit counts as None, whatever git's reason; only a git that cannot be run is an
    // error.
    if (top->status != 0 || top->out.empty()) return RepositoryCheck{RepositoryKind::None, {}};
    if (same_folder(top->out, folder.string())) return RepositoryCheck{RepositoryKind::Own, {}};
    return RepositoryCheck{RepositoryKind::InsideAnother, top->out};
}

Status init_repository(const std::filesystem::path& folder) {
    const std::string name = folder.string();
    // The branch name is given for this one command only, so git prints no advice about it.
    auto made = run_git(name, {"-c", "init.defaultBranch=main", "init", "--quiet"});
    if (!made) return fail("could not make " + name + " a git repository: git could not be started (" + made.error() + ")");
    // Exit status alone is not enough: the folder must now be the top of its own repository.
    auto now = check_repository(folder);
    if (made->status != 0 || !now || now->kind != RepositoryKind::Own)
        return fail("could not make " + name + " a git repository" + (made->err.empty() ? "" : ": " + made->err));
    return ok_status();
}

}  // namespace velto
