/*
 * Finds and reads entries inside a workspace folder without letting the system resolve a path
 * below it. A resolver opens the root, then works through a queue of path components, keeping a
 * stack of open folder descriptors; links are read and their targets put back into the queue. Both
 * public functions open the root first, walk second, and then use the folder, name and metadata
 * the walk left behind. Inspecting stops at that metadata, while reading opens the name from the
 * held folder and applies the size and text rules.
 */
#include "common/workspace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "common/unique_fd.h"
#include "common/utf8.h"

namespace velto {
namespace fs = std::filesystem;

namespace {

// As many links as the system itself follows in one path before it calls it a loop.
constexpr int kMaxLinks = 40;

WorkspaceFile refused(WorkspaceFault fault, std::string reason) {
    WorkspaceFile out;
    out.fault = fault;
    out.reason = std::move(reason);
    return out;
}

// Puts the components of `path` ahead of what is still to be walked, in their own order. Empty
// parts vanish, so "a//b/" gives "a" and "b", and a trailing slash does not demand a folder.
void push_components(std::deque<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The part of the absolute `path` below `base`, or nothing when it does not lie under it.
std::optional<std::string> below(std::string_view path, const std::string& base) {
    // The base is empty when realpath failed; without this test every absolute path would seem to
    // lie under it.
    if (base.empty()) return std::nullopt;
    std::string_view b = base;
    while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
    if (b == "/") return std::string(path.substr(1));
    if (!path.starts_with(b)) return std::nullopt;
    const auto rest = path.substr(b.size());
    // The prefix must end at a component: "/work2/f" is not below "/work".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return std::string(rest);
}

const char* special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
    if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a regular file";
    return "it is not a regular file";
}

// One resolution: the open folders from the root down to where the walk stands.
class Resolver {
public:
    WorkspaceFile open_root(const fs::path& root) {
        if (root.empty()) return refused(WorkspaceFault::NoWorkspace, "no workspace is configured");
        root_ = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (!root_.valid())
            return refused(WorkspaceFault::NoWorkspace,
                           "the workspace folder cannot be opened: " + os_error_text(errno));
        // The root is kept both as it was configured and with its links resolved, since an
        // absolute path or link target may be spelled either way.
        root_text_ = root.lexically_normal().string();
        if (char* real = ::realpath(root.c_str(), nullptr)) {
            real_root_ = real;
            std::free(real);
        }
        return {};
    }

    // Walks to the last component of `path`: afterwards `dir()` is its folder and `name()` its
    // name, with `st` its own metadata (not a link), unless the result is a fault.
    WorkspaceFile walk(std::string_view path) {
        // The system calls take C strings, which would end at the NUL and so look up a different,
        // shorter name.
        if (path.find('\0') != std::string_view::npos)
            return refused(WorkspaceFault::NotFound, "the name holds a NUL byte");
        std::deque<std::string> todo;
        if (path.starts_with("/")) {
            auto rest = below(path, real_root_);
            if (!rest) rest = below(path, root_text_);
            if (!rest) return refused(WorkspaceFault::Outside, "it is outside the workspace");
            push_components(todo, *rest);
        } else {
            push_components(todo, path);
        }
        int links = 0;
        // "." stands for "no last component yet"; it remains when the path is empty or ends in "."
        // or "..".
        name_.assign(1, '.');
        while (!todo.empty()) {
            std::string c = std::move(todo.front());
            todo.pop_front();
            if (c == ".") continue;
            if (c == "..") {
                // Going up drops the folder really walked into, not the text before it: if "l"
                // links to "x/y", then "l/.." is "x". With an empty stack the walk stands at the
                // root, and one step up would leave the workspace.
                if (stack_.empty()) return refused(WorkspaceFault::Outside, "it leads out of the workspace");
                stack_.pop_back();
                continue;
            }
            if (::fstatat(dir(), c.c_str(), &st_, AT_SYMLINK_NOFOLLOW) != 0) {
                const int err = errno;
                if (err == ENOENT || err == ENOTDIR) return refused(WorkspaceFault::NotFound, "no such file");
                return refused(WorkspaceFault::Failed, os_error_text(err));
            }
            if (S_ISLNK(st_.st_mode)) {
                // The count runs over the whole walk, not per component, so links that lead to
                // each other end at the 41st.
                if (++links > kMaxLinks) return refused(WorkspaceFault::NotRegular, "it is a loop of links");
                auto target = read_link(c);
                if (!target) return refused(WorkspaceFault::Failed, target.error());
                if (target->starts_with("/")) {
                    auto rest = below(*target, real_root_);
                    if (!rest) rest = below(*target, root_text_);
                    if (!rest) return refused(WorkspaceFault::Outside, "it links out of the workspace");
                    // An absolute target starts again from the workspace root, so the folders
                    // walked so far no longer count.
                    stack_.clear();
                    push_components(todo, *rest);
                } else {
                    // A relative target goes on from the folder that holds the link, so the stack
                    // stays. For "a/l/c" with "l" linking to "../b", the queue becomes "..", "b",
                    // "c".
                    push_components(todo, *target);
                }
                continue;
            }
            if (!todo.empty()) {
                // Something must follow this component, so only a folder will do; this also
                // refuses "f/.." when "f" is a file.
                if (!S_ISDIR(st_.st_mode)) return refused(WorkspaceFault::NotFound, "no such file");
                // The entry may have been replaced since fstatat looked at it. O_NOFOLLOW makes
                // the open fail on a link put in its place, and O_DIRECTORY on anything else that
                // is not a folder.
                UniqueFd sub(::openat(dir(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!sub.valid()) return refused(WorkspaceFault::Failed, os_error_text(errno));
                stack_.push_back({std::move(c), std::move(sub)});
                continue;
            }
            name_ = std::move(c);
        }
        if (name_ == ".") {
            // The path ended on a folder that is already open: the root or one of the stack.
            if (::fstat(dir(), &st_) != 0) return refused(WorkspaceFault::Failed, os_error_text(errno));
            // Steps back to the parent so that dir() and name() fit together as for any other
            // entry. The root has no parent here and stays "." within itself.
            if (!stack_.empty()) {
                name_ = stack_.back().name;
                stack_.pop_back();
            }
        }
        return {};
    }

    int dir() const { return stack_.empty() ? root_.get() : stack_.back().fd.get(); }
    const std::string& name() const { return name_; }
    const struct stat& st() const { return st_; }
    // Built from the names walked, so links and ".." are gone from it: folders "a" and "b" with
    // the name "c" give "a/b/c", and the root gives ".".
    std::string resolved() const {
        std::string out;
        for (const auto& part : stack_) out += part.name + "/";
        return name_ == "." ? (out.empty() ? "." : out.substr(0, out.size() - 1)) : out + name_;
    }

private:
    struct Level {
        std::string name;
        UniqueFd fd;
    };

    Result<std::string> read_link(const std::string& name) const {
        std::string buf(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(dir(), name.c_str(), buf.data(), buf.size());
        if (n < 0) return fail(os_error_text(errno));
        // readlinkat cuts a long target without saying so, so a full buffer may hold only part of
        // it.
        if (static_cast<std::size_t>(n) == buf.size()) return fail("its link target is too long");
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    UniqueFd root_;
    std::string root_text_;
    std::string real_root_;
    // Each level owns its descriptor, so popping one closes that folder. An empty stack means the
    // root.
    std::vector<Level> stack_;
    std::string name_;
    struct stat st_ {};
};

std::int64_t seconds_of(const struct stat& st) {
    // Times before 1970 become 0.
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

// Where a cut of `bytes` to `max` falls: the last character boundary at or before it.
std::size_t boundary_at(std::string_view bytes, std::size_t max) {
    // `bytes` must be longer than `max`, because the byte just past the cut is looked at.
    std::size_t at = max;
    while (at > 0 && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace

WorkspaceFile inspect_workspace_entry(const fs::path& root, std::string_view path) {
    Resolver r;
    if (auto opened = r.open_root(root); !opened) return opened;
    if (auto walked = r.walk(path); !walked) return walked;
    WorkspaceFile out;
    out.resolved = r.resolved();
    const auto mode = r.st().st_mode;
    // The walk has followed every link by now, so Other means a FIFO, a socket or a device.
    out.kind = S_ISREG(mode) ? EntryKind::File : S_ISDIR(mode) ? EntryKind::Folder : EntryKind::Other;
    if (out.kind == EntryKind::File) out.size = static_cast<std::uint64_t>(r.st().st_size);
    out.mtime = seconds_of(r.st());
    return out;
}

WorkspaceFile read_workspace_file(const fs::path& root, std::string_view path, const WorkspaceRead& how) {
    Resolver r;
    if (auto opened = r.open_root(root); !opened) return opened;
    if (auto walked = r.walk(path); !walked) return walked;
    const auto mode = r.st().st_mode;
    // Settled from the walk's metadata, before anything is opened, and with a reason that names
    // the kind.
    if (S_ISDIR(mode)) return refused(WorkspaceFault::NotRegular, "it is a folder");
    if (!S_ISREG(mode)) return refused(WorkspaceFault::NotRegular, special_kind(mode));

    // For text, a few bytes past the bound tell a character cut in two from a broken one.
    const bool cut_text = how.utf8 && how.oversize == Oversize::Cut;
    // A UTF-8 character has at most 4 bytes, so 3 more complete any that began within the bound.
    // With a bound of 10 and a character in bytes 8 to 10, up to 13 bytes are read and the cut
    // falls back to 8. The walk has resolved the name, so a link found there now is new and is
    // refused.
    BoundedRead bounded{cut_text ? how.max_bytes + 3 : how.max_bytes, FinalLink::Refuse, how.oversize};
    RegularFileInfo info;
    auto bytes = read_regular_at(r.dir(), r.name().c_str(), bounded, &info);
    if (!bytes) {
        const bool too_large = how.oversize == Oversize::Refuse && info.size > how.max_bytes;
        // Swapped for something else since it was looked at.
        const bool swapped = bytes.error_kind() == ErrorKind::NotRegular;
        if (too_large) return refused(WorkspaceFault::TooLarge, bytes.error());
        if (swapped) return refused(WorkspaceFault::NotRegular, bytes.error());
        return refused(WorkspaceFault::Failed, bytes.error());
    }
    WorkspaceFile out;
    out.resolved = r.resolved();
    out.kind = EntryKind::File;
    // Size and time come from the read, not from the walk's earlier look, as the entry may have
    // changed in between.
    out.size = info.size;
    out.mtime = info.mtime;
    out.bytes = std::move(*bytes);
    if (how.utf8) {
        if (out.bytes.size() > how.max_bytes) out.bytes.resize(boundary_at(out.bytes, how.max_bytes));
        // This must follow the cut: the extra bytes may themselves end inside a character, which
        // would fail a good text.
        if (!is_valid_utf8(out.bytes)) return refused(WorkspaceFault::NotText, "it is not UTF-8 text");
    }
    return out;
}

}  // namespace velto
