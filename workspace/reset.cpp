/*
 * Takes the workspace back to the last recorded snapshot and can undo that once. Preview and reset
 * share plan_reset, which makes every check and lists the differences before anything is changed.
 * force_reset then keeps the present files as a commit under refs/velto/undo/, remembers the reset
 * in last_reset, resets the tracked files and removes the added ones. undo_reset works from that
 * remembered record, which lives only in this process, and refuses when a task, a commit or an
 * edit to the same files came in between.
 */
#include "workspace/reset.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "common/utf8.h"
#include "core/run_flag.h"
#include "events/activity_log.h"
#include "events/emit.h"
#include "workspace/git.h"
#include "workspace/repository.h"
#include "workspace/snapshot.h"

namespace velto {
namespace {

const char* const kRunning = "a task is working in the workspace right now \u2014 try again when it is done";
const char* const kUnchanged = " \u2014 nothing was changed";

Json refuse(const std::string& error) { return Json{{"error", error}, {"ok", false}}; }

// The last reset of this process, for its undo.
struct LastReset {
    std::string workspace;
    std::string top;
    std::string branch;
    std::string head_before;  // where the branch was before the reset
    std::string snapshot;     // where the reset put it
    std::string undo_point;   // the commit holding the files as they were
    // RUN_FLAG's count at the time of the reset; a different count later means a task has started
    // since.
    std::uint64_t runs_started = 0;
};

std::mutex last_reset_mu;
std::optional<LastReset> last_reset;

void remember(LastReset reset) {
    std::lock_guard lock(last_reset_mu);
    last_reset = std::move(reset);
}
// Returns a copy, so the lock is not held while the undo runs its git commands.
std::optional<LastReset> recalled() {
    std::lock_guard lock(last_reset_mu);
    return last_reset;
}
void forget() {
    std::lock_guard lock(last_reset_mu);
    last_reset.reset();
}

// What a reset would do: everything checked, nothing changed yet.
struct ResetPlan {
    WorkspaceRepo repo;
    SnapshotRecord snapshot;
    std::string tree_now;  // the workspace's files as they are
    // 'A' is a file made since the snapshot, 'D' one deleted since.
    std::vector<TreeChange> changes;  // from the snapshot to now
};

Result<WorkspaceRepo> own_repository(const std::string& workspace, const Timing& timing) {
    // git given an empty folder would work wherever this process happens to stand.
    if (workspace.empty()) return fail("no workspace configured");
    auto opened = open_workspace_repo(workspace, timing);
    // Three outcomes come back: an error, a success without a repository, and a repository. Only
    // the last gets past the next two lines.
    if (!opened) return fail(opened.error() + kUnchanged);
    if (!*opened) return fail("the workspace is not a git repository");
    return std::move(**opened);
}

// The record, workspace, branch and history are checked first, because worktree_tree has to look
// through all the files. That call only adds objects to the repository: files, refs and the user's
// index stay as they are.
Result<ResetPlan> plan_reset(const std::string& workspace, const Timing& timing) {
    auto record = read_snapshot_record();
    if (!record) return fail("no snapshot on record yet");
    auto repo = own_repository(workspace, timing);
    if (!repo) return fail(repo.error());
    if (!record->workspace)
        return fail(std::string("the last snapshot does not say which workspace it belongs to") + kUnchanged +
                    " (the next task's snapshot will)");
    // Compares git's top-level folder, not the configured text, so the same workspace reached by
    // another path still matches.
    if (*record->workspace != repo->top)
        return fail("the last snapshot belongs to another workspace (" + *record->workspace + ")" + kUnchanged);
    if (record->branch != repo->branch)
        return fail("the last snapshot was taken on " + branch_words(record->branch) + ", but the workspace is now on " +
                    branch_words(repo->branch) + kUnchanged);
    // This also proves that the commit still exists, and it means the reset only ever moves the
    // branch back along its own history.
    if (!in_history_of_head(*repo, record->commit))
        return fail(std::string("the last snapshot is not in the workspace's current history") + kUnchanged);
    auto tree = worktree_tree(*repo);
    if (!tree) return fail("the workspace's present state could not be kept for an undo (" + tree.error() + ")" + kUnchanged);
    // The direction matters: from the snapshot to now, so 'A' marks what remove_added has to
    // delete.
    auto changes = tree_changes(*repo, record->commit, *tree);
    if (!changes) return fail(changes.error() + kUnchanged);
    return ResetPlan{std::move(*repo), std::move(*record), std::move(*tree), std::move(*changes)};
}

std::string short_id(const WorkspaceRepo& repo, const std::string& commit) {
    auto got = run_git(repo.workspace, {"rev-parse", "--short", commit}, repo.git_limit);
    return got && got->status == 0 && !got->out.empty() ? got->out : commit.substr(0, 7);
}

// A name that sorts in time order: the oldest undo points are the first to go.
std::string undo_ref_name() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    char name[64];
    // The zero padding makes text order equal time order: 1700000000000 becomes 001700000000000. A
    // clock set before 1970 gives zero.
    std::snprintf(name, sizeof name, "refs/velto/undo/%015lld", static_cast<long long>(ms < 0 ? 0 : ms));
    return name;
}

Result<std::string> keep_undo_point(const ResetPlan& plan) {
    // With the present head as its parent, this commit holds on to both the files and the commits
    // the reset takes off the branch. The ref made below keeps git from pruning them.
    auto commit = commit_tree(plan.repo, plan.tree_now, {plan.repo.head},
                              "velto undo point: the workspace before a reset to " + plan.snapshot.commit);
    if (!commit) return fail(commit.error());
    // A name that is already taken (two resets in one millisecond) makes the creation fail.
    const std::string ref = undo_ref_name();
    if (auto kept = move_ref(plan.repo, ref, *commit, "", "velto undo point"); !kept) return fail(kept.error());
    // Only the last few are kept.
    auto refs = run_git(plan.repo.workspace, {"for-each-ref", "--format=%(refname)", "refs/velto/undo/"},
                        plan.repo.git_limit);
    // Git lists refs sorted by name, so the oldest come first. Tidying is optional: if the listing
    // fails, the new undo point still stands.
    if (refs && refs->status == 0) {
        std::vector<std::string> names;
        for (std::size_t start = 0; start < refs->out.size();) {
            const auto nl = refs->out.find('\n', start);
            names.push_back(refs->out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        // Adding on the left avoids an unsigned subtraction that would wrap when fewer names exist
        // than are kept. With two names too many, indexes 0 and 1 are deleted.
        for (std::size_t i = 0; i + kKeptUndoPoints < names.size(); ++i)
            (void)run_git(plan.repo.workspace, guarded_git({"update-ref", "-d", names[i]}), plan.repo.git_limit);
    }
    return commit;
}

// Removes what came since the snapshot that the reset of tracked files left behind.
Status remove_added(const ResetPlan& plan) {
    // One file that cannot be removed does not stop the others; the first error is reported after
    // all were tried.
    std::string first_failure;
    for (const auto& change : plan.changes) {
        // A nested repository is left in place, because the undo point records only its commit id
        // and could not bring its files back.
        if (change.status != 'A' || change.gitlink) continue;
        if (auto removed = remove_workspace_file(plan.repo.workspace, change.path); !removed && first_failure.empty())
            first_failure = removed.error();
    }
    if (!first_failure.empty()) return fail(first_failure);
    return ok_status();
}

void report_reset(AppHandle& app) {
    emit(app, "IDLE", "workspace returned to the last snapshot \u2014 everything since is undone", "ok");
    push_event("log", "force reset to the last snapshot", "", "");
}

}  // namespace

Json reset_preview(SharedState& state, const Timing& timing) {
    const Config config = state.config->get();
    // The preview holds no ChangeMark, so its answer can be out of date by the time of the reset;
    // force_reset makes its own plan.
    if (RUN_FLAG.running()) return refuse(kRunning);
    auto plan = plan_reset(config.workspace, timing);
    if (!plan) return refuse(plan.error());
    Json paths = Json::array();
    // Two passes put the files the reset would delete ahead of those it would restore, so the
    // limit cuts the second kind first. The total below still counts both.
    for (const bool deleted : {true, false})
        for (const auto& change : plan->changes)
            if ((change.status == 'A') == deleted && paths.size() < kPreviewPaths) paths.push_back(lossy_utf8(change.path));
    return Json{{"ok", true},
                {"paths", paths},
                {"snapshot", short_id(plan->repo, plan->snapshot.commit)},
                {"total", plan->changes.size()}};
}

Json force_reset(AppHandle& app, SharedState& state) {
    const Config config = state.config->get();
    // Lives to the end of the function, covering the plan as well as the changes made from it.
    ChangeMark mark;
    if (!mark.held()) return refuse(kRunning);
    auto plan = plan_reset(config.workspace, app.timing());
    if (!plan) return refuse(plan.error());

    // Both tests are needed: if the changes since the snapshot were committed and then reverted,
    // the files match but the branch still has to move back.
    if (plan->changes.empty() && plan->repo.head == plan->snapshot.commit) {
        report_reset(app);  // already there: nothing to take away, nothing to undo
        return Json{{"ok", true}};
    }
    auto undo = keep_undo_point(*plan);
    if (!undo) return refuse("the workspace's present state could not be kept for an undo (" + undo.error() + ")" + kUnchanged);
    // Stored before the first change, so that a reset which fails half way can still find its undo
    // point.
    remember(LastReset{config.workspace, plan->repo.top, plan->repo.branch, plan->repo.head, plan->snapshot.commit, *undo,
                       RUN_FLAG.runs_started()});

    // Moves the branch and the tracked files. Files git does not track survive it and are left to
    // remove_added, which accepts that others are already gone.
    auto reset = run_git(config.workspace, guarded_git({"reset", "-q", "--hard", plan->snapshot.commit}), plan->repo.git_limit);
    const std::string stopped = "the reset stopped part way (Undo reset puts everything back): ";
    if (!reset) return Json{{"error", stopped + reset.error()}, {"ok", false}, {"undo", true}};
    if (reset->status != 0) return Json{{"error", stopped + first_line(reset->err)}, {"ok", false}, {"undo", true}};
    if (auto removed = remove_added(*plan); !removed)
        return Json{{"error", stopped + removed.error()}, {"ok", false}, {"undo", true}};

    report_reset(app);
    return Json{{"ok", true}, {"undo", true}};
}

Json undo_reset(AppHandle& app, SharedState& state) {
    const Config config = state.config->get();
    ChangeMark mark;
    if (!mark.held()) return refuse(kRunning);
    const auto last = recalled();
    if (!last) return refuse("there is no reset to undo");
    // The record is dropped for good here, whereas the refusals below keep it, so the undo can be
    // tried again once the setting or branch is back.
    if (RUN_FLAG.runs_started() != last->runs_started) {
        forget();
        return refuse("a task has run since the reset, so it can no longer be undone");
    }
    if (config.workspace != last->workspace) return refuse(std::string("the workspace setting changed since the reset") + kUnchanged);
    auto repo = own_repository(config.workspace, app.timing());
    if (!repo) return refuse(repo.error());
    if (repo->top != last->top || repo->branch != last->branch)
        return refuse("the workspace is now on " + branch_words(repo->branch) + ", not where the reset left it" + kUnchanged);
    // Moving the branch back from anywhere but the snapshot would drop the commits made on top of
    // it.
    if (repo->head != last->snapshot)
        return refuse(std::string("new commits were made since the reset, so it cannot be undone safely") + kUnchanged);

    // Both comparisons start at the snapshot, where the reset left the files: this one leads to
    // the state before the reset, the one below to the state now.
    auto restore = tree_changes(*repo, last->snapshot, last->undo_point);
    auto now = worktree_tree(*repo);
    if (!restore || !now) return refuse("the workspace could not be compared with the undo point (" +
                                        (restore ? now.error() : restore.error()) + ")" + kUnchanged);
    // If a.c was edited before the reset and again after it, it is in both lists and the undo is
    // refused before any file changes. A file touched only after the reset is in this list alone
    // and stays as it is.
    auto since = tree_changes(*repo, last->snapshot, *now);
    if (!since) return refuse(since.error() + kUnchanged);
    // A file changed after the reset is the user's newer work: the undo does not overwrite it.
    for (const auto& changed : *since)
        for (const auto& back : *restore)
            if (changed.path == back.path)
                return refuse(lossy_utf8(changed.path) + " changed after the reset, so it cannot be undone safely" +
                              kUnchanged);

    // Deletions run inside the loop and writing waits until it is done. Where a file "x" had
    // become a folder holding "x/y", the file must be gone before "x/y" can be written.
    std::vector<std::string> write_back;
    for (const auto& change : *restore) {
        if (change.gitlink) continue;
        // In the snapshot but not in the undo point: the user had deleted it before the reset, so
        // it goes again.
        if (change.status == 'D') {
            if (auto removed = remove_workspace_file(config.workspace, change.path); !removed)
                return refuse("the undo stopped part way: " + removed.error());
        } else {
            write_back.push_back(change.path);
        }
    }
    if (auto written = write_files_from(*repo, last->undo_point, write_back); !written)
        return refuse("the undo stopped part way: " + written.error());
    // Needed only when commits were taken off the branch; giving the snapshot as the expected
    // value makes the move fail if a commit has arrived meanwhile. The mixed reset after it brings
    // the user's index in line with HEAD, because the files were written through another index.
    // Changes staged before the reset come back unstaged.
    if (last->head_before != last->snapshot) {
        if (auto moved = move_ref(*repo, "HEAD", last->head_before, last->snapshot, "velto: undo reset"); !moved)
            return refuse("the files are back, but " + branch_words(repo->branch) + " could not be moved back: " +
                          moved.error());
    }
    (void)run_git(config.workspace, guarded_git({"reset", "-q", "--mixed"}), repo->git_limit);
    // Forgotten only after the files and the branch are back, so each reset is undone at most
    // once.
    forget();
    emit(app, "IDLE", "the reset is undone \u2014 the workspace is as it was before it", "ok");
    push_event("log", "undo of the force reset", "", "");
    return Json{{"ok", true}};
}

}  // namespace velto
