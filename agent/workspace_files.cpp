/*
 * Serves reads and writes of files named by absolute path, confined to a workspace folder. A read
 * checks the workspace and the path's form, leaves opening to read_workspace_file, turns its fault
 * into a FileError and then cuts out the lines asked for. A write resolves the path, creates the
 * parent folders, resolves the parent again and only then opens the target. No state is kept
 * between calls; the workspace is resolved anew each time.
 */
#include "agent/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/workspace_file.h"

namespace velto {
namespace fs = std::filesystem;

namespace {

FileError refused(std::string text) { return {FileFault::Refused, std::move(text)}; }

// Compares whole path components, so "/w/ab" is not inside "/w/a", as a plain text prefix test
// would say. Both paths must already be resolved: a ".." or a link is compared here as an ordinary
// name.
bool is_within(const fs::path& base, const fs::path& p) {
    auto b = base.begin(), i = p.begin();
    for (; b != base.end(); ++b, ++i) {
        if (i == p.end() || *b != *i) return false;
    }
    return i != p.end();  // the workspace folder itself is not a file inside it
}

// Yields nothing for an empty, missing or non-folder workspace, so callers need no checks of their
// own.
std::optional<fs::path> canonical_workspace(const std::string& workspace) {
    if (workspace.empty()) return std::nullopt;
    std::error_code ec;
    fs::path base = fs::canonical(workspace, ec);
    if (ec || !fs::is_directory(base, ec)) return std::nullopt;
    return base;
}

// The resolved form of `path` when it names a place inside the workspace, links followed as far
// as they exist and ".." taken after them.
FileResult<fs::path> resolve_inside(const std::string& workspace, const std::string& path) {
    const auto base = canonical_workspace(workspace);
    if (!base) return refused("no workspace folder to serve files from");
    const fs::path requested(path);
    if (path.empty() || !requested.is_absolute()) return refused("path is not absolute: " + path);
    std::error_code ec;
    // Unlike canonical, this accepts a path whose end does not exist yet, which a write of a new
    // file needs.
    fs::path resolved = fs::weakly_canonical(requested, ec);
    if (ec) return FileError{FileFault::Failed, path + ": " + ec.message()};
    if (!is_within(*base, resolved)) return refused("path outside the workspace: " + path);
    return resolved;
}

}  // namespace

FileResult<std::string> read_workspace_text(const std::string& workspace, const std::string& path,
                                            std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit) {
    // These two refusals use the same words as a write's, and come before any file is touched.
    if (!canonical_workspace(workspace)) return refused("no workspace folder to serve files from");
    if (path.empty() || path.front() != '/') return refused("path is not absolute: " + path);
    auto file = read_workspace_file(workspace, path, WorkspaceRead{kMaxAgentFileBytes, Oversize::Refuse, true});
    switch (file.fault) {
        case WorkspaceFault::None: break;
        case WorkspaceFault::NotFound: return FileError{FileFault::NotFound, "no such file: " + path};
        case WorkspaceFault::Outside: return refused("path outside the workspace: " + path);
        case WorkspaceFault::TooLarge: return refused("file too large to serve: " + path);
        case WorkspaceFault::NotText: return refused("not UTF-8 text: " + path);
        case WorkspaceFault::NoWorkspace:
        case WorkspaceFault::NotRegular: return refused(path + ": " + file.reason);
        case WorkspaceFault::Failed: return FileError{FileFault::Failed, path + ": " + file.reason};
    }
    if (!line && !limit) return std::move(file.bytes);

    // Lines counted from 1; each keeps its line feed.
    const std::string& text = file.bytes;
    const std::uint64_t first = line && *line > 0 ? *line : 1;
    std::size_t pos = 0;
    for (std::uint64_t n = 1; n < first && pos < text.size(); ++n) {
        const auto nl = text.find('\n', pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::size_t end = text.size();
    // A limit of 0 leaves end at pos and selects nothing; one larger than the lines left stops at
    // the end of the text.
    if (limit) {
        end = pos;
        for (std::uint64_t n = 0; n < *limit && end < text.size(); ++n) {
            const auto nl = text.find('\n', end);
            end = nl == std::string::npos ? text.size() : nl + 1;
        }
    }
    return text.substr(pos, end - pos);
}

FileResult<std::monostate> write_workspace_text(const std::string& workspace, const std::string& path,
                                                const std::string& content) {
    // Resolving comes before make_dirs, so a refused path leaves no folders behind.
    auto where = resolve_inside(workspace, path);
    if (auto* e = std::get_if<FileError>(&where)) return *e;
    const fs::path file = std::get<fs::path>(where);
    if (auto made = make_dirs(file.parent_path()); !made)
        return FileError{FileFault::Failed, path + ": " + made.error()};
    // The folders now exist: check once more with every link resolved.
    std::error_code ec;
    const fs::path parent = fs::canonical(file.parent_path(), ec);
    const auto base = canonical_workspace(workspace);
    // A file directly in the workspace has the workspace itself as its parent, which is_within
    // denies, hence the separate equality test.
    if (ec || !base || !(parent == *base || is_within(*base, parent)))
        return refused("path outside the workspace: " + path);

    const fs::path target = parent / file.filename();
    // O_NOFOLLOW makes the open fail with ELOOP when the last name is a link. O_NONBLOCK keeps it
    // from waiting on a named pipe that has no reader. O_TRUNC drops the old content, so a shorter
    // text leaves no old tail.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        if (errno == ELOOP) return refused("path is a link: " + path);
        return FileError{FileFault::Failed, path + ": " + os_error_text(errno)};
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer is about the very file that will be
    // written.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refused("not a regular file: " + path);
    if (auto w = fd.write_all(content); !w) return FileError{FileFault::Failed, path + ": " + w.error()};
    return std::monostate{};
}

}  // namespace velto
