/*
 * Keeps the history file as one JSON object a line. Writing turns an entry into a line, appends it
 * under the caller's lock and, once the file has outgrown its bound, rewrites it with only the
 * newer half. Reading copies the text under the same lock and parses it line by line after
 * releasing it. Both sides must be given the same mutex, since nothing here locks the file itself.
 */
#include "events/activity_journal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace velto {
namespace {

// Zero or empty optional fields are left out, and read_entry gives them back as their defaults.
// The compact dump escapes line breaks inside texts, so an entry always stays on one line.
std::string entry_line(const JournalEntry& e) {
    Json j{{"kind", e.kind}, {"at", e.at}};
    if (e.started_at) j["started_at"] = e.started_at;
    if (!e.title.empty()) j["title"] = cut_bytes(e.title, kJournalTitleBytes);
    if (!e.channel.empty()) j["channel"] = cut_bytes(e.channel, kJournalTitleBytes);
    if (!e.summary.empty()) j["summary"] = cut_bytes(e.summary, kJournalSummaryBytes);
    if (!e.files.empty()) {
        Json files = Json::array();
        for (const auto& f : e.files) {
            if (files.size() >= kJournalFiles) break;
            files.push_back(f);
        }
        j["files"] = std::move(files);
    }
    if (e.task_id) j["task_id"] = *e.task_id;
    // A file name that is not UTF-8 is kept readable rather than dropping the entry.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<JournalEntry> read_entry(std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    JournalEntry e;
    // Only kind and at are required; a missing or mistyped optional field does not cost the entry.
    if (read_text(j, "kind", e.kind) != Field::Ok || read_u64(j, "at", e.at) != Field::Ok) return std::nullopt;
    (void)read_u64(j, "started_at", e.started_at);
    e.title = text_or(j, "title");
    e.channel = text_or(j, "channel");
    e.summary = text_or(j, "summary");
    if (auto it = j.find("files"); it != j.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_string()) e.files.push_back(f.get<std::string>());
    // Read through a local so that a missing id stays empty and is not confused with id 0.
    std::uint64_t id = 0;
    if (read_u64(j, "task_id", id) == Field::Ok) e.task_id = id;
    return e;
}

// Keeps the newer half, from the start of a line. Called with the lock held.
void cut_to_newer_half(const std::filesystem::path& path) {
    auto text = read_regular_file(path, BoundedRead{kMaxSettingsFileBytes, FinalLink::Refuse, Oversize::Cut});
    if (!text) return;
    std::size_t from = text->size() > kJournalBytes / 2 ? text->size() - kJournalBytes / 2 : 0;
    if (from > 0) {
        // The search starts one byte early so that a line beginning exactly at the cut is kept
        // whole. With 262,200 bytes the cut falls at 131,128 and the search starts at 131,127. If
        // no line break follows, nothing is kept.
        const std::size_t line_end = text->find('\n', from - 1);
        from = line_end == std::string::npos ? text->size() : line_end + 1;
    }
    (void)write_file_atomic(path, std::string_view(*text).substr(from), FileMode::OwnerOnly, Durability::Relaxed);
}

}  // namespace

std::filesystem::path journal_path() { return velto_dir() / "activity.jsonl"; }

void journal(std::mutex& lock, const JournalEntry& entry) {
    const std::string line = entry_line(entry);
    const auto path = journal_path();
    std::lock_guard held(lock);
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the fstat check then turns
    // away whatever is not a regular file.
    if (!make_private_dir(path.parent_path())) return;
    // Never through a link, never anything but a regular file of ours.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!fd.write_all(line)) return;
    fd.reset();
    // st_size was taken before the write, so the new line is added to it: 262,000 + 200 passes the
    // bound of 262,144 and triggers the cut.
    if (static_cast<std::uint64_t>(st.st_size) + line.size() > kJournalBytes) cut_to_newer_half(path);
}

std::vector<JournalEntry> read_journal(std::mutex& lock) {
    std::vector<JournalEntry> out;
    std::string text;
    {
        std::lock_guard held(lock);
        // A line cut short by a crash is skipped alone, so the text is not judged as a whole.
        auto read =
            read_regular_file(journal_path(), BoundedRead{kMaxSettingsFileBytes, FinalLink::Refuse, Oversize::Cut});
        if (!read) return out;
        text = std::move(*read);
    }
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a final line break, npos is brought down to the text's size, and the step past
        // it ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (auto e = read_entry(std::string_view(text).substr(at, end - at))) out.push_back(std::move(*e));
        at = end + 1;
    }
    return out;
}

}  // namespace velto
