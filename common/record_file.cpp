#include "common/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/unique_fd.h"

namespace velto {

namespace {

std::string line_of(const Json& record) { return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::vector<Json> read_records(const std::filesystem::path& path, const RecordBounds& bounds) {
    std::vector<Json> out;
    auto text = read_regular_file(path, BoundedRead{bounds.max_bytes, FinalLink::Refuse, Oversize::Cut});
    if (!text) return out;
    const std::string_view all(*text);
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find('\n', at);
        // A last line without its line feed was cut short by a crash or by the bound.
        if (end == std::string_view::npos) break;
        auto record = parse_json(all.substr(at, end - at));
        if (record && record->is_object()) out.push_back(std::move(*record));
        at = end + 1;
    }
    if (out.size() > bounds.max_records)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(bounds.max_records));
    return out;
}

// Said of a record that alone is larger than its file's bound; nothing is written.
constexpr const char* kTooLarge = "the record is larger than its file may grow";

std::vector<Json> newest_within(std::vector<Json> records, const RecordBounds& bounds) {
    std::size_t bytes = 0;
    std::size_t keep = 0;
    for (auto it = records.rbegin(); it != records.rend() && keep < bounds.max_records; ++it) {
        const std::size_t size = line_of(*it).size();
        if (bytes + size > bounds.max_bytes) break;
        bytes += size;
        ++keep;
    }
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(keep));
    return records;
}

Status write_records(const std::filesystem::path& path, const std::vector<Json>& records, const RecordBounds& bounds) {
    if (auto dir = make_private_dir(path.parent_path()); !dir) return dir;
    const std::vector<Json> kept = newest_within(records, bounds);
    // A newest record larger than the whole bound would leave nothing: what was kept stays instead.
    if (kept.empty() && !records.empty()) return fail(kTooLarge);
    std::string text;
    for (const Json& record : kept) text += line_of(record);
    return write_file_atomic(path, text, FileMode::OwnerOnly, Durability::Synced);
}

Status append_record(const std::filesystem::path& path, Json record, const RecordBounds& bounds) {
    if (auto dir = make_private_dir(path.parent_path()); !dir) return dir;
    const std::string line = line_of(record);
    if (line.size() > bounds.max_bytes) return fail(kTooLarge);
    // While the record fits, it is added at the end: a crash then tears at most this record,
    // which the next read skips. The file is read whole, and rewritten, only to drop the oldest.
    auto text = read_regular_file(path, BoundedRead{bounds.max_bytes, FinalLink::Refuse, Oversize::Refuse});
    if (text && (text->empty() || text->back() == '\n')) {
        const auto lines = static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
        if (lines < bounds.max_records && text->size() + line.size() <= bounds.max_bytes) {
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            // Only a file that is ours alone and is the one just read.
            if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                (st.st_mode & 077) == 0 && static_cast<std::size_t>(st.st_size) == text->size()) {
                if (auto written = fd.write_all(line); !written) return written;
                if (::fsync(fd.get()) != 0) return fail(os_error_text(errno));
                return ok_status();
            }
        }
    }
    std::vector<Json> records = read_records(path, bounds);
    records.push_back(std::move(record));
    return write_records(path, records, bounds);
}

}  // namespace velto
