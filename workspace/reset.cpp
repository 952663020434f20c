#include "workspace/reset.h"

#include "events/activity_log.h"
#include "events/emit.h"
#include "workspace/git.h"
#include "workspace/snapshot.h"

namespace velto {
namespace {

Json refuse(const std::string& error) { return Json{{"error", error}, {"ok", false}}; }

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

Json force_reset(AppHandle& app, SharedState& state) {
    const Config config = state.config->get();
    const std::string id = read_snapshot_marker();
    if (id.empty()) return refuse("no snapshot on record yet");
    // git given an empty folder would work wherever this process happens to stand.
    if (config.workspace.empty()) return refuse("no workspace configured");
    // Without a repository of its own, git would find an enclosing one and clean that instead.
    if (!has_own_repository(config.workspace)) return refuse("the workspace is not a git repository");

    const auto reset = run_git(config.workspace, {"reset", "--hard", id});
    if (!reset) return refuse("git could not be started: " + reset.error());
    // A snapshot that is not in this repository (the workspace setting changed since) must not
    // be followed by a clean that deletes the user's new files for nothing.
    if (reset->status != 0)
        return refuse("the workspace could not be returned to the last snapshot: " + first_line(reset->err));

    const auto clean = run_git(config.workspace, {"clean", "-fd"});
    if (!clean) return refuse("git could not be started: " + clean.error());
    if (clean->status != 0)
        return refuse("some files added since the last snapshot could not be removed: " +
                      first_line(clean->err));

    emit(app, "IDLE", "workspace returned to the last snapshot \u2014 everything since is undone", "ok");
    push_event("log", "force reset to the last snapshot", "", "");
    return Json{{"ok", true}};
}

}  // namespace velto
