/*
 * Takes the workspace back to its last snapshot, shows beforehand what that would change, and
 * takes the last reset back. Preview and reset share one path: locate_snapshot checks that the
 * snapshot belongs to this workspace, branch and commit, record_workspace captures the present
 * state, and plan_restore compares the two. The reset then keeps an undo point, applies the plan
 * and stores a LastReset in the shared state. The undo reads that back, refuses if the workspace
 * has moved on, and applies a second plan cut down to what the reset changed. The workspace lock
 * is held throughout each operation, and the two that change files also hold a ChangeMark on the
 * run flag.
 */
#include "snapshots/reset.h"
#include "snapshots/default_workspace.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <optional>
#include <set>

#include "common/clock.h"
#include "common/utf8.h"
#include "core/run_flag.h"
#include "events/activity_journal.h"
#include "events/emit.h"
#include "snapshots/git.h"
#include "snapshots/repository.h"
#include "snapshots/restore.h"
#include "snapshots/snapshot.h"
#include "snapshots/workspace_state.h"
#include "team_wire/event_kinds.h"

namespace velto {
namespace {

const char* const kRunning = "a task is working in the workspace right now \u2014 try again when it is done";
const char* const kUnchanged = " \u2014 nothing was changed";
const char* const kResetLine = "workspace returned to the last snapshot \u2014 everything since is undone";
const std::string kSnapshots = "refs/velto/snapshots/";
const std::string kRecords = "refs/velto/records/";
const std::string kUndo = "refs/velto/undo/";
const std::string kUndoRecords = "refs/velto/undo-records/";

// A recorded state: the tree of covered files and the record beside it.
struct Recorded {
    std::string tree;
    StateRecord record;
};

// The last reset of this process, for its undo.
struct LastReset {
    std::string workspace;
    std::string top_bytes;
    std::string branch;
    std::string head;
    Recorded snapshot;
    Recorded undo_point;
    std::set<std::string> touched;  // the paths the reset changed
    std::set<std::string> folders;  // the folders it made, removed or gave bits back
    // The run counter as the reset saw it; undo_reset refuses once the counter differs.
    std::uint64_t runs_started = 0;
};

// Kept in the shared state, which only this file reads it from.
void remember(SharedState& state, LastReset reset) { state.last_reset.set(std::any(std::move(reset))); }
// Returns a copy. The pointer form of any_cast gives null for an empty or different value instead
// of throwing, so "nothing stored yet" and "forgotten" both come back as nullopt.
std::optional<LastReset> recalled(SharedState& state) {
    const std::any kept = state.last_reset.get();
    if (const auto* last = std::any_cast<LastReset>(&kept)) return *last;
    return std::nullopt;
}
void forget(SharedState& state) { state.last_reset.set({}); }

// Opens the configured workspace, turning "not a repository" from an empty optional into an error,
// so callers need to test only one thing.
Result<WorkspaceRepo> own_repository(const std::string& configured, const Timing& timing, const CancelToken* stop) {
    // An empty setting means the default folder, where the tasks worked.
    auto workspace = workspace_in_use(configured, timing);
    if (!workspace) return workspace.failure();
    auto opened = open_workspace_repo(*workspace, timing, stop);
    if (!opened) return fail(opened.error() + kUnchanged);
    if (!*opened) return fail("the workspace is not a git repository");
    return std::move(**opened);
}

// The state kept under `record_ref` for the commit.
Result<Recorded> recorded(const WorkspaceRepo& repo, const std::string& commit, const std::string& record_ref) {
    auto tree = tree_of(repo, commit);
    if (!tree) return fail(tree.error());
    auto refs = refs_under(repo, record_ref);
    // The lookup goes by prefix, so one hit is not proof enough: its name must also equal
    // record_ref exactly, or the record of another snapshot could be read.
    if (!refs || refs->size() != 1 || refs->front().first != record_ref)
        return fail("the snapshot's record is no longer kept in the workspace's repository");
    auto text = read_blob(repo, refs->front().second);
    if (!text) return fail(text.error());
    auto record = decode_record(*text);
    if (!record) return fail("the snapshot's record cannot be read");
    return Recorded{*tree, std::move(*record)};
}

// What a reset would go back to: everything checked, nothing changed yet.
struct ResetTarget {
    WorkspaceRepo repo;
    SnapshotRecord marker;
    Recorded snapshot;
};

// The checks run from identity to detail: marker, repository, workspace, kept ref, branch, commit,
// record. The first mismatch ends it, and nothing in the workspace's files has been changed by
// then, which is what the refusals tell the user.
Result<ResetTarget> locate_snapshot(const std::string& workspace, const Timing& timing, const CancelToken* stop) {
    auto marker = read_snapshot_record();
    if (!marker) return fail("no snapshot on record yet");
    auto repo = own_repository(workspace, timing, stop);
    if (!repo) return fail(repo.error());
    if (!marker->workspace_bytes)
        return fail(std::string("the last snapshot was taken by an earlier version of VELTO and cannot be returned "
                                "to safely") +
                    kUnchanged + " (the next task's snapshot can)");
    // Compared as resolved bytes, because the printable path may have had invalid UTF-8 replaced,
    // and two different folders could then look alike.
    if (*marker->workspace_bytes != repo->top_bytes)
        return fail("the last snapshot belongs to another workspace (" + marker->workspace.value_or("?") + ")" +
                    kUnchanged);
    auto refs = refs_under(*repo, kSnapshots);
    if (!refs) return fail(refs.error() + kUnchanged);
    std::string name;
    // The ref is found by the commit it names, and its last part leads to the record:
    // refs/velto/snapshots/X goes with refs/velto/records/X. If several refs name the same commit,
    // the last in name order is used.
    for (const auto& [ref, oid] : *refs)
        if (oid == marker->commit) name = ref.substr(kSnapshots.size());
    if (name.empty())
        return fail(std::string("the last snapshot is no longer kept in the workspace's repository") + kUnchanged);
    if (marker->branch != repo->branch)
        return fail("the last snapshot was taken on " + branch_words(marker->branch) +
                    ", but the workspace is now on " + branch_words(repo->branch) + kUnchanged);
    auto parents = parents_of(*repo, marker->commit);
    if (!parents) return fail(parents.error() + kUnchanged);
    // The snapshot commit's first parent is taken as the HEAD of that time. A snapshot from before
    // the first commit has no parent, which gives an empty string and matches a repo->head that is
    // still empty.
    const std::string then = parents->empty() ? std::string() : parents->front();
    if (then != repo->head)
        return fail(std::string("a commit was made (or taken away) since the last snapshot, and a reset never changes "
                                "commits") +
                    kUnchanged);
    auto snapshot = recorded(*repo, marker->commit, kRecords + name);
    if (!snapshot) return fail(snapshot.error() + kUnchanged);
    return ResetTarget{std::move(*repo), std::move(*marker), std::move(*snapshot)};
}

std::string short_id(const WorkspaceRepo& repo, const std::string& commit) {
    auto got = run_git(repo.workspace, {"rev-parse", "--short", commit}, repo.git_limit);
    // The abbreviation is only for display, so a failing git call falls back to the first seven
    // characters of the id.
    return got && got->status == 0 && !got->out.empty() ? got->out : commit.substr(0, 7);
}

std::vector<std::string> first_names(const std::vector<std::string>& names, std::size_t most) {
    return {names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), most))};
}

// Commits the present tree on top of HEAD and names it and its record by refs, which keeps git
// from pruning them. Both refs are made in one transaction, and the empty `from` demands that
// neither exists yet, so there is no undo point without its record.
Result<std::string> keep_undo_point(const WorkspaceRepo& repo, const WorkspaceState& now, const std::string& snapshot) {
    std::vector<std::string> parents;
    if (!repo.head.empty()) parents.push_back(repo.head);
    auto commit = commit_tree(repo, now.tree, parents, "velto undo point: the workspace before a reset to " + snapshot);
    if (!commit) return fail(commit.error());
    const std::string name = timed_ref_name("");
    if (auto kept = update_refs(repo, {{kUndo + name, *commit, ""}, {kUndoRecords + name, now.record_blob, ""}}); !kept)
        return fail(kept.error());
    // Only the last few are kept.
    if (auto refs = refs_under(repo, kUndo); refs && refs->size() > kKeptUndoPoints) {
        // The refs come in name order and the first ones go: with 22 refs and a limit of 20, i
        // takes 0 and 1. The two deletions are separate, so a missing partner does not stop the
        // other, and a failed clean-up does not fail the reset.
        for (std::size_t i = 0; i + kKeptUndoPoints < refs->size(); ++i) {
            const std::string old = (*refs)[i].first.substr(kUndo.size());
            (void)update_refs(repo, {{kUndo + old, "", ""}});
            (void)update_refs(repo, {{kUndoRecords + old, "", ""}});
        }
    }
    return commit;
}

std::string reset_line(const std::vector<std::string>& left) {
    if (left.empty()) return kResetLine;
    return "workspace returned to the last snapshot, except what the snapshot does not cover, left as it is: " +
           name_some(left);
}

void report_reset(AppHandle& app, const std::vector<std::string>& left) {
    emit(app, "IDLE", reset_line(left), "ok");
    app.activity().log.push_event(team_wire::kLogEvent, "force reset to the last snapshot", "", "");
    journal(app.activity().journal, {.kind = journal_kind::kReset, .at = now_epoch()});
}

// An undo takes back the reset and nothing else: what the user wrote, removed or made after it
// in places the reset did not change stays as it is.
void only_what_the_reset_changed(RestorePlan& plan, const LastReset& last) {
    // Each list of the plan is filtered against what the reset recorded. If the reset changed
    // a.txt and the user added b.txt afterwards, the plan would delete b.txt; it is not in
    // `touched`, so it drops out.
    std::erase_if(plan.changes, [&](const TreeChange& c) { return !last.touched.contains(c.path); });
    std::erase_if(plan.kept, [&](const std::string& p) { return !last.touched.contains(p); });
    std::erase_if(plan.perms, [&](const std::string& p) { return !last.touched.contains(p); });
    std::erase_if(plan.folders, [&](const std::string& p) { return !last.folders.contains(p); });
}

}  // namespace

// Only looks at the run flag and does not claim it, unlike force_reset; the lock keeps the preview
// from reading a workspace that a reset is halfway through.
Result<ResetPreview> reset_preview(SharedState& state, const Timing& timing, const CancelToken* stop) {
    const Config config = state.config->get();
    if (state.run_flag.running()) return fail(kRunning);
    std::lock_guard lock(state.workspace_lock);
    auto target = locate_snapshot(config.workspace, timing, stop);
    if (!target) return target.failure();
    auto now = record_workspace(target->repo);
    if (!now) return fail("the workspace's present state could not be recorded (" + now.error() + ")");
    auto plan = plan_restore(target->repo, target->snapshot.tree, target->snapshot.record, *now);
    if (!plan) return plan.failure();
    return ResetPreview{.paths = first_names(plan->shown_paths(), kPreviewPaths),
                        .snapshot = short_id(target->repo, target->marker.commit),
                        .total = plan->total(),
                        .not_covered = first_names(plan->left, kPreviewNotCovered)};
}

// The mark is taken before the lock and held until return, so a running task makes the reset
// refuse at once. Everything up to keep_undo_point can still fail without a workspace file having
// changed.
ResetOutcome force_reset(AppHandle& app, SharedState& state) {
    const Config config = state.config->get();
    ChangeMark mark(state.run_flag);
    if (!mark.held()) return {fail(kRunning)};
    std::lock_guard lock(state.workspace_lock);
    auto target = locate_snapshot(config.workspace, app.timing(), &app.quitting());
    if (!target) return {target.failure()};
    const WorkspaceRepo& repo = target->repo;
    auto now = record_workspace(repo);
    if (!now)
        return {fail("the workspace's present state could not be kept for an undo (" + now.error() + ")" + kUnchanged)};
    auto plan = plan_restore(repo, target->snapshot.tree, target->snapshot.record, *now);
    if (!plan) return {fail(plan.error() + kUnchanged)};

    // No undo point is made here and the stored LastReset stays as it is, so a reset that finds
    // nothing to do does not displace an earlier one.
    if (plan->total() == 0) {
        report_reset(app, plan->left);  // already there: nothing to take away, nothing to undo
        return {ok_status()};
    }
    auto undo = keep_undo_point(repo, *now, target->marker.commit);
    if (!undo)
        return {
            fail("the workspace's present state could not be kept for an undo (" + undo.error() + ")" + kUnchanged)};
    // From here on files change, so the undo point has to exist already.
    const RestoreOutcome done = apply_restore(repo, *plan, target->snapshot.record, *now);
    // `touched` is what the undo may put back: changed paths and changed permissions, less the
    // files the plan kept and those apply_restore skipped. With changes a, b, c, b kept and c
    // skipped, only a remains.
    std::set<std::string> touched;
    for (const auto& c : plan->changes) touched.insert(c.path);
    for (const auto& p : plan->perms) touched.insert(p);
    for (const auto& p : plan->kept) touched.erase(p);
    for (const auto& p : done.skipped) touched.erase(p);
    // Stored before the failures are looked at, so a reset that stopped part way is on record as
    // well. The run counter is read while the mark is still held.
    remember(state, LastReset{config.workspace, repo.top_bytes, repo.branch, repo.head, target->snapshot,
                              Recorded{now->tree, now->record}, std::move(touched),
                              std::set<std::string>(plan->folders.begin(), plan->folders.end()),
                              state.run_flag.runs_started()});
    if (done.failures > 0) {
        std::string error = "the reset stopped part way (Undo reset puts everything back): " + done.first_failure;
        if (done.failures > 1) error += " (and " + std::to_string(done.failures - 1) + " more)";
        return {fail(std::move(error)), true};
    }
    report_reset(app, done.left);
    return {ok_status(), true};
}

Status undo_reset(AppHandle& app, SharedState& state) {
    const Config config = state.config->get();
    ChangeMark mark(state.run_flag);
    if (!mark.held()) return fail(kRunning);
    std::lock_guard lock(state.workspace_lock);
    const auto last = recalled(state);
    if (!last) return fail("there is no reset to undo");
    // This refusal is final, so the stored reset is dropped and a further attempt reports that
    // there is none. The refusals below keep it, since a setting or a branch can be switched back.
    if (state.run_flag.runs_started() != last->runs_started) {
        forget(state);
        return fail("a task has run since the reset, so it can no longer be undone");
    }
    if (config.workspace != last->workspace)
        return fail(std::string("the workspace setting changed since the reset") + kUnchanged);
    auto repo = own_repository(config.workspace, app.timing(), &app.quitting());
    if (!repo) return repo.failure();
    if (repo->top_bytes != last->top_bytes || repo->branch != last->branch)
        return fail("the workspace is now on " + branch_words(repo->branch) + ", not where the reset left it" +
                    kUnchanged);
    // The reset itself never moves HEAD, so any other commit here came from outside it.
    if (repo->head != last->head)
        return fail(std::string("a commit was made since the reset, so it cannot be undone safely") + kUnchanged);

    auto now = record_workspace(*repo);
    if (!now) return fail("the workspace could not be compared with the undo point (" + now.error() + ")" + kUnchanged);
    // The first of two comparisons: the snapshot is what the reset left behind, so a difference
    // from it now was not there in a completed reset's result.
    auto since = plan_restore(*repo, last->snapshot.tree, last->snapshot.record, *now);
    if (!since) return fail(since.error() + kUnchanged);
    // A file changed after the reset is the user's newer work: the undo does not overwrite it.
    std::vector<std::string> later;
    for (const auto& c : since->changes) later.push_back(c.path);
    later.insert(later.end(), since->perms.begin(), since->perms.end());
    // Only paths in `touched` block the undo. Files the reset kept also differ from the snapshot,
    // but they are not in that set, and neither is a file the user added later under a new name.
    for (const auto& path : later)
        if (last->touched.contains(path))
            return fail(sentence_name(lossy_utf8(path)) + " changed after the reset, so it cannot be undone safely" +
                        kUnchanged);

    // The second comparison has the undo point as its target and supplies the actual work, after
    // filtering.
    auto plan = plan_restore(*repo, last->undo_point.tree, last->undo_point.record, *now);
    if (!plan) return fail(plan.error() + kUnchanged);
    only_what_the_reset_changed(*plan, *last);
    const RestoreOutcome done = apply_restore(*repo, *plan, last->undo_point.record, *now);
    if (done.failures > 0) return fail("the undo stopped part way: " + done.first_failure);
    // A reset is undone once; after a failure it stays on record because the return above comes
    // first.
    forget(state);
    emit(app, "IDLE", "the reset is undone \u2014 the files it changed are back as they were before it", "ok");
    app.activity().log.push_event(team_wire::kLogEvent, "undo of the force reset", "", "");
    journal(app.activity().journal, {.kind = journal_kind::kResetUndone, .at = now_epoch()});
    return ok_status();
}

}  // namespace velto
