#include "workspace/repository_setup.h"

#include "workspace/git.h"

namespace velto {

Result<RepositoryCheck> check_repository(const std::filesystem::path& folder) {
    if (has_own_repository(folder.string())) return RepositoryCheck{RepositoryKind::Own, {}};
    auto top = run_git(folder.string(), {"rev-parse", "--show-toplevel"});
    if (!top) return fail("git could not be started (" + top.error() + ") \u2014 is git installed?");
    if (top->status != 0 || top->out.empty()) return RepositoryCheck{RepositoryKind::None, {}};
    return RepositoryCheck{RepositoryKind::InsideAnother, top->out};
}

Status init_repository(const std::filesystem::path& folder) {
    const std::string name = folder.string();
    // The branch name is given for this one command only, so git prints no advice about it.
    auto made = run_git(name, {"-c", "init.defaultBranch=main", "init", "--quiet"});
    if (!made) return fail("could not make " + name + " a git repository: git could not be started (" + made.error() + ")");
    if (made->status != 0 || !has_own_repository(name))
        return fail("could not make " + name + " a git repository" + (made->err.empty() ? "" : ": " + made->err));
    return ok_status();
}

}  // namespace velto
