/*
 * Chooses the folder a task runs in. The default folder is first made private, then looked at by
 * git, and given a repository if it has none of its own.
 */
#include "snapshots/default_workspace.h"

#include "common/files.h"
#include "common/paths.h"
#include "snapshots/repository_setup.h"

namespace velto {

std::filesystem::path default_workspace() { return home_dir() / "VELTO-Workspace"; }

Result<std::string> ready_default_workspace(const Timing& timing, bool known_repository) {
    const auto folder = default_workspace();
    const std::string refused = "your agent will not work in the default folder: ";
    const std::string way_out = " \u2014 move it away, or choose a workspace folder in Settings";
    if (auto made = make_private_dir(folder); !made) return fail(refused + made.error() + way_out);
    std::error_code ec;
    // The flag alone is not enough: if the .git is gone since that earlier call, the full check
    // runs again.
    if (known_repository && std::filesystem::exists(folder / ".git", ec)) return folder.string();
    auto check = check_repository(folder, timing);
    if (!check) return fail(refused + check.error());
    if (check->kind != RepositoryKind::Own) {
        if (auto init = init_repository(folder, timing); !init) return fail(refused + init.error());
    }
    return folder.string();
}

// A configured folder is handed back unchecked. For the default one the flag stays false, so the
// repository check runs on each call.
Result<std::string> workspace_in_use(const std::string& configured, const Timing& timing) {
    if (!configured.empty() && configured != default_workspace().string()) return configured;
    return ready_default_workspace(timing);
}

}  // namespace velto
