/*
 * Works out every path an update uses from the path of one executable, and stores two small JSON
 * records beside the app: the version that failed and the line for the next window. around()
 * builds the set of paths, and the record functions take that set as their first argument. Both
 * records are replaced atomically and come back through one bounded, strict reader, so a missing,
 * cut or garbled record reads as absent rather than as an error. The stage folder's name is built
 * in one place, which lets on_trial() recognise exactly the folder that around() names.
 */
#include "update/update_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "common/files.h"
#include "common/json.h"

namespace velto {
namespace fs = std::filesystem;
namespace {

// The records are a few dozen bytes; anything larger is not one of ours.
constexpr std::size_t kMaxRecordBytes = 4096;

std::optional<Json> read_record(const fs::path& path) {
    auto text = read_regular_file(path, BoundedRead{.max_bytes = kMaxRecordBytes, .oversize = Oversize::Refuse});
    if (!text) return std::nullopt;
    auto doc = parse_strict(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

// Appends to the whole path text instead of replacing an extension: "app.bin" becomes
// "app.bin.previous", not "app.previous".
fs::path with_suffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

std::string stage_name(const fs::path& app_name) {
    std::string name = ".";
    name += app_name.string();
    name += ".update";
    return name;
}

}  // namespace

// Compares names only and never touches the disk: "/opt/.velto.update/velto" is on trial,
// "/opt/velto" is not. The folder must carry the executable's own name, so the stage of another
// program does not match.
bool UpdateFiles::on_trial(const fs::path& executable) {
    return executable.has_parent_path() && executable.parent_path().filename() == stage_name(executable.filename());
}

bool UpdateFiles::stage_is_a_folder() const {
    // lstat reports a link as a link, so one that leads to a real folder still gives false, as
    // does a missing stage.
    struct stat st {};
    return ::lstat(stage.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

UpdateFiles UpdateFiles::around(const fs::path& executable) {
    std::error_code ec;
    fs::path app;
    if (on_trial(executable)) {
        // The build on trial belongs to the install its stage folder sits in.
        const fs::path install = executable.parent_path().parent_path();
        // From "/opt/.velto.update/velto" this reaches "/opt" and then "/opt/velto". Only the
        // folder is resolved; the file name is taken from the trial build.
        fs::path real_dir = fs::canonical(install, ec);
        app = (ec ? install : real_dir) / executable.filename();
    } else {
        // Resolving needs the file to exist; when that fails the path is used as given, so the
        // names can still be formed.
        app = fs::canonical(executable, ec);
        if (ec) app = executable;
    }
    // Taken after links are followed, so the update's files lie beside the real executable and not
    // beside a link to it.
    const fs::path dir = app.parent_path();
    const fs::path zeph = dir / "zeph";
    return UpdateFiles{.dir = dir,
                       .app = app,
                       .zeph = zeph,
                       .app_previous = with_suffix(app, ".previous"),
                       .zeph_previous = with_suffix(zeph, ".previous"),
                       .journal = with_suffix(app, ".update-journal"),
                       .stage = dir / stage_name(app.filename()),
                       .failed = with_suffix(app, ".update-failed"),
                       .note = with_suffix(app, ".update-note"),
                       .older_trial = with_suffix(app, ".update-pending")};
}

Status write_failed_update(const UpdateFiles& files, const FailedUpdate& failed) {
    const Json doc{{"kept", failed.kept}, {"version", failed.version}};
    return write_file_atomic(files.failed, dump_pretty(doc) + "\n");
}

std::optional<FailedUpdate> read_failed_update(const UpdateFiles& files) {
    const auto doc = read_record(files.failed);
    if (!doc) return std::nullopt;
    FailedUpdate failed{.version = text_or(*doc, "version"), .kept = text_or(*doc, "kept")};
    // A record without a version cannot say what to hold back, so it counts as none; an empty
    // `kept` is let through.
    if (failed.version.empty()) return std::nullopt;
    return failed;
}

Status write_update_note(const UpdateFiles& files, const UpdateNote& note) {
    const Json doc{{"line", note.line}, {"severity", note.severity}};
    return write_file_atomic(files.note, dump_pretty(doc) + "\n");
}

std::optional<UpdateNote> take_update_note(const UpdateFiles& files) {
    // Read before the removal below, which would take the text with it.
    const auto doc = read_record(files.note);
    // Whatever lies under the name, it is shown at most once.
    if (struct stat st{}; ::lstat(files.note.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(files.note.c_str());
    if (!doc) return std::nullopt;
    UpdateNote note{.line = text_or(*doc, "line"), .severity = text_or(*doc, "severity")};
    if (note.line.empty()) return std::nullopt;
    // Callers see only "ok" or "err"; an unknown or missing severity is shown as an error.
    if (note.severity != "ok") note.severity = "err";
    return note;
}

std::string update_failed_line(const std::string& what, const std::string& kept) {
    // `kept` may come with or without its "v": "v1.4.5" and "1.4.5" both end in "kept v1.4.5".
    return "update failed: " + what + " \u2014 kept v" + without_v(kept);
}

std::string did_not_start_line(const FailedUpdate& failed) {
    return update_failed_line("the new version did not start", failed.kept);
}

std::string without_v(const std::string& version) {
    return !version.empty() && version[0] == 'v' ? version.substr(1) : version;
}

}  // namespace velto
