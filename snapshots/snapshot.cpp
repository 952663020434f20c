/*
 * Takes a restorable snapshot of the workspace and reads back the note that names it. Control runs
 * from recording the files, through a commit of the recorded tree, to a pair of refs under one
 * timed name, and then to the marker; a failure up to that point returns an error, and old
 * snapshots are trimmed only afterwards. The marker is what the writing and reading halves share,
 * so its layout in write_marker and read_snapshot_record has to change together.
 */
#include "snapshots/snapshot.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "snapshots/git.h"
#include "snapshots/repository.h"
#include "snapshots/workspace_state.h"

namespace velto {
namespace {

const std::string kSnapshots = "refs/velto/snapshots/";
const std::string kRecords = "refs/velto/records/";

// Two lowercase digits a byte, high half first: '/' (0x2f) becomes "2f". The loop reads unsigned
// char because a negative value would index outside the digit table.
std::string hex_of(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Undoes hex_of and accepts only its form: an odd length or an uppercase digit gives nothing. "2f"
// yields 2 * 16 + 15 = 47, which is '/'; empty text yields empty bytes, not nothing.
std::optional<std::string> bytes_of_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// The settings folder is created with the run-state file; the marker never creates it.
Status write_marker(const WorkspaceRepo& repo, const std::string& commit) {
    // The path is stored as hex because JSON text has to be valid Unicode, while a folder's name
    // on disk may hold other bytes.
    const Json where = {{"branch", repo.branch}, {"workspace", repo.top}, {"workspace_path", hex_of(repo.top_bytes)}};
    auto written = write_file_atomic(snapshot_marker_path(), commit + "\n" + dump_compact(where) + "\n");
    if (!written) return fail("the snapshot could not be noted: " + written.error());
    return ok_status();
}

// Only the newest snapshots stay; a failure here costs only space.
void prune(const WorkspaceRepo& repo) {
    auto refs = refs_under(repo, kSnapshots);
    if (!refs || refs->size() <= kKeptSnapshots) return;
    std::vector<RefUpdate> gone;
    // Deletes from the front, so the listing has to come oldest first. With 22 refs and 20 kept, i
    // takes 0 and 1, and each snapshot goes together with the record of the same name.
    for (std::size_t i = 0; i + kKeptSnapshots < refs->size(); ++i) {
        const std::string name = (*refs)[i].first.substr(kSnapshots.size());
        gone.push_back({(*refs)[i].first, "", ""});
        gone.push_back({kRecords + name, "", ""});
    }
    // Records of snapshots already gone are deleted one by one: a missing one fails a transaction.
    if (!update_refs(repo, gone))
        for (const auto& g : gone) (void)update_refs(repo, {g});
}

}  // namespace

std::filesystem::path snapshot_marker_path() { return velto_dir() / "last-snapshot"; }

std::string timed_ref_name(const std::string& prefix) {
    // The milliseconds, then the nanoseconds within them: names made one after the other sort in
    // their order.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const long long ms = ns < 0 ? 0 : ns / 1000000;
    // The remainder stays below 1000000 and fits six digits; zero padding makes text order agree
    // with time order. 1700000000123456789 ns gives "001700000000123-456789".
    const unsigned within = ns < 0 ? 0 : static_cast<unsigned>(ns % 1000000);
    char name[64];
    std::snprintf(name, sizeof name, "%015lld-%06u", ms, within);
    return prefix + name;
}

std::optional<SnapshotRecord> read_snapshot_record() {
    auto bytes = read_regular_file(snapshot_marker_path(), BoundedRead{64 * 1024});
    if (!bytes) return std::nullopt;
    const std::string& text = *bytes;
    const auto nl = text.find('\n');
    SnapshotRecord record;
    // Without a line break nl is npos and substr takes the whole text, so a marker holding only a
    // commit still reads.
    record.commit = trim(lossy_utf8(text.substr(0, nl)));
    if (!is_object_id(record.commit)) return std::nullopt;
    if (nl == std::string::npos) return record;
    const auto meta = parse_json(trim(lossy_utf8(text.substr(nl + 1))));
    // Damage in the second line does not cost the commit: a field that is missing or of the wrong
    // type is just left unset.
    if (meta && meta->is_object()) {
        const auto ws = meta->find("workspace");
        const auto path = meta->find("workspace_path");
        const auto br = meta->find("branch");
        if (ws != meta->end() && ws->is_string()) record.workspace = ws->get<std::string>();
        if (path != meta->end() && path->is_string()) record.workspace_bytes = bytes_of_hex(path->get<std::string>());
        if (br != meta->end() && br->is_string()) record.branch = br->get<std::string>();
    }
    return record;
}

std::string read_snapshot_marker() {
    auto record = read_snapshot_record();
    return record ? record->commit : std::string();
}

Status snapshot_workspace(const std::string& workspace, const Timing& timing, const CancelToken* stop) {
    auto opened = open_workspace_repo(workspace, timing, stop);
    if (!opened) return fail(opened.error());
    if (!*opened) return ok_status();  // not a repository: nothing to return to, as before
    const WorkspaceRepo& repo = **opened;

    auto state = record_workspace(repo);
    if (!state) return fail("the workspace could not be recorded: " + state.error());
    std::vector<std::string> parents;
    // With no HEAD commit yet, the snapshot becomes a commit without a parent.
    if (!repo.head.empty()) parents.push_back(repo.head);
    auto commit = commit_tree(repo, state->tree, parents, "pre-velto snapshot " + std::to_string(now_epoch()));
    if (!commit) return fail(commit.error());
    const std::string name = timed_ref_name("");
    // The shared name is how prune gets from a snapshot to its record. The refs also keep the
    // commit and the blob reachable, so git's garbage collection leaves them alone.
    const std::vector<RefUpdate> made = {{kSnapshots + name, *commit, ""}, {kRecords + name, state->record_blob, ""}};
    if (auto kept = update_refs(repo, made); !kept) return fail("the snapshot could not be kept: " + kept.error());
    if (auto noted = write_marker(repo, *commit); !noted) {
        // Whole or nothing: a snapshot the marker does not name is not kept either.
        (void)update_refs(repo, {{made[0].ref, "", *commit}, {made[1].ref, "", state->record_blob}});
        return noted;
    }
    (void)keep_state_cache(repo, *state);
    // Runs last, so the new snapshot counts among those kept and a failed attempt removes no older
    // one.
    prune(repo);
    return ok_status();
}

}  // namespace velto
