/*
 * Works out how a workspace differs from a recorded state and then puts that state back, file by
 * file and folder by folder. plan_restore only compares trees, permission records and empty
 * folders; apply_restore carries the plan out against the disk. The order matters there: additions
 * are removed first, then contents are fetched from git and written, then permissions are set, and
 * folders come last. One failure does not stop the rest: failures are counted and the first is
 * kept for the message. Paths stay raw bytes for file calls and are converted only for display.
 */
#include "snapshots/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>

#include "common/files.h"
#include "common/random_name.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "snapshots/git.h"
#include "snapshots/workspace_dirs.h"

namespace velto {
namespace {

// Objects up to this size are fetched in one batch into memory; larger ones are written by git
// straight into the file.
constexpr std::uint64_t kInMemoryObject = 8 << 20;
// A batch closes once its sum reaches this, so the last object may carry it over: with objects of
// at most 8 MiB it stays below about 72 MiB.
constexpr std::uint64_t kBatchBytes = 64 << 20;

// The slash test keeps siblings apart: "a/b" is inside "a", but "ab" is not.
bool inside(const std::string& path, const std::string& item) {
    return path == item || (path.size() > item.size() && path.starts_with(item) && path[item.size()] == '/');
}

// True for an item on the target's uncovered list and for everything below it. The target state
// knows nothing of such paths, so their absence from its tree does not mean they were created
// since.
bool covered_by_nothing(const std::string& path, const StateRecord& target) {
    for (const auto& [item, what] : target.uncovered)
        if (inside(path, item)) return true;
    return false;
}

// Bits on record win; a file without an entry gets the default for its executable flag.
unsigned target_bits(const StateRecord& target, const std::string& path, bool executable) {
    const auto it = target.file_perms.find(path);
    return it != target.file_perms.end() ? it->second : default_file_perms(executable);
}

// The process id and a random part keep names from clashing; the file is made in the destination
// folder, so the rename stays within one file system.
std::string temp_name() { return ".velto-restore-" + std::to_string(::getpid()) + "-" + random_name_part(); }

std::string hex_of(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", value);
    return buf;
}

struct Failures {
    std::size_t count = 0;
    std::string first;
    void add(const std::string& text) {
        if (count++ == 0) first = text;
    }
};

// The ids' sizes, as git has them.
Result<std::map<std::string, std::uint64_t>> sizes_of(const WorkspaceRepo& repo, const std::set<std::string>& oids) {
    std::string input;
    for (const auto& oid : oids) input += oid + "\n";
    auto run = run_git_io(repo.workspace, {"cat-file", "--batch-check=%(objectname) %(objectsize)"}, repo.git_limit,
                          GitIo{.input = std::move(input)});
    if (!run) return fail(run.error());
    if (run->status != 0) return fail("the kept files cannot be read: " + first_line(run->err));
    std::map<std::string, std::uint64_t> out;
    const std::string& text = run->out;
    for (std::size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        const auto sp = line.find(' ');
        // git answers "<id> missing" for an object it does not have. The word is not a number, so
        // the line is skipped and the id stays out of the map, which is how apply_restore notices
        // it.
        if (sp == std::string::npos) continue;
        const std::string rest = line.substr(sp + 1);
        if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
        out[line.substr(0, sp)] = std::stoull(rest);
    }
    return out;
}

// Small objects' bytes, fetched in batches.
Result<std::map<std::string, std::string>> contents_of(const WorkspaceRepo& repo, const std::vector<std::string>& oids,
                                                       const std::map<std::string, std::uint64_t>& sizes) {
    // Every id needs an entry in `sizes`, since at() throws otherwise; apply_restore passes only
    // ids whose size it found.
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < oids.size()) {
        std::string input;
        std::uint64_t bytes = 0;
        std::size_t n = 0;
        // n == 0 lets at least one object into each batch, so the outer loop always advances. The
        // 128 bytes per object leave room for its header line and closing newline, and the cap
        // adds another 4096.
        for (; i < oids.size() && (n == 0 || bytes < kBatchBytes); ++i, ++n) {
            input += oids[i] + "\n";
            bytes += sizes.at(oids[i]) + 128;
        }
        auto run = run_git_io(repo.workspace, {"cat-file", "--batch"}, repo.git_limit,
                              GitIo{.input = std::move(input), .out_cap = static_cast<std::size_t>(bytes + 4096)});
        if (!run) return fail(run.error());
        if (run->status != 0) return fail("the kept files cannot be read: " + first_line(run->err));
        const std::string& text = run->out;
        std::size_t pos = 0;
        // Each answer is "<id> <type> <size>", a newline, the bytes and a newline. For a
        // 40-character id, "blob" and size 5, the header's newline is at 47, the contents are 48
        // to 52 and the next header starts at 54. Contents may hold newlines, so only the size can
        // tell where they end.
        while (pos < text.size()) {
            const auto nl = text.find('\n', pos);
            if (nl == std::string::npos) break;
            const std::string header = text.substr(pos, nl - pos);
            const auto s1 = header.find(' ');
            const auto s2 = header.rfind(' ');
            // A missing object's answer has a single space, so both searches find the same one and
            // there is no size to read.
            if (s1 == std::string::npos || s2 == s1) return fail("git's answer about a kept file cannot be read");
            const std::uint64_t size = std::stoull(header.substr(s2 + 1));
            // substr would quietly return fewer bytes, and a truncated file would then be written
            // as if complete.
            if (nl + 1 + size > text.size()) return fail("git's answer about a kept file was cut short");
            out[header.substr(0, s1)] = text.substr(nl + 1, size);
            pos = nl + 1 + size + 1;
        }
    }
    return out;
}

// Writes a file or link at `leaf` in `dir` in one step: a new entry beside it, renamed over it.
Status put_entry(const WorkspaceRepo& repo, int dir, const std::string& leaf, const std::string& mode,
                 const std::string& oid, const std::string* bytes, unsigned bits, std::uint64_t size) {
    // `bytes` is null for a file whose contents were not loaded; git then writes it straight to
    // the descriptor. Until the rename, whatever stands at `leaf` is untouched, and failures after
    // the temporary entry exists remove it again.
    const std::string tmp = temp_name();
    // git stores a link as a blob holding its target, so the bytes become the link text. Links
    // have no streaming path and must have been loaded.
    if (mode == "120000") {
        if (!bytes) return fail("a link's target was not read");
        if (::symlinkat(bytes->c_str(), dir, tmp.c_str()) != 0) return fail(os_error_text(errno));
    } else {
        // Created private to the owner, so contents are not readable by others before the final
        // bits are set; O_EXCL and O_NOFOLLOW refuse an entry or link already at that name.
        UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return fail(os_error_text(errno));
        Status wrote = ok_status();
        if (bytes) {
            wrote = fd.write_all(*bytes);
        } else {
            auto run = run_git_io(repo.workspace, {"cat-file", "blob", oid}, limit_for(repo, size),
                                  GitIo{.output_fd = fd.get()});
            if (!run) wrote = fail(run.error());
            else if (run->status != 0) wrote = fail(first_line(run->err));
        }
        // fchmod is not subject to the umask, so the file gets exactly the wanted bits, and it
        // does so before it appears under its real name.
        if (wrote && ::fchmod(fd.get(), bits) != 0) wrote = fail(os_error_text(errno));
        // Closing can still report a write error, so it must succeed before the old file is
        // replaced.
        if (wrote) wrote = fd.close();
        if (!wrote) {
            ::unlinkat(dir, tmp.c_str(), 0);
            return wrote;
        }
    }
    if (::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
        // The clean-up call may overwrite errno, so the cause is saved first.
        const int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return fail(os_error_text(err));
    }
    return ok_status();
}

}  // namespace

// Files to be deleted come first, without the kept ones, then files to be rewritten, then
// permission changes, then folders with a slash at the end.
std::vector<std::string> RestorePlan::shown_paths() const {
    std::vector<std::string> out;
    const std::set<std::string> skip(kept.begin(), kept.end());
    for (const auto& c : changes)
        if (c.status == 'A' && !skip.contains(c.path)) out.push_back(lossy_utf8(c.path));
    for (const auto& c : changes)
        if (c.status != 'A') out.push_back(lossy_utf8(c.path));
    for (const auto& p : perms) out.push_back(lossy_utf8(p));
    for (const auto& f : folders) out.push_back(lossy_utf8(f) + "/");
    return out;
}

Result<RestorePlan> plan_restore(const WorkspaceRepo& repo, const std::string& target_tree, const StateRecord& target,
                                 const WorkspaceState& now) {
    RestorePlan plan;
    // The target is the first tree and the present one the second, so 'A' means added since and
    // will be deleted, while 'D' means deleted since and will be written back.
    auto changes = tree_changes(repo, target_tree, now.tree);
    if (!changes) return fail(changes.error());
    plan.changes = std::move(*changes);
    std::set<std::string> changed;
    for (const auto& c : plan.changes) {
        changed.insert(c.path);
        if (c.status == 'A' && covered_by_nothing(c.path, target)) plan.kept.push_back(c.path);
    }
    std::set<std::string> perm_paths;
    for (const auto& kv : target.file_perms) perm_paths.insert(kv.first);
    for (const auto& kv : now.record.file_perms) perm_paths.insert(kv.first);
    for (const auto& p : perm_paths) {
        // Changed files get their bits when they are written, so only files with equal tree
        // entries need a separate step.
        if (changed.contains(p)) continue;
        const auto a = target.file_perms.find(p);
        const auto b = now.record.file_perms.find(p);
        // The records differ if just one side lists the path or both list it with different bits.
        // One side alone counts because a missing entry stands for the default.
        const bool differ = (a == target.file_perms.end()) != (b == now.record.file_perms.end()) ||
                            (a != target.file_perms.end() && a->second != b->second);
        if (differ) plan.perms.push_back(p);
    }
    std::set<std::string> folders;
    for (const auto& [p, bits] : target.empty_folders) {
        // Still empty, with the same bits: otherwise what goes from it may take it along.
        const auto e = now.record.empty_folders.find(p);
        // If "logs" was empty and now holds x.txt, it is no longer among the empty folders and
        // gets planned. Deleting x.txt also removes the emptied "logs", and the folder step makes
        // it again.
        if (e == now.record.empty_folders.end() || e->second != bits) folders.insert(p);
    }
    for (const auto& [p, bits] : target.folder_perms) {
        const auto d = now.record.folder_perms.find(p);
        const auto e = now.record.empty_folders.find(p);
        // A folder that has lost its files since is now listed among the empty ones, so its bits
        // are looked for in both places.
        const bool same = (d != now.record.folder_perms.end() && d->second == bits) ||
                          (e != now.record.empty_folders.end() && e->second == bits);
        if (!same) folders.insert(p);
    }
    for (const auto& [p, bits] : now.record.empty_folders)
        if (!target.empty_folders.contains(p) && !covered_by_nothing(p, target)) folders.insert(p);
    // Folders with bits on record only in the present state: they are planned so that
    // apply_restore sets them to the default.
    for (const auto& [p, bits] : now.record.folder_perms)
        if (!target.folder_perms.contains(p) && !target.empty_folders.contains(p) && !covered_by_nothing(p, target))
            folders.insert(p);
    plan.folders.assign(folders.begin(), folders.end());
    plan.left = uncovered_changes(target, now.record);
    return plan;
}

RestoreOutcome apply_restore(const WorkspaceRepo& repo, const RestorePlan& plan, const StateRecord& target,
                             const WorkspaceState& now) {
    RestoreOutcome outcome;
    outcome.left = plan.left;
    Failures failures;
    const std::set<std::string> kept(plan.kept.begin(), plan.kept.end());

    // What came since goes first, so that folders and names it held are free again.
    for (const auto& c : plan.changes) {
        if (c.status != 'A' || kept.contains(c.path)) continue;
        if (auto removed = remove_workspace_file(repo.workspace, c.path); !removed) failures.add(removed.error());
    }

    WorkspaceDirs dirs(repo.workspace);
    std::set<std::string> oids;
    for (const auto& c : plan.changes)
        if (c.status != 'A' && is_object_id(c.from_oid)) oids.insert(c.from_oid);
    std::map<std::string, std::string> bytes;
    std::map<std::string, std::uint64_t> sizes;
    if (!oids.empty()) {
        auto got = sizes_of(repo, oids);
        if (!got) {
            failures.add(got.error());
        } else {
            sizes = std::move(*got);
            std::vector<std::string> small;
            for (const auto& oid : oids) {
                const auto s = sizes.find(oid);
                if (s != sizes.end() && s->second <= kInMemoryObject) small.push_back(oid);
            }
            // If the batch fails, `bytes` stays empty, and put_entry makes git write each regular
            // file on its own; links then fail one by one.
            auto contents = contents_of(repo, small, sizes);
            if (!contents) failures.add(contents.error());
            else bytes = std::move(*contents);
        }
    }

    for (const auto& c : plan.changes) {
        if (c.status == 'A') continue;
        const std::string shown = lossy_utf8(c.path);
        if (!sizes.contains(c.from_oid)) {
            failures.add(sentence_name(shown) + " cannot be read back from the snapshot");
            continue;
        }
        std::string leaf;
        auto dir = dirs.parent_of(c.path, leaf, true);
        if (!dir) {
            outcome.left.push_back(shown);
            failures.add(sentence_name(shown) + " could not be written back: " + dir.error());
            continue;
        }
        struct stat st {};
        // 'D' says the present tree has no such file, so whatever stands at the name is outside
        // what was recorded. AT_REMOVEDIR succeeds only on an empty folder, so nothing with
        // contents is lost.
        if (c.status == 'D' && ::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Something the present state does not cover stands there: an empty folder may go,
            // anything else is kept and named.
            if (!(S_ISDIR(st.st_mode) && ::unlinkat(*dir, leaf.c_str(), AT_REMOVEDIR) == 0)) {
                outcome.left.push_back(shown);
                // force_reset takes skipped paths out of what its undo may change.
                outcome.skipped.push_back(c.path);
                continue;
            }
            dirs.forget();
            dir = dirs.parent_of(c.path, leaf, true);
            if (!dir) {
                failures.add(sentence_name(shown) + " could not be written back: " + dir.error());
                continue;
            }
        }
        const auto held = bytes.find(c.from_oid);
        const unsigned bits = target_bits(target, c.path, c.from_mode == "100755");
        if (auto put = put_entry(repo, *dir, leaf, c.from_mode, c.from_oid,
                                 held == bytes.end() ? nullptr : &held->second, bits, sizes.at(c.from_oid));
            !put)
            failures.add(sentence_name(shown) + " could not be written back: " + put.error());
    }

    for (const auto& p : plan.perms) {
        std::string leaf;
        auto dir = dirs.parent_of(p, leaf);
        struct stat st {};
        // The entry may have gone or become a link or folder meanwhile; then there is no file to
        // give bits to, and that is not counted as a failure.
        if (!dir || ::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The tree entry did not change, so the present owner-execute bit tells which default
        // applies when no bits are on record.
        if (::fchmodat(*dir, leaf.c_str(), target_bits(target, p, (st.st_mode & S_IXUSR) != 0), AT_SYMLINK_NOFOLLOW) !=
            0)
            failures.add(sentence_name(lossy_utf8(p)) + " could not get its permissions back: " + os_error_text(errno));
    }

    // Folders: the user's empty ones and their bits come back; empty ones made since go.
    for (const auto& p : plan.folders) {
        std::string leaf;
        auto dir = dirs.parent_of(p, leaf, true);
        if (!dir) {
            failures.add("the folder " + sentence_name(lossy_utf8(p)) + " could not be put back: " + dir.error());
            continue;
        }
        const auto empty = target.empty_folders.find(p);
        const auto bits = target.folder_perms.find(p);
        // In neither target list: the folder was either made empty since, and goes, or only gained
        // special bits, and returns to the default.
        if (empty == target.empty_folders.end() && bits == target.folder_perms.end()) {
            if (now.record.empty_folders.contains(p)) {
                // A folder that has been filled in the meantime cannot be removed this way and
                // simply stays.
                if (::unlinkat(*dir, leaf.c_str(), AT_REMOVEDIR) != 0) continue;
                dirs.forget();
                // Folders above it that were made since and are empty now go too.
                for (std::string up = p; up.find('/') != std::string::npos;) {
                    up.erase(up.rfind('/'));
                    if (target.empty_folders.contains(up) || covered_by_nothing(up, target)) break;
                    auto above = dirs.parent_of(up, leaf);
                    if (!above || ::unlinkat(*above, leaf.c_str(), AT_REMOVEDIR) != 0) break;
                    dirs.forget();
                }
            } else {
                struct stat st {};
                if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                    (void)::fchmodat(*dir, leaf.c_str(), kDefaultFolderPerms, AT_SYMLINK_NOFOLLOW);
            }
            continue;
        }
        const unsigned want = empty != target.empty_folders.end() ? empty->second : bits->second;
        // An existing folder is fine here. The umask may strip bits from a new one, so the
        // comparison below sets them again where needed.
        if (::mkdirat(*dir, leaf.c_str(), want) != 0 && errno != EEXIST) {
            failures.add("the folder " + sentence_name(lossy_utf8(p)) +
                         " could not be put back: " + os_error_text(errno));
            continue;
        }
        struct stat st {};
        // Something other than a folder holds the name; it is left alone and named to the user.
        if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            outcome.left.push_back(lossy_utf8(p) + "/");
            continue;
        }
        if ((st.st_mode & 07777u) != want && ::fchmodat(*dir, leaf.c_str(), want, AT_SYMLINK_NOFOLLOW) != 0)
            failures.add("the folder " + sentence_name(lossy_utf8(p)) +
                         " could not get its permissions back: " + os_error_text(errno));
    }
    // Folders the restore made on the way to a file get the bits they had.
    for (const auto& [p, bits] : target.folder_perms) {
        // Planned folders were dealt with above. The others may have vanished with their files and
        // been made anew, so their bits are checked against the disk and not against the plan.
        if (std::find(plan.folders.begin(), plan.folders.end(), p) != plan.folders.end()) continue;
        std::string leaf;
        auto dir = dirs.parent_of(p, leaf);
        struct stat st {};
        if (dir && ::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            (st.st_mode & 07777u) != bits)
            (void)::fchmodat(*dir, leaf.c_str(), bits, AT_SYMLINK_NOFOLLOW);
    }
    outcome.failures = failures.count;
    outcome.first_failure = failures.first;
    return outcome;
}

// Makes a name printable on one line of a message: control characters become visible escapes, and
// so do the Unicode characters that break lines or reverse text. Other bytes pass through
// unchanged.
std::string sentence_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) out += "\\u{" + hex_of(c) + "}";
        else if (c == 0xe2 && i + 2 < name.size()) {
            // U+2028, U+2029, U+202A..U+202E and U+2066..U+2069: line breaks and direction overrides.
            const unsigned char b = static_cast<unsigned char>(name[i + 1]);
            const unsigned char d = static_cast<unsigned char>(name[i + 2]);
            // Decodes the last two bytes of the three-byte UTF-8 form. For e2 80 ae that is 0x2000
            // + 0 + 0x2e = 0x202e; for e2 81 a6 it is 0x2000 + 0x40 + 0x26 = 0x2066.
            const unsigned code = 0x2000u + ((b & 0x3fu) << 6) + (d & 0x3fu);
            if ((b == 0x80 && d >= 0xa8 && d <= 0xae) || (b == 0x81 && d >= 0xa6 && d <= 0xa9)) {
                out += "\\u{" + hex_of(code) + "}";
                // Skips the two bytes just consumed; the loop adds the third step.
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string name_some(const std::vector<std::string>& names, std::size_t shown) {
    std::string out;
    const std::size_t n = std::min(shown, names.size());
    for (std::size_t i = 0; i < n; ++i) {
        // "and" joins the last name only if none are left over: a, b, c with room for three gives
        // "a, b and c", with room for two "a, b and 1 more".
        if (i > 0) out += (i + 1 == n && names.size() == n) ? " and " : ", ";
        out += sentence_name(names[i]);
    }
    if (names.size() > n) out += " and " + std::to_string(names.size() - n) + " more";
    return out;
}

}  // namespace velto
