/*
 * Walks the workspace through open descriptors and sorts what it finds into files to cover and
 * items to name as uncovered. `walk_workspace` opens the root and starts `folder`, which hands
 * files to `file` and folders to `subfolder`; the latter either recurses into `folder` or
 * fingerprints a folder that stays uncovered. Ignored files are set aside during the walk, and
 * `finish` must run afterwards to pick those that fit the budget and sort the result. `path_parts`
 * separately splits and checks relative paths.
 */
#include "snapshots/workspace_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace velto {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::int64_t ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStat stat_of(const struct stat& st) {
    return FileStat{static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim),
                    static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The names in an open folder (its descriptor stays the caller's).
Result<std::vector<std::string>> names_in(int dir_fd) {
    // closedir closes the descriptor it was given, so it gets a copy and the caller's stays open.
    // Both share one read position, which is why the listing is rewound first.
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(os_error_text(errno));
    DIR* d = ::fdopendir(copy);
    if (!d) {
        const int err = errno;
        ::close(copy);
        return fail(os_error_text(err));
    }
    ::rewinddir(d);
    std::vector<std::string> out;
    // readdir returns null at the end and on failure alike; errno alone tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(os_error_text(err));
    // A fixed order makes the walk and the fingerprints independent of how the file system lists
    // names.
    std::sort(out.begin(), out.end());
    return out;
}

class Walker {
public:
    Walker(const IgnoredPaths& ignored, const CoverageLimits& limits) : ignored_(ignored), limits_(limits) {}

    Status folder(int fd, const std::string& rel, std::size_t depth) {
        auto names = names_in(fd);
        if (!names) return fail("the folder " + shown(rel) + " cannot be listed: " + names.error());
        for (const auto& name : *names) {
            // Just the workspace's own repository is skipped here; a `.git` further down makes
            // `subfolder` treat its folder as a nested repository.
            if (rel.empty() && name == ".git") continue;
            const std::string path = join(rel, name);
            struct stat st {};
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone meanwhile
                return fail(shown(path) + " cannot be looked at: " + os_error_text(errno));
            }
            if (S_ISDIR(st.st_mode)) {
                if (auto ok = subfolder(fd, name, path, st, depth); !ok) return ok;
            } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
                file(path, st);
            } else {
                // Pipes, sockets and devices are not opened; mode, inode and modification time
                // stand for them.
                Fingerprint f;
                f.add_number(st.st_mode);
                f.add_number(st.st_ino);
                f.add_number(static_cast<unsigned long long>(ns(st.st_mtim)));
                out_.record.uncovered[path] = UncoveredItem{Uncovered::SpecialFile, f.hex()};
            }
        }
        if (!rel.empty()) {
            struct stat self {};
            if (::fstat(fd, &self) == 0) {
                const unsigned bits = self.st_mode & 07777u;
                // An empty folder has no place in a git tree, so it is recorded even with default
                // permissions. Others are recorded when their bits differ from the default.
                if (names->empty()) out_.record.empty_folders[rel] = bits;
                else if (bits != kDefaultFolderPerms) out_.record.folder_perms[rel] = bits;
            }
        }
        return ok_status();
    }

    // Ignored files are covered in path order until the budget is spent.
    WorkspaceWalk finish() {
        std::sort(ignored_files_.begin(), ignored_files_.end(),
                  [](const auto& a, const auto& b) { return a.first.path < b.first.path; });
        std::uint64_t spent = 0;
        for (auto& [walked, bits] : ignored_files_) {
            // With a total of 100 bytes and files of 60, 50 and 30 in path order, each within the
            // per-file limit, 60 is taken, 50 would make 110 and is passed over, and 30 still fits
            // at 90. Links cost nothing.
            const bool fits = walked.link || (walked.stat.size <= limits_.ignored_file_bytes &&
                                              spent + walked.stat.size <= limits_.ignored_total_bytes);
            if (!fits) {
                out_.record.uncovered[walked.path] = UncoveredItem{Uncovered::IgnoredFile, file_print(walked.stat)};
                continue;
            }
            if (!walked.link) spent += walked.stat.size;
            note_perms(walked, bits);
            out_.files.push_back(std::move(walked));
        }
        // The chosen ignored files were appended behind the others, so the list is put in path
        // order here. Moving `out_` away leaves the walker spent, so this runs once per walk.
        std::sort(out_.files.begin(), out_.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        return std::move(out_);
    }

private:
    static std::string shown(const std::string& rel) { return rel.empty() ? "the workspace" : lossy_utf8(rel); }

    static std::string file_print(const FileStat& s) {
        Fingerprint f;
        f.add_number(s.size);
        f.add_number(static_cast<unsigned long long>(s.mtime_ns));
        f.add_number(static_cast<unsigned long long>(s.ctime_ns));
        f.add_number(s.ino);
        return f.hex();
    }

    void note_perms(const WalkedFile& walked, unsigned bits) {
        if (!walked.link && bits != default_file_perms(walked.executable)) out_.record.file_perms[walked.path] = bits;
    }

    void file(const std::string& path, const struct stat& st) {
        WalkedFile walked{path, S_ISLNK(st.st_mode), (st.st_mode & S_IXUSR) != 0, stat_of(st)};
        const unsigned bits = st.st_mode & 07777u;
        // Size is tested before the ignored check, so an oversized ignored file is named as a
        // large file and never reaches the budget.
        if (!walked.link && walked.stat.size > limits_.file_bytes) {
            out_.record.uncovered[path] = UncoveredItem{Uncovered::LargeFile, file_print(walked.stat)};
            return;
        }
        if (ignored_.files.contains(path)) {
            ignored_files_.emplace_back(std::move(walked), bits);
            return;
        }
        note_perms(walked, bits);
        out_.files.push_back(std::move(walked));
    }

    Status subfolder(int parent, const std::string& name, const std::string& path, const struct stat& st,
                     std::size_t depth) {
        UniqueFd fd(::openat(parent, name.c_str(), kDirFlags));
        if (!fd.valid()) {
            if (errno == ENOENT) return ok_status();
            return fail("the folder " + lossy_utf8(path) + " cannot be opened: " + os_error_text(errno));
        }
        struct stat git {};
        // A `.git` file counts as well as a folder, since worktrees and submodules use one.
        const bool nested = ::fstatat(fd.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0;
        // Depth counts the folders above: with `max_depth` 2, `a` and `a/b` are entered, while
        // `a/b/c`, reached at depth 2, is fingerprinted instead.
        if (nested || ignored_.folders.contains(path) || depth >= limits_.max_depth) {
            const Uncovered kind = nested ? Uncovered::NestedRepo : Uncovered::IgnoredFolder;
            out_.record.uncovered[path] = UncoveredItem{kind, folder_print(fd.get(), st, nested)};
            return ok_status();
        }
        return folder(fd.get(), path, depth + 1);
    }

    // Every entry's name, kind, size, times, inode and bits, up to the bounds; empty past them. Inside a
    // nested repository its ".git" counts only by its own state file and index.
    std::string folder_print(int fd, const struct stat& st, bool nested) {
        Fingerprint f;
        f.add_number(st.st_mode);
        std::size_t seen = 0;
        bool whole = true;
        // The lambda takes itself as `self` since it cannot name itself for recursion. Once
        // `whole` turns false, the calls up the chain stop as well, because a print of part of the
        // folder would look stable while the rest changed.
        auto visit = [&](auto& self, int dir_fd, const std::string& rel, std::size_t depth) -> void {
            auto names = names_in(dir_fd);
            if (!names) {
                whole = false;
                return;
            }
            for (const auto& name : *names) {
                if (!whole) return;
                // `seen` bounds one folder's print and `printed_` the sum over the walk. With
                // `fingerprint_entries` at 3, the fourth entry ends the print.
                if (++seen > limits_.fingerprint_entries || ++printed_ > limits_.fingerprint_total) {
                    whole = false;
                    return;
                }
                const std::string path = join(rel, name);
                struct stat s {};
                if (::fstatat(dir_fd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
                f.add(path);
                f.add_number(s.st_mode);
                f.add_number(static_cast<unsigned long long>(s.st_size));
                f.add_number(static_cast<unsigned long long>(ns(s.st_mtim)));
                // A copy that keeps the old times (cp -p, tar, rsync -a) still changes these.
                f.add_number(static_cast<unsigned long long>(ns(s.st_ctim)));
                f.add_number(static_cast<unsigned long long>(s.st_ino));
                if (!S_ISDIR(s.st_mode)) continue;
                if (nested && rel.empty() && name == ".git") {
                    // The folder's own status is already in the print. Of its contents, the size
                    // and time of HEAD and index are added and the rest is not visited, which
                    // spares a pass over the object store.
                    UniqueFd git(::openat(dir_fd, name.c_str(), kDirFlags));
                    for (const char* state : {"HEAD", "index"}) {
                        struct stat g {};
                        if (git.valid() && ::fstatat(git.get(), state, &g, AT_SYMLINK_NOFOLLOW) == 0) {
                            f.add(state);
                            f.add_number(static_cast<unsigned long long>(g.st_size));
                            f.add_number(static_cast<unsigned long long>(ns(g.st_mtim)));
                        }
                    }
                    continue;
                }
                if (depth >= limits_.max_depth) {
                    whole = false;
                    return;
                }
                UniqueFd sub(::openat(dir_fd, name.c_str(), kDirFlags));
                if (!sub.valid()) continue;
                self(self, sub.get(), path, depth + 1);
            }
        };
        visit(visit, fd, "", 0);
        return whole ? f.hex() : std::string();
    }

    const IgnoredPaths& ignored_;
    const CoverageLimits& limits_;
    WorkspaceWalk out_;
    std::vector<std::pair<WalkedFile, unsigned>> ignored_files_;
    std::size_t printed_ = 0;
};

}  // namespace

Result<WorkspaceWalk> walk_workspace(const std::string& root, const IgnoredPaths& ignored,
                                     const CoverageLimits& limits) {
    // The root may itself be a link, as O_NOFOLLOW is left out here; the folders below are opened
    // with it.
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!top.valid()) return fail("the workspace folder cannot be opened: " + os_error_text(errno));
    Walker walker(ignored, limits);
    if (auto walked = walker.folder(top.get(), "", 0); !walked) return fail(walked.error());
    return walker.finish();
}

// Repeated, leading and trailing slashes vanish: `/a//b/` gives a and b. A path with no parts is
// an error, and so is a `.` or `..` part, since opening `..` step by step would climb out of the
// folder the walk starts from.
Result<std::vector<std::string>> path_parts(const std::string& rel_path) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= rel_path.size();) {
        const auto slash = rel_path.find('/', start);
        const auto end = slash == std::string::npos ? rel_path.size() : slash;
        if (end > start) parts.push_back(rel_path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return fail("an empty path");
    for (const auto& p : parts)
        if (p == "." || p == "..") return fail(lossy_utf8(rel_path) + " is not a plain path");
    return parts;
}

}  // namespace velto
