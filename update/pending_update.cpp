/*
 * Works out the paths an update uses around the installed program and keeps two small JSON records
 * beside it, one for a pending update and one for a failed one. Each record is written whole
 * through an atomic write and read back with a size cap; one that is unreadable, not an object or
 * without a version reads as nothing.
 */
#include "update/pending_update.h"

#include <system_error>

#include "common/files.h"
#include "common/json.h"

namespace velto {
namespace fs = std::filesystem;
namespace {

// The records are a few dozen bytes; anything larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 4096;

// read_pending_update compares against these same words, so changing one makes records already on
// disk read as Unchanged.
const char* zeph_word(ZephChange change) {
    switch (change) {
        case ZephChange::Replaced: return "replaced";
        case ZephChange::Added: return "added";
        case ZephChange::Unchanged: break;
    }
    return "unchanged";
}

std::optional<Json> read_record(const fs::path& path) {
    auto text = read_regular_file(path, BoundedRead{.max_bytes = kMaxRecordBytes, .oversize = Oversize::Refuse});
    if (!text) return std::nullopt;
    auto doc = parse_strict(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

// Appends to the whole name instead of replacing an extension: "app.bin" becomes
// "app.bin.previous".
fs::path with_suffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

std::string without_v(const std::string& version) {
    return !version.empty() && version[0] == 'v' ? version.substr(1) : version;
}

}  // namespace

UpdateFiles UpdateFiles::around(const fs::path& executable) {
    std::error_code ec;
    // Links are resolved first so that the previous copies and records land beside the real file,
    // where a later rename stays in one folder. If that fails, the path is used as given.
    fs::path app = fs::canonical(executable, ec);
    if (ec) app = executable;
    fs::path zeph = app.parent_path() / "zeph";
    // A zeph that is a link is replaced where it really is, as the app is.
    if (fs::path real = fs::canonical(zeph, ec); !ec) zeph = real;
    // Without an installed zeph, canonical fails and the plain path beside the app stays, so there
    // is still a name to add one under.
    return UpdateFiles{.app = app,
                       .zeph = zeph,
                       .app_previous = with_suffix(app, ".previous"),
                       .zeph_previous = with_suffix(zeph, ".previous"),
                       .pending = with_suffix(app, ".update-pending"),
                       .failed = with_suffix(app, ".update-failed")};
}

Status write_pending_update(const UpdateFiles& files, const PendingUpdate& pending) {
    const Json doc{{"kept", pending.kept}, {"version", pending.version}, {"zeph", zeph_word(pending.zeph)}};
    return write_file_atomic(files.pending, dump_pretty(doc) + "\n");
}

std::optional<PendingUpdate> read_pending_update(const UpdateFiles& files) {
    const auto doc = read_record(files.pending);
    if (!doc) return std::nullopt;
    PendingUpdate pending{.version = text_or(*doc, "version"), .kept = text_or(*doc, "kept")};
    const std::string zeph = text_or(*doc, "zeph");
    // An unknown or missing word counts as Unchanged; only a missing version voids the record.
    pending.zeph = zeph == "replaced" ? ZephChange::Replaced : zeph == "added" ? ZephChange::Added : ZephChange::Unchanged;
    if (pending.version.empty()) return std::nullopt;
    return pending;
}

Status write_failed_update(const UpdateFiles& files, const FailedUpdate& failed) {
    const Json doc{{"kept", failed.kept}, {"reported", failed.reported}, {"version", failed.version}};
    return write_file_atomic(files.failed, dump_pretty(doc) + "\n");
}

std::optional<FailedUpdate> read_failed_update(const UpdateFiles& files) {
    const auto doc = read_record(files.failed);
    if (!doc) return std::nullopt;
    FailedUpdate failed{.version = text_or(*doc, "version"), .kept = text_or(*doc, "kept")};
    (void)read_bool(*doc, "reported", failed.reported);
    if (failed.version.empty()) return std::nullopt;
    return failed;
}

// The line supplies its own "v", so a kept version of "v1.2.0" or "1.2.0" reads "kept v1.2.0"
// either way.
std::string did_not_start_line(const FailedUpdate& failed) {
    return "update failed: the new version did not start \u2014 kept v" + without_v(failed.kept);
}

}  // namespace velto
