#include "workspace/snapshot.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "workspace/git.h"

namespace velto {
namespace {

// "rev-parse HEAD" in a repository without commits prints the word HEAD itself: only an object
// id counts as a head.
std::string head_of(const GitOutput& out) { return is_object_id(out.out) ? out.out : std::string(); }

// The settings folder is created with the run-state file; the marker never creates it.
void write_marker(const std::string& id) { (void)write_file_atomic(snapshot_marker_path(), id); }

}  // namespace

std::filesystem::path snapshot_marker_path() { return velto_dir() / "last-snapshot"; }

std::string read_snapshot_marker() {
    auto bytes = read_file(snapshot_marker_path());
    if (!bytes) return {};
    std::string id = trim(lossy_utf8(*bytes));
    return is_object_id(id) ? id : std::string();
}

void snapshot_workspace(const std::string& workspace) {
    if (!has_own_repository(workspace)) return;

    const auto before = run_git(workspace, {"rev-parse", "HEAD"});
    const std::string head = before ? head_of(*before) : std::string();

    const auto status = run_git(workspace, {"status", "--porcelain"});
    if (!status || status->out.empty()) {
        if (!head.empty()) write_marker(head);
        return;
    }

    (void)run_git(workspace, {"add", "-A"});
    // Hooks are skipped: a hook of the workspace must not be able to block the way back.
    (void)run_git(workspace,
                  {"commit", "-m", "pre-velto snapshot " + std::to_string(now_epoch()), "--no-verify"});
    const auto after = run_git(workspace, {"rev-parse", "HEAD"});
    if (!after) return;
    // Even empty: a failed first commit leaves no point to return to.
    write_marker(head_of(*after));
}

}  // namespace velto
