#include "workspace/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "common/json.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "common/workspace_file.h"

namespace velto {
namespace manifest {
namespace {

// Invalid UTF-8 cannot spell any of these, so testing the raw bytes equals testing the decoded name.
bool skipped_name(std::string_view name) {
    return name.empty() || name.front() == '.' || name == "target" || name == "node_modules";
}

// The text put before each file name found in `dir`: empty at the root, the relative folder
// below it, and the full path for a folder outside it.
std::string prefix_for(const std::filesystem::path& dir, const std::filesystem::path& root) {
    const auto normal_dir = dir.lexically_normal();
    const auto rel = normal_dir.lexically_relative(root.lexically_normal());
    if (rel == ".") return {};
    std::string out;
    if (rel.empty() || *rel.begin() == "..") out = dir.string();
    else out = rel.generic_string();
    if (!out.empty() && out.back() != '/') out += '/';
    return out;
}

std::int64_t seconds_or_zero(const struct stat& st) {
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

struct WalkRoot {
    std::filesystem::path root;
};

// Takes ownership of `fd`. `prefix` grows and shrinks back as folders are entered and left.
void walk_open(int fd, int depth, std::string& prefix, const WalkRoot& where, std::vector<ManifestEntry>& entries) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const struct dirent* ent = ::readdir(dir)) {
        const std::string_view name = ent->d_name;
        if (skipped_name(name)) continue;

        std::string raw = prefix;
        raw.append(name);
        // The listing's own type spares a metadata read; only links and unknown types need one.
        bool is_dir = ent->d_type == DT_DIR;
        bool is_link = ent->d_type == DT_LNK;
        struct stat own {};
        bool own_read = false;
        if (ent->d_type == DT_UNKNOWN) {
            own_read = ::fstatat(fd, ent->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0;
            is_dir = own_read && S_ISDIR(own.st_mode);
            is_link = own_read && S_ISLNK(own.st_mode);
        }
        // A link is judged by what it leads to, and only while that stays inside the workspace:
        // a linked folder elsewhere is not listed, and a linked file counts with its real size.
        std::optional<WorkspaceFile> target;
        if (is_link) {
            target = inspect_workspace_entry(where.root, raw);
            is_dir = *target && target->kind == EntryKind::Folder;
        }
        if (is_dir) {
            if (depth + 1 > kMaxDepth || entries.size() >= kMaxEntries) continue;
            // O_DIRECTORY refuses anything swapped in since the listing; O_NONBLOCK keeps a
            // special file from ever holding the walk.
            const int child =
                ::openat(fd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (is_link ? 0 : O_NOFOLLOW));
            if (child < 0) continue;
            const std::size_t mark = prefix.size();
            prefix.append(name);
            prefix.push_back('/');
            walk_open(child, depth + 1, prefix, where, entries);
            prefix.resize(mark);
            continue;
        }

        ManifestEntry entry;
        entry.path = is_valid_utf8(raw) ? std::move(raw) : lossy_utf8(raw);
        if (target && *target && target->kind == EntryKind::File) {
            entry.size = target->size;
            entry.mtime = target->mtime;
        } else if (own_read || ::fstatat(fd, ent->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.size = static_cast<std::uint64_t>(own.st_size);
            entry.mtime = seconds_or_zero(own);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

template <class Int>
void append_int(std::string& out, Int value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace

void walk(const std::filesystem::path& dir, int depth, const std::filesystem::path& root,
          std::vector<ManifestEntry>& entries) {
    if (depth > kMaxDepth || entries.size() >= kMaxEntries) return;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::string prefix = prefix_for(dir, root);
    walk_open(fd, depth, prefix, WalkRoot{root}, entries);
}

std::string to_text(const std::vector<ManifestEntry>& entries) {
    std::string out;
    out.reserve(entries.size() * 64 + 2);
    out.push_back('[');
    bool first = true;
    for (const auto& e : entries) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        append_json_string(out, e.path);
        out.push_back(',');
        append_int(out, e.size);
        out.push_back(',');
        append_int(out, e.mtime);
        out.push_back(']');
    }
    out.push_back(']');
    return out;
}

std::optional<std::vector<ManifestEntry>> parse(std::string_view text) {
    const auto doc = parse_json(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<ManifestEntry> entries;
    entries.reserve(doc->size());
    for (const Json& item : *doc) {
        if (!item.is_array() || item.size() != 3) return std::nullopt;
        const Json& path = item[0];
        const Json& size = item[1];
        const Json& mtime = item[2];
        if (!path.is_string() || !size.is_number_unsigned() || !mtime.is_number_integer()) return std::nullopt;
        // A stored mtime beyond the signed range cannot come from us.
        if (mtime.is_number_unsigned() && mtime.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        entries.push_back(ManifestEntry{path.get<std::string>(), size.get<std::uint64_t>(), mtime.get<std::int64_t>()});
    }
    return entries;
}

}  // namespace manifest

std::filesystem::path manifest_path() { return velto_dir() / "manifest.json"; }

}  // namespace velto
