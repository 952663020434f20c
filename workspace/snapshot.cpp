#include "workspace/snapshot.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "workspace/git.h"
#include "workspace/repository.h"

namespace velto {
namespace {

// The settings folder is created with the run-state file; the marker never creates it.
Status write_marker(const WorkspaceRepo& repo, const std::string& commit) {
    const Json where = {{"branch", repo.branch}, {"workspace", repo.top}};
    auto written = write_file_atomic(snapshot_marker_path(), commit + "\n" + dump_compact(where) + "\n");
    if (!written) return fail("the snapshot could not be noted: " + written.error());
    return ok_status();
}

}  // namespace

std::filesystem::path snapshot_marker_path() { return velto_dir() / "last-snapshot"; }

std::optional<SnapshotRecord> read_snapshot_record() {
    auto bytes = read_regular_file(snapshot_marker_path(), BoundedRead{64 * 1024});
    if (!bytes) return std::nullopt;
    const std::string text = lossy_utf8(*bytes);
    const auto nl = text.find('\n');
    SnapshotRecord record;
    record.commit = trim(text.substr(0, nl));
    if (!is_object_id(record.commit)) return std::nullopt;
    if (nl == std::string::npos) return record;
    const auto meta = parse_json(trim(text.substr(nl + 1)));
    if (meta && meta->is_object()) {
        const auto ws = meta->find("workspace");
        const auto br = meta->find("branch");
        if (ws != meta->end() && ws->is_string()) record.workspace = ws->get<std::string>();
        if (br != meta->end() && br->is_string()) record.branch = br->get<std::string>();
    }
    return record;
}

std::string read_snapshot_marker() {
    auto record = read_snapshot_record();
    return record ? record->commit : std::string();
}

Status snapshot_workspace(const std::string& workspace, const Timing& timing) {
    auto opened = open_workspace_repo(workspace, timing);
    if (!opened) return fail(opened.error());
    if (!*opened) return ok_status();  // not a repository: nothing to return to, as before
    const WorkspaceRepo& repo = **opened;

    // Everything is recorded in an index of our own; the user's is not touched yet.
    auto tree = worktree_tree(repo);
    if (!tree) return fail(tree.error());
    if (repo.head.empty()) {
        if (is_empty_tree(repo, *tree)) return ok_status();  // a new repository with no file: no point yet
    } else {
        auto head_tree = tree_of(repo, repo.head);
        if (!head_tree) return fail(head_tree.error());
        if (*head_tree == *tree) return write_marker(repo, repo.head);
    }

    std::vector<std::string> parents;
    if (!repo.head.empty()) parents.push_back(repo.head);
    auto commit = commit_tree(repo, *tree, parents, "pre-velto snapshot " + std::to_string(now_epoch()));
    if (!commit) return fail(commit.error());
    if (auto moved = move_ref(repo, "HEAD", *commit, repo.head, "pre-velto snapshot"); !moved)
        return fail("the snapshot could not be put on " + branch_words(repo.branch) + ": " + moved.error());

    // The user's index now follows the new commit, as after an ordinary commit of everything.
    auto synced = run_git(repo.workspace, guarded_git({"reset", "-q", "--mixed"}), repo.git_limit);
    if (!synced || synced->status != 0) {
        // Back to where the branch was, so that the snapshot is absent rather than half made.
        (void)move_ref(repo, "HEAD", repo.head, *commit, "pre-velto snapshot undone");
        return fail("the index could not follow the snapshot: " +
                    (synced ? first_line(synced->err) : synced.error()));
    }
    return write_marker(repo, *commit);
}

}  // namespace velto
