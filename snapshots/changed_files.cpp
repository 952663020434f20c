/*
 * Compares workspace files with a commit by mode and git object id. One ls-tree run lists what the
 * commit holds for the given paths, then each path found there is read and hashed by its own
 * hash-object run. Doubt counts as change: a path that is gone, unreadable or too large, or whose
 * hashing fails, is reported as changed, and just a failed listing makes an error.
 */
#include "snapshots/changed_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "common/utf8.h"
#include "common/workspace_file.h"
#include "snapshots/git.h"

namespace velto {
namespace {

// A file larger than this is not read to compare it: it counts as changed.
constexpr std::size_t kComparedBytes = 16u << 20;

struct Blob {
    std::string mode;
    std::string oid;
    bool operator==(const Blob&) const = default;
};

// The file as git would record it now: a link's text or a regular file's bytes, and its mode.
std::optional<Blob> blob_now(const std::string& workspace, const std::string& path, const Timing& timing,
                             const CancelToken* stop) {
    const std::filesystem::path full = std::filesystem::path(workspace) / path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
    std::string bytes;
    std::string mode;
    if (S_ISLNK(st.st_mode)) {
        // One byte more than lstat reported reveals a link that grew meanwhile: for a 5-byte link
        // the buffer is 6, and a result of 6 may be cut short, so it is refused.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        bytes = std::move(target);
        mode = "120000";
    } else if (S_ISREG(st.st_mode)) {
        auto read = read_workspace_file(workspace, path, WorkspaceRead{kComparedBytes, Oversize::Refuse, false});
        if (!read) return std::nullopt;
        bytes = std::move(read.bytes);
        // Git tells regular files apart by the owner's execute bit alone: 0744 becomes 100755, and
        // going from 0644 to 0600 is no change.
        mode = (st.st_mode & S_IXUSR) ? "100755" : "100644";
    } else {
        // A directory, FIFO or other kind has no blob to compare, so the caller counts it as
        // changed.
        return std::nullopt;
    }
    // The bytes go in by standard input, so the id belongs to what was just read; without -w no
    // object is stored.
    auto hashed = run_git_io(workspace, {"hash-object", "--stdin"}, GitLimit(timing.git_limit, stop),
                             GitIo{.input = std::move(bytes)});
    if (!hashed || hashed->status != 0) return std::nullopt;
    std::string oid = trim(hashed->out);
    if (!is_object_id(oid)) return std::nullopt;
    return Blob{std::move(mode), std::move(oid)};
}

}  // namespace

Result<std::vector<std::string>> changed_since(const std::string& workspace, const std::string& commit,
                                               const std::vector<std::string>& paths, const Timing& timing,
                                               const CancelToken* stop) {
    // With no paths after "--", ls-tree would list the whole commit.
    if (paths.empty()) return paths;
    // -z turns off git's quoting of unusual names and --full-tree gives names from the root of the
    // tree, so they can be looked up as `paths` spells them.
    std::vector<std::string> args = {"ls-tree", "-r", "-z", "--full-tree", commit, "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    // The paths are names, never patterns.
    auto listed =
        run_git_raw(workspace, std::move(args), GitLimit(timing.git_limit, stop), {{"GIT_LITERAL_PATHSPECS", "1"}});
    if (!listed) return fail(listed.error());
    if (listed->status != 0) return fail("git could not list the snapshot: " + first_line(listed->err));

    // Each entry: "<mode> <type> <object id>\t<path>", ended by a NUL.
    std::map<std::string, Blob> held;
    const std::string& out = listed->out;
    for (std::size_t at = 0; at < out.size();) {
        // A last entry without its NUL ends where the output does.
        const std::size_t end = std::min(out.find('\0', at), out.size());
        const std::string_view entry(out.data() + at, end - at);
        at = end + 1;
        const std::size_t tab = entry.find('\t');
        const std::size_t space = entry.find(' ');
        // Searching back from the tab keeps spaces in the file name out of it. For "100644 blob ",
        // a 40-digit id, a tab and "a b.c", `space` is 6, `last_space` 11 and `tab` 52, so the id
        // is the 52 - 11 - 1 = 40 characters from 12.
        const std::size_t last_space = entry.rfind(' ', tab);
        if (tab == std::string_view::npos || space == std::string_view::npos || last_space >= tab) continue;
        held.insert_or_assign(
            std::string(entry.substr(tab + 1)),
            Blob{std::string(entry.substr(0, space)), std::string(entry.substr(last_space + 1, tab - last_space - 1))});
    }

    std::vector<std::string> changed;
    for (const std::string& path : paths) {
        const auto then = held.find(path);
        // The commit has no file of this exact name: it is new, or it is a directory there, for
        // which ls-tree -r lists just the files below.
        if (then == held.end()) {
            changed.push_back(path);
            continue;
        }
        const auto now = blob_now(workspace, path, timing, stop);
        if (!now || !(*now == then->second)) changed.push_back(path);
    }
    return changed;
}

}  // namespace velto
