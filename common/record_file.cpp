#include "common/record_file.h"

#include <string>
#include <string_view>

#include "common/files.h"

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
    std::string text;
    for (const Json& record : newest_within(records, bounds)) text += line_of(record);
    return write_file_atomic(path, text, FileMode::OwnerOnly, Durability::Synced);
}

Status append_record(const std::filesystem::path& path, Json record, const RecordBounds& bounds) {
    std::vector<Json> records = read_records(path, bounds);
    records.push_back(std::move(record));
    return write_records(path, records, bounds);
}

}  // namespace velto
