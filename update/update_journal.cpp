/*
 * Turns an install's journal into JSON and back, and controls when it appears on and leaves the
 * disk. Writing replaces the file atomically and then flushes the folder; removal flushes the
 * folder too. Reading is all or nothing: one bad field makes the whole journal unreadable, so
 * recovery never works from a half-filled one. A reader must tell three outcomes apart: no
 * journal, one that is present but unreadable, and one that parsed.
 */
#include "update/update_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "common/files.h"
#include "common/json.h"
#include "update/semver.h"

namespace velto {
namespace {

// A journal is a few hundred bytes; anything larger is not one of ours.
constexpr std::size_t kMaxJournalBytes = 4096;

// Writer and parser share this table, so a step's word cannot differ between them. A new step
// needs a row here: without one the journal is written with no "step" and is refused when read.
constexpr std::array<std::pair<JournalStep, const char*>, 4> kSteps{{{JournalStep::Staging, "staging"},
                                                                     {JournalStep::Staged, "staged"},
                                                                     {JournalStep::Promoting, "promoting"},
                                                                     {JournalStep::Done, "done"}}};

Json digest_json(const FileDigest& d) { return Json{{"sha256", d.sha256}, {"size", d.size}}; }

std::optional<FileDigest> read_digest(const Json& parent, const char* key) {
    const auto it = parent.find(key);
    if (it == parent.end() || !it->is_object()) return std::nullopt;
    FileDigest d;
    if (read_u64(*it, "size", d.size) != Field::Ok || read_text(*it, "sha256", d.sha256) != Field::Ok)
        return std::nullopt;
    // A SHA-256 is 32 bytes, hence 64 hex digits. Upper case is refused as well, so each digest
    // has a single spelling.
    if (d.sha256.size() != 64 || d.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    return d;
}

// A member that may be absent; present, it must be a digest.
bool read_optional_digest(const Json& parent, const char* key, std::optional<FileDigest>& out) {
    // True means "carry on", not "found". A damaged zeph digest gives false, so it is not mistaken
    // for a release that carries no zeph.
    if (!parent.contains(key)) return true;
    out = read_digest(parent, key);
    return out.has_value();
}

std::optional<UpdateJournal> parse(const Json& doc) {
    UpdateJournal j;
    std::string step;
    if (read_text(doc, "step", step) != Field::Ok) return std::nullopt;
    bool known = false;
    for (const auto& [value, word] : kSteps)
        if (step == word) {
            j.step = value;
            known = true;
        }
    // An unknown word refuses the journal; otherwise the step would stay at its default, Staging,
    // and misstate how far the install got.
    if (!known) return std::nullopt;
    // Both versions end up in the window's status line and decide what starts next: anything but a
    // version is not ours.
    if (read_text(doc, "version", j.version) != Field::Ok || !parse_semver(j.version)) return std::nullopt;
    if (read_text(doc, "kept", j.kept) != Field::Ok || !parse_semver(j.kept)) return std::nullopt;
    const auto app = read_digest(doc, "app");
    if (!app || !read_optional_digest(doc, "zeph", j.zeph)) return std::nullopt;
    j.app = *app;
    const auto previous = doc.find("previous");
    // The copies of the earlier build are required at every step, even Staging, so a journal must
    // be complete from its first write.
    if (previous == doc.end() || !previous->is_object()) return std::nullopt;
    const auto previous_app = read_digest(*previous, "app");
    if (!previous_app || !read_optional_digest(*previous, "zeph", j.previous_zeph)) return std::nullopt;
    j.previous_app = *previous_app;
    return j;
}

}  // namespace

Status write_journal(const UpdateFiles& files, const UpdateJournal& journal) {
    Json previous{{"app", digest_json(journal.previous_app)}};
    // A missing zeph leaves the key out instead of writing null, which the parser would take for a
    // malformed digest.
    if (journal.previous_zeph) previous["zeph"] = digest_json(*journal.previous_zeph);
    Json doc{{"app", digest_json(journal.app)},
             {"kept", journal.kept},
             {"previous", previous},
             // For whoever reads the folder: recovery goes by its own names, never by this one.
             {"stage", files.stage.filename().string()},
             {"version", journal.version}};
    for (const auto& [value, word] : kSteps)
        if (value == journal.step) doc["step"] = word;
    if (journal.zeph) doc["zeph"] = digest_json(*journal.zeph);
    // The order matters: the new content is in place before the folder is flushed, and a failed
    // write returns without flushing.
    if (Status written = write_file_atomic(files.journal, dump_pretty(doc) + "\n"); !written)
        return fail("cannot write " + files.journal.string() + ": " + written.error());
    sync_folder(files.dir);
    return ok_status();
}

JournalRead read_journal(const UpdateFiles& files) {
    JournalRead read;
    struct stat st {};
    // lstat does not follow links, so even a dangling link under this name counts as present.
    if (::lstat(files.journal.c_str(), &st) != 0) return read;
    read.present = true;
    auto text =
        read_regular_file(files.journal, BoundedRead{.max_bytes = kMaxJournalBytes, .oversize = Oversize::Refuse});
    std::optional<Json> doc = text ? parse_strict(*text) : std::nullopt;
    std::optional<UpdateJournal> journal = doc && doc->is_object() ? parse(*doc) : std::nullopt;
    if (!journal) {
        // `journal` keeps its default values here, so callers must check this flag before using
        // it.
        read.unreadable = true;
        return read;
    }
    read.journal = std::move(*journal);
    return read;
}

void remove_journal(const UpdateFiles& files) {
    ::unlink(files.journal.c_str());
    // Without the flush, a power loss could bring back the journal of an install that is already
    // over.
    sync_folder(files.dir);
}

}  // namespace velto
