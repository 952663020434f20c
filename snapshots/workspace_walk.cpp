#include "snapshots/workspace_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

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
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(os_error_text(err));
    std::sort(out.begin(), out.end());
    return out;
}

class Walker {
public:
    Walker(const IgnoredPaths& ignored, const CoverageLimits& limits) : ignored_(ignored), limits_(limits) {}

    // A folder below the top, reached by the caller, read whole as a walk from its parent would.
    Status enter(int parent, const std::string& name, const std::string& path, std::size_t depth) {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ok_status();  // gone
        if (!S_ISDIR(st.st_mode)) return ok_status();
        return subfolder(parent, name, path, st, depth);
    }

    // With `kept`, the subfolders it names are not read: what was known of them stays.
    Status folder(int fd, const std::string& rel, std::size_t depth, const std::set<std::string>* kept = nullptr) {
        auto names = names_in(fd);
        if (!names) return fail("the folder " + shown(rel) + " cannot be listed: " + names.error());
        if (!rel.empty()) out_.folders.push_back(rel);
        for (const auto& name : *names) {
            if (rel.empty() && name == ".git") continue;
            const std::string path = join(rel, name);
            if (kept && kept->contains(path)) {
                struct stat st {};
                if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
            }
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
            const bool fits = walked.link || (walked.stat.size <= limits_.ignored_file_bytes &&
                                              spent + walked.stat.size <= limits_.ignored_total_bytes);
            if (!fits) {
                out_.record.uncovered[walked.path] = UncoveredItem{Uncovered::IgnoredFile, file_print(walked.stat)};
                continue;
            }
            if (!walked.link) spent += walked.stat.size;
            walked.ignored = true;
            note_perms(walked, bits);
            out_.files.push_back(std::move(walked));
        }
        std::sort(out_.files.begin(), out_.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        std::sort(out_.folders.begin(), out_.folders.end());
        return std::move(out_);
    }

    bool found_ignored_files() const { return !ignored_files_.empty(); }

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
        WalkedFile walked{path, S_ISLNK(st.st_mode), (st.st_mode & S_IXUSR) != 0, false, stat_of(st), st.st_nlink > 1};
        const unsigned bits = st.st_mode & 07777u;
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
        const bool nested = ::fstatat(fd.get(), ".git", &git, AT_SYMLINK_NOFOLLOW) == 0;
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
        auto visit = [&](auto& self, int dir_fd, const std::string& rel, std::size_t depth) -> void {
            auto names = names_in(dir_fd);
            if (!names) {
                whole = false;
                return;
            }
            for (const auto& name : *names) {
                if (!whole) return;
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
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!top.valid()) return fail("the workspace folder cannot be opened: " + os_error_text(errno));
    Walker walker(ignored, limits);
    if (auto walked = walker.folder(top.get(), "", 0); !walked) return fail(walked.error());
    return walker.finish();
}

namespace {

using PathSet = std::set<std::string, std::less<>>;

std::string_view parent_view(std::string_view rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

std::string parent_path(const std::string& rel) { return std::string(parent_view(rel)); }

std::size_t depth_of(const std::string& rel) {
    return rel.empty() ? 0 : static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

// Inside one of the folders (or one of them itself): each folder above the path is looked up.
bool within_any(std::string_view path, const PathSet& folders) {
    if (folders.empty()) return false;
    for (std::string_view at = path;; at = parent_view(at)) {
        if (folders.contains(at)) return true;
        if (at.empty()) return false;
    }
}

// Opens a folder inside the workspace one part at a time, never through a link.
UniqueFd open_inside(int top, const std::string& rel) {
    UniqueFd at(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (rel.empty() || !at.valid()) return at;
    for (std::size_t start = 0; start <= rel.size();) {
        auto slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        const std::string part = rel.substr(start, slash - start);
        at = UniqueFd(::openat(at.get(), part.c_str(), kDirFlags));
        if (!at.valid()) return at;
        start = slash + 1;
    }
    return at;
}

}  // namespace

Result<std::optional<WorkspaceWalk>> rewalk_workspace(const std::string& root, const WorkspaceWalk& before,
                                                      const WalkChanges& changes, const IgnoredAsk& ask,
                                                      const CoverageLimits& limits) {
    using Nothing = std::optional<WorkspaceWalk>;
    const std::set<std::string> known(before.folders.begin(), before.folders.end());
    auto is_known = [&](const std::string& f) { return f.empty() || known.contains(f); };

    // Folders whose own entries are read again, and folders read again whole from their parent
    // (new ones, and known ones that may now be something else: a nested repository, an
    // uncovered folder something changed in).
    PathSet listed, whole;
    auto from_known_ancestor = [&](const std::string& f) {
        std::string child = f;
        std::string at = parent_path(f);
        while (!is_known(at)) {
            child = at;
            at = parent_path(at);
        }
        listed.insert(at);
        whole.insert(child);
    };
    for (const auto& f : changes.folders) {
        if (is_known(f)) listed.insert(f);
        else from_known_ancestor(f);
    }
    for (const auto& t : changes.trees)
        if (!t.empty()) from_known_ancestor(t);
    std::erase_if(listed, [&](const std::string& f) { return !f.empty() && within_any(parent_path(f), whole); });
    std::erase_if(listed, [&](const std::string& f) { return whole.contains(f); });
    {
        // Folders read whole that lie in others read whole are read with them.
        PathSet outer;
        for (const auto& w : whole)
            if (w.empty() || !within_any(parent_path(w), whole)) outer.insert(w);
        whole = std::move(outer);
    }
    auto in_region = [&](std::string_view path) {
        return listed.contains(parent_view(path)) || within_any(path, whole);
    };

    // What was known of each listed folder's entries.
    std::map<std::string, std::set<std::string>, std::less<>> names_before;
    auto note_name = [&](const std::string& path) {
        if (path.empty()) return;
        const auto parent = listed.find(parent_view(path));
        if (parent != listed.end()) names_before[*parent].insert(path);
    };
    for (const auto& f : before.files) note_name(f.path);
    for (const auto& f : before.folders) note_name(f);
    for (const auto& kv : before.record.uncovered) note_name(kv.first);
    for (const auto& kv : before.record.empty_folders) note_name(kv.first);

    // Ignored files are covered within a budget over all of them: where one changed, only a
    // whole walk tells which are covered.
    for (const auto& f : before.files)
        if (f.ignored && in_region(f.path)) return Nothing{};
    for (const auto& [path, item] : before.record.uncovered)
        if (item.kind == Uncovered::IgnoredFile && in_region(path)) return Nothing{};

    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!top.valid()) return fail("the workspace folder cannot be opened: " + os_error_text(errno));

    // The listed folders as they are now: what came, what went.
    std::vector<std::string> ask_about;
    PathSet gone;
    std::map<std::string, UniqueFd> opened;
    for (const auto& f : listed) {
        UniqueFd fd = open_inside(top.get(), f);
        if (!fd.valid()) {
            // Gone or replaced: its parent hears of that, or the answer is a whole walk.
            if (!f.empty() && (listed.contains(parent_path(f)) || within_any(parent_path(f), whole))) {
                gone.insert(f);
                continue;
            }
            return Nothing{};
        }
        auto names = names_in(fd.get());
        if (!names) return Nothing{};
        std::set<std::string> now;
        for (const auto& name : *names) {
            if (f.empty() && name == ".git") continue;
            // A folder that became a repository of its own is no longer read as a folder.
            if (!f.empty() && name == ".git") return Nothing{};
            now.insert(join(f, name));
        }
        const auto& then = names_before[f];
        bool lost = false;
        for (const auto& p : then)
            if (!now.contains(p)) {
                lost = true;
                gone.insert(p);
            }
        for (const auto& p : now) {
            if (!then.contains(p)) {
                ask_about.push_back(p);
                continue;
            }
            // A folder of that name before: what was known below it goes unless it still is one.
            if (!known.contains(p)) continue;
            const std::string leaf = p.substr(f.empty() ? 0 : f.size() + 1);
            struct stat st {};
            if (::fstatat(fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
                gone.insert(p);
                ask_about.push_back(p);
            }
        }
        // A folder that lost entries may now hold only ignored ones, and so count as ignored whole.
        if (lost && !f.empty()) ask_about.push_back(f);
        opened.emplace(f, std::move(fd));
    }
    for (const auto& w : whole) ask_about.push_back(w);

    IgnoredPaths ignored;
    if (!ask_about.empty()) {
        auto answer = ask(ask_about);
        if (!answer) return fail(answer.error());
        ignored = std::move(*answer);
    }
    for (const auto& f : listed)
        if (ignored.folders.contains(f)) return Nothing{};
    for (const auto& p : ask_about)
        if (ignored.files.contains(p) && !whole.contains(p)) return Nothing{};

    // Everything known outside the regions stays; the regions are read again.
    WorkspaceWalk out;
    auto stays = [&](std::string_view path) { return !in_region(path) && !within_any(path, gone); };
    for (const auto& f : before.files)
        if (stays(f.path)) out.files.push_back(f);
    for (const auto& f : before.folders)
        if (!within_any(f, whole) && !within_any(f, gone)) out.folders.push_back(f);
    // A file's entries come from its folder's listing; a folder's own bits from reading it.
    for (const auto& kv : before.record.file_perms)
        if (stays(kv.first)) out.record.file_perms.insert(kv);
    for (const auto& kv : before.record.uncovered)
        if (stays(kv.first)) out.record.uncovered.insert(kv);
    auto folder_stays = [&](const std::string& f) {
        return !listed.contains(f) && !within_any(f, whole) && !within_any(f, gone);
    };
    for (const auto& kv : before.record.folder_perms)
        if (folder_stays(kv.first)) out.record.folder_perms.insert(kv);
    for (const auto& kv : before.record.empty_folders)
        if (folder_stays(kv.first)) out.record.empty_folders.insert(kv);
    // Folders ignored as a whole stay so while nothing changed in them (else they are read whole).
    for (const auto& [path, item] : before.record.uncovered)
        if (item.kind == Uncovered::IgnoredFolder && !within_any(path, whole)) ignored.folders.insert(path);

    Walker walker(ignored, limits);
    const std::set<std::string> kept_folders(out.folders.begin(), out.folders.end());
    std::set<std::string> not_read = kept_folders;
    not_read.insert(whole.begin(), whole.end());
    for (auto& [f, fd] : opened) {
        if (auto read = walker.folder(fd.get(), f, depth_of(f), &not_read); !read) return fail(read.error());
    }
    for (const auto& w : whole) {
        const std::string parent = parent_path(w);
        UniqueFd fd = open_inside(top.get(), parent);
        if (!fd.valid()) continue;  // gone with its parent
        const std::string name = w.substr(parent.empty() ? 0 : parent.size() + 1);
        if (auto read = walker.enter(fd.get(), name, w, depth_of(parent)); !read) return fail(read.error());
    }
    if (walker.found_ignored_files()) return Nothing{};
    WorkspaceWalk fresh = walker.finish();
    for (const auto& [path, item] : fresh.record.uncovered)
        if (item.kind == Uncovered::IgnoredFile) return Nothing{};
    // A listed folder re-adds itself; kept folders of it were not read again.
    for (auto& f : fresh.folders)
        if (!kept_folders.contains(f)) out.folders.push_back(std::move(f));
    for (auto& f : fresh.files) out.files.push_back(std::move(f));
    for (auto& kv : fresh.record.file_perms) out.record.file_perms.insert_or_assign(kv.first, kv.second);
    for (auto& kv : fresh.record.folder_perms) out.record.folder_perms.insert_or_assign(kv.first, kv.second);
    for (auto& kv : fresh.record.empty_folders) out.record.empty_folders.insert_or_assign(kv.first, kv.second);
    for (auto& kv : fresh.record.uncovered) out.record.uncovered.insert_or_assign(kv.first, kv.second);
    std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::sort(out.folders.begin(), out.folders.end());
    out.folders.erase(std::unique(out.folders.begin(), out.folders.end()), out.folders.end());
    return Nothing{std::move(out)};
}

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
