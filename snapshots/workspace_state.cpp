/*
 * Turns the workspace's files into git blobs, a tree and a record of what the tree leaves out.
 * `record_workspace` loads the status cache and runs `record_with`, which takes a clock reading,
 * asks git for the ignored paths, walks the folders, reuses cached ids for unchanged files and
 * sends the rest through `BlobBatch` or, when large, straight to git. `build_tree` then applies
 * the differences to the cached tree in a scratch index. The new cache comes back as an image
 * inside the state and reaches the disk when the caller passes it to `keep_state_cache`.
 */
#include "snapshots/workspace_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>

#include "common/files.h"
#include "common/random_name.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "snapshots/git.h"
#include "snapshots/workspace_dirs.h"

namespace velto {
namespace {

// Files up to this size are read into memory and handed to git in batches; larger ones are
// given to git as the open file itself.
constexpr std::uint64_t kInMemoryFile = 8 << 20;
// Limits the waiting bytes of a batch and also the size of one file read into memory. The batch
// test runs after a blob is added, so a batch may pass 64 MiB by its last blob.
constexpr std::size_t kBatchBytes = 64 << 20;

// The number is part of the prefix that `load_cache` compares, so changing it makes older files
// count as no cache. It has to change whenever the fields written by `encode_cache` do.
constexpr std::string_view kCacheHeader = "velto-stat-cache 1 ";

struct CacheEntry {
    std::string oid;
    char kind = 'f';  // 'f' file, 'x' executable file, 'l' link
    FileStat stat;
    // Set when the file's times are too close to the recording for an equal status to prove equal
    // bytes. The entry still serves the tree comparison, but its file is hashed again next time.
    bool racy = false;
};

struct StatCache {
    std::string tree;  // the tree these entries make up
    std::map<std::string, CacheEntry> entries;
};

std::string cache_path(const WorkspaceRepo& repo) { return private_dir(repo) + "/stat-cache"; }

// The link test comes first because a link's own mode bits can carry the executable bit too.
char kind_of(const WalkedFile& f) { return f.link ? 'l' : f.executable ? 'x' : 'f'; }
const char* tree_mode(char kind) { return kind == 'l' ? "120000" : kind == 'x' ? "100755" : "100644"; }

// Gives back an empty cache for a missing, foreign or malformed file, which leads to full hashing
// and not to an error. Entries gather in a local map and move into the result at the end, so a
// parse failure midway discards the earlier ones too.
StatCache load_cache(const WorkspaceRepo& repo) {
    StatCache cache;
    auto text = read_regular_file(cache_path(repo), BoundedRead{std::size_t{1} << 30});
    if (!text || !text->starts_with(kCacheHeader)) return cache;
    std::string_view rest(*text);
    rest.remove_prefix(kCacheHeader.size());
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return cache;
    const std::string tree(rest.substr(0, nl));
    if (!is_object_id(tree)) return cache;
    rest.remove_prefix(nl + 1);
    std::map<std::string, CacheEntry> entries;
    while (!rest.empty()) {
        // One entry is eight fields, a tab, the path and a NUL. The first tab ends the fields, so
        // tabs or newlines inside a path do no harm, and a path cannot contain NUL.
        const auto tab = rest.find('\t');
        const auto end = rest.find('\0');
        if (tab == std::string_view::npos || end == std::string_view::npos || tab > end) return cache;
        CacheEntry e;
        char oid[72] = {}, kind = 0;
        unsigned long long size = 0, ino = 0, dev = 0;
        long long mtime = 0, ctime = 0;
        int racy = 0;
        const std::string fields(rest.substr(0, tab));
        if (std::sscanf(fields.c_str(), "%71s %c %llu %lld %lld %llu %llu %d", oid, &kind, &size, &mtime, &ctime, &ino,
                        &dev, &racy) != 8)
            return cache;
        e.oid = oid;
        e.kind = kind;
        e.stat = FileStat{size, mtime, ctime, ino, dev};
        e.racy = racy != 0;
        if (!is_object_id(e.oid)) return cache;
        entries.emplace(std::string(rest.substr(tab + 1, end - tab - 1)), std::move(e));
        rest.remove_prefix(end + 1);
    }
    cache.tree = tree;
    cache.entries = std::move(entries);
    return cache;
}

std::string encode_cache(const std::string& tree, const std::map<std::string, CacheEntry>& entries) {
    std::string out(kCacheHeader);
    out += tree + "\n";
    char buf[256];
    for (const auto& [path, e] : entries) {
        std::snprintf(buf, sizeof buf, "%s %c %llu %lld %lld %llu %llu %d\t", e.oid.c_str(), e.kind,
                      static_cast<unsigned long long>(e.stat.size), static_cast<long long>(e.stat.mtime_ns),
                      static_cast<long long>(e.stat.ctime_ns), static_cast<unsigned long long>(e.stat.ino),
                      static_cast<unsigned long long>(e.stat.dev), e.racy ? 1 : 0);
        out += buf;
        out += path;
        out += '\0';
    }
    return out;
}

// The file system's own clock now: a file written at any later moment has a time at least this.
Result<std::int64_t> disk_clock(const WorkspaceRepo& repo) {
    // Writing a byte makes the file system stamp the file, and reading that stamp back gives a
    // time on the scale and granularity of its own stamps. The process clock could run ahead of it
    // and let a just-written file pass as old.
    const std::string path = private_dir(repo) + "/clock";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd.valid() || !fd.write_all("x") || ::fstat(fd.get(), &st) != 0)
        return fail("the snapshot's own files in " + lossy_utf8(private_dir(repo)) +
                    " cannot be written: " + os_error_text(errno));
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<IgnoredPaths> ignored_paths(const WorkspaceRepo& repo) {
    // With --directory git names a wholly ignored folder once, with a trailing slash, and does not
    // list what is inside. The output `build/`, NUL, `a.log`, NUL gives folders {build} and files
    // {a.log}. The slash is cut off because the walk looks paths up without one.
    auto listed =
        run_git_raw(repo.workspace, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"},
                    repo.git_limit);
    if (!listed) return fail(listed.error());
    if (listed->status != 0) return fail("the ignored files could not be listed: " + first_line(listed->err));
    IgnoredPaths out;
    const std::string& text = listed->out;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        std::string path = text.substr(start, end - start);
        start = end + 1;
        if (path.empty()) continue;
        if (path.back() == '/') {
            path.pop_back();
            if (!path.empty()) out.folders.insert(std::move(path));
        } else {
            out.files.insert(std::move(path));
        }
    }
    return out;
}

// One file's bytes, read as it lies: opened without following a link or blocking, and only
// when it is still the regular file the walk found.
struct Opened {
    UniqueFd fd;
    FileStat stat;
};

Result<Opened> open_walked(WorkspaceDirs& dirs, const WalkedFile& f) {
    std::string leaf;
    auto parent = dirs.parent_of(f.path, leaf);
    if (!parent) return fail(parent.error());
    UniqueFd fd(::openat(*parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) return fail(lossy_utf8(f.path) + " cannot be read: " + os_error_text(errno));
    // The type check asks the descriptor and not the path, so it speaks of the very object that
    // will be read, whatever the name points to later. The status returned below describes that
    // same object.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(lossy_utf8(f.path) + " is no longer a regular file");
    return Opened{std::move(fd),
                  FileStat{static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                           static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)}};
}

// `expected` just sizes the buffer; reading goes on to end of file, so a file that shrank or grew
// is taken at its actual length. An interrupted read is retried.
Result<std::string> read_all(int fd, std::uint64_t expected) {
    std::string out;
    out.reserve(static_cast<std::size_t>(expected));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // A file that grows while it is read is taken as far as the next batch allows.
        if (out.size() > kBatchBytes)
            return fail("it grew past " + std::to_string(kBatchBytes >> 20) + " MB while it was read");
    }
    return out;
}

// Blobs written together: exact bytes in, their ids out, in order. A few go one by one (a
// fast-import run costs more than a plain hash), many in one fast-import run.
class BlobBatch {
public:
    explicit BlobBatch(const WorkspaceRepo& repo) : repo_(repo) {}

    // Returns the index the blob's id will have among all the ids flushed.
    std::size_t add(std::string bytes) {
        bytes_ += bytes.size();
        blobs_.push_back(std::move(bytes));
        // Positions keep counting across flushes: after a flush of three blobs `flushed_` is 3, so
        // the next add returns 3 + 1 - 1 = 3, the fourth slot of `ids`. This holds as long as each
        // flush appends to the same vector.
        return flushed_ + blobs_.size() - 1;
    }
    bool full() const { return bytes_ >= kBatchBytes; }

    // Writes the batch; the ids are appended to `ids`.
    Status flush(std::vector<std::string>& ids) {
        std::vector<std::string> blobs = std::move(blobs_);
        blobs_.clear();
        bytes_ = 0;
        flushed_ += blobs.size();
        if (blobs.size() <= 2) {
            for (auto& blob : blobs) {
                auto run = run_git_io(repo_.workspace, {"hash-object", "-w", "--stdin"}, repo_.git_limit,
                                      GitIo{.input = std::move(blob)});
                if (!run) return fail(run.error());
                std::string id = trim(run->out);
                if (run->status != 0 || !is_object_id(id))
                    return fail("the files could not be stored: " + first_line(run->err));
                ids.push_back(std::move(id));
            }
            return ok_status();
        }
        std::string stream;
        for (std::size_t n = 0; n < blobs.size(); ++n) {
            // `data` carries the exact byte count, so content with newlines or NULs needs no
            // escaping. `get-mark` makes fast-import print the blob's id, one per line in the
            // order asked, which keeps ids aligned with positions.
            stream += "blob\nmark :" + std::to_string(n + 1) + "\ndata " + std::to_string(blobs[n].size()) + "\n";
            stream += blobs[n];
            stream += "\nget-mark :" + std::to_string(n + 1) + "\n";
            std::string().swap(blobs[n]);
        }
        // With --done, fast-import treats a stream that ends without this line as an error, so a
        // cut-off input cannot pass for a complete one.
        stream += "done\n";
        auto run = run_git_io(repo_.workspace, guarded_git({"fast-import", "--quiet", "--done"}), repo_.git_limit,
                              GitIo{.input = std::move(stream)});
        if (!run) return fail(run.error());
        if (run->status != 0) return fail("the files could not be stored: " + first_line(run->err));
        std::size_t got = 0;
        for (std::size_t start = 0; start < run->out.size();) {
            auto nl = run->out.find('\n', start);
            if (nl == std::string::npos) nl = run->out.size();
            std::string id = run->out.substr(start, nl - start);
            start = nl + 1;
            if (id.empty()) continue;
            if (!is_object_id(id)) return fail("git answered with something that is not an object id");
            ids.push_back(std::move(id));
            ++got;
        }
        // A short count would shift the ids of later blobs onto the wrong paths.
        if (got != blobs.size()) return fail("git stored fewer files than it was given");
        return ok_status();
    }

private:
    const WorkspaceRepo& repo_;
    std::vector<std::string> blobs_;
    std::size_t bytes_ = 0;
    std::size_t flushed_ = 0;
};

Result<std::string> store_open_file(const WorkspaceRepo& repo, int fd, std::uint64_t size) {
    // Git reads the descriptor from its current position, so nothing may have been read from it
    // before. With no path given, hash-object applies no filters. The time limit grows with `size`
    // through `limit_for`.
    auto run =
        run_git_io(repo.workspace, {"hash-object", "-w", "--stdin"}, limit_for(repo, size), GitIo{.input_fd = fd});
    if (!run) return fail(run.error());
    std::string id = trim(run->out);
    if (run->status != 0 || !is_object_id(id)) return fail("a large file could not be stored: " + first_line(run->err));
    return id;
}

// Removes the temporary index on each way out of `build_tree`, together with the lock file a
// killed git can leave beside it.
struct Scratch {
    std::string index;
    ~Scratch() {
        if (index.empty()) return;
        ::unlink(index.c_str());
        ::unlink((index + ".lock").c_str());
    }
};

// The paths of `now` that git left out of the scratch index: names it refuses to keep in a tree
// (".GIT", "sub/.Git", "git~1", a link named ".gitmodules"), which it skips with a warning.
Result<std::vector<std::string>> left_out(const WorkspaceRepo& repo, const std::vector<std::string>& plain_args,
                                          const GitEnv& env, const std::map<std::string, CacheEntry>& now) {
    std::vector<std::string> args = plain_args;
    args.insert(args.end(), {"ls-files", "-z", "--cached"});
    auto listed = run_git_raw(repo.workspace, std::move(args), repo.git_limit, env);
    if (!listed) return fail(listed.error());
    if (listed->status != 0) return fail("the snapshot's files could not be listed: " + first_line(listed->err));
    std::set<std::string> kept;
    const std::string& text = listed->out;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        kept.insert(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> out;
    for (const auto& [path, e] : now)
        if (!kept.contains(path)) out.push_back(path);
    return out;
}

// The tree of `files` (with their ids), built from the cached tree by the changes since. Paths
// git would not take are put in `refused`.
Result<std::string> build_tree(const WorkspaceRepo& repo, const StatCache& base,
                               const std::map<std::string, CacheEntry>& now, std::vector<std::string>& refused) {
    // The pid and random part keep the name from colliding with another run's index.
    // GIT_INDEX_FILE makes git work on this file, so the user's own index is not touched.
    Scratch scratch{private_dir(repo) + "/index-" + std::to_string(::getpid()) + "-" + random_name_part()};
    const GitEnv env = {{"GIT_INDEX_FILE", scratch.index}};
    const std::vector<std::string> plain = {"-c", "core.splitIndex=false", "-c", "index.sparse=false"};
    // Writing an index starts the user's post-index-change hook unless hooks are off.
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> out = plain;
        out.insert(out.end(), args.begin(), args.end());
        return guarded_git(std::move(out));
    };
    std::string changes;
    if (!base.tree.empty()) {
        auto read = run_git_raw(repo.workspace, with({"read-tree", base.tree}), repo.git_limit, env);
        if (!read) return fail(read.error());
        if (read->status != 0) return fail("the last snapshot's tree cannot be read: " + first_line(read->err));
        // An index-info line with mode 0 removes the path. Its id must still have the repository's
        // length, so that is taken from the tree id: 40 or 64 zeros. Removals come ahead of
        // additions, so a file `a` is gone before `a/b` is added.
        const std::string zero(base.tree.size(), '0');
        for (const auto& [path, e] : base.entries)
            if (!now.contains(path)) changes += "0 " + zero + "\t" + path + '\0';
    }
    for (const auto& [path, e] : now) {
        const auto was = base.entries.find(path);
        // Compares id and kind but not status: a touched file with the same bytes hashes to the
        // same id and needs no line. When nothing differs, the tree just read is written back
        // unchanged.
        if (!base.tree.empty() && was != base.entries.end() && was->second.oid == e.oid && was->second.kind == e.kind)
            continue;
        changes += std::string(tree_mode(e.kind)) + " " + e.oid + "\t" + path + '\0';
    }
    if (!changes.empty() || base.tree.empty()) {
        auto update = run_git_io(repo.workspace, with({"update-index", "-z", "--replace", "--index-info"}),
                                 repo.git_limit, GitIo{.env = env, .input = std::move(changes)});
        if (!update) return fail(update.error());
        if (update->status != 0)
            return fail("the files could not be listed for the snapshot: " + first_line(update->err));
        if (update->err.find("Ignoring path") != std::string::npos) {
            auto out = left_out(repo, plain, env, now);
            if (!out) return fail(out.error());
            refused = std::move(*out);
        }
    }
    // write-tree refuses entries whose objects are missing, which is how ids from a cache that
    // outlived its objects come to light.
    auto tree = run_git_raw(repo.workspace, with({"write-tree"}), repo.git_limit, env);
    if (!tree) return fail(tree.error());
    std::string id = trim(tree->out);
    if (tree->status != 0 || !is_object_id(id))
        return fail("the files could not be recorded: " + first_line(tree->err));
    return id;
}

Result<WorkspaceState> record_with(const WorkspaceRepo& repo, const CoverageLimits& limits, const StatCache& cache,
                                   bool& tree_failed) {
    // The clock is read before the walk, so a change made during or after the walk gets a time no
    // earlier than this one.
    auto clock = disk_clock(repo);
    if (!clock) return fail(clock.error());
    auto ignored = ignored_paths(repo);
    if (!ignored) return fail(ignored.error());
    auto walk = walk_workspace(repo.workspace, *ignored, limits);
    if (!walk) return fail(walk.error());

    std::map<std::string, CacheEntry> now;
    // Files to hash: batched bytes get their id later, by position.
    std::vector<std::pair<std::string, std::size_t>> pending;
    std::vector<std::string> ids;
    BlobBatch batch(repo);
    WorkspaceDirs dirs(repo.workspace);
    // Equal counts as racy: with the clock at 1000, a file stamped 1000 might be written again
    // within the same tick and keep that stamp, while a new write to one stamped 999 would move
    // its ctime.
    auto racy = [&](const FileStat& s) { return s.mtime_ns >= *clock || s.ctime_ns >= *clock; };

    for (const WalkedFile& f : walk->files) {
        const auto hit = cache.entries.find(f.path);
        if (hit != cache.entries.end() && !hit->second.racy && hit->second.kind == kind_of(f) &&
            hit->second.stat == f.stat) {
            now.emplace(f.path, hit->second);
            continue;
        }
        CacheEntry e{"", kind_of(f), f.stat, racy(f.stat)};
        if (f.link) {
            std::string leaf;
            auto parent = dirs.parent_of(f.path, leaf);
            if (!parent) return fail(parent.error());
            std::string target(4096, '\0');
            const ssize_t n = ::readlinkat(*parent, leaf.c_str(), target.data(), target.size());
            if (n < 0) return fail("the link " + lossy_utf8(f.path) + " cannot be read: " + os_error_text(errno));
            target.resize(static_cast<std::size_t>(n));
            pending.emplace_back(f.path, batch.add(std::move(target)));
        } else {
            auto opened = open_walked(dirs, f);
            if (!opened) {
                // Unreadable (another user's file): named as not covered rather than failing every task.
                walk->record.uncovered[f.path] = UncoveredItem{Uncovered::IgnoredFile, ""};
                walk->record.file_perms.erase(f.path);
                continue;
            }
            if (opened->stat.size > limits.file_bytes) {  // grew since the walk
                walk->record.uncovered[f.path] = UncoveredItem{Uncovered::LargeFile, ""};
                walk->record.file_perms.erase(f.path);
                continue;
            }
            e.stat = opened->stat;
            // Status now comes from the open descriptor. If inode or size differ from what the
            // walk saw, the file was changing during the recording, so the entry is marked for
            // hashing next time.
            e.racy = racy(e.stat) || !(opened->stat.ino == f.stat.ino && opened->stat.size == f.stat.size);
            if (opened->stat.size > kInMemoryFile) {
                auto id = store_open_file(repo, opened->fd.get(), opened->stat.size);
                if (!id) return fail(lossy_utf8(f.path) + ": " + id.error());
                e.oid = *id;
            } else {
                auto bytes = read_all(opened->fd.get(), opened->stat.size);
                if (!bytes) return fail(lossy_utf8(f.path) + " cannot be read: " + bytes.error());
                pending.emplace_back(f.path, batch.add(std::move(*bytes)));
            }
        }
        now.emplace(f.path, std::move(e));
        if (batch.full())
            if (auto flushed = batch.flush(ids); !flushed) return fail(flushed.error());
    }
    // Encoded after the loop, which can still add uncovered files, and placed in the last batch to
    // save a git run.
    const std::string record_text = encode_record(walk->record);
    const std::size_t record_at = batch.add(record_text);
    if (auto flushed = batch.flush(ids); !flushed) return fail(flushed.error());
    // By now `ids` covers the flushes made in the loop and the final one, so the stored positions
    // resolve. This must precede `build_tree`, which writes the ids into the index.
    for (const auto& [path, at] : pending) now[path].oid = ids.at(at);

    std::vector<std::string> refused;
    auto tree = build_tree(repo, cache, now, refused);
    if (!tree) {
        tree_failed = true;
        return fail(tree.error());
    }
    std::string record_blob = ids.at(record_at);
    if (!refused.empty()) {
        // Not in the tree, so named as not covered, with what tells a later change apart.
        for (const auto& path : refused) {
            const auto& e = now.at(path);
            Fingerprint f;
            f.add(std::string(1, e.kind));
            f.add_number(e.stat.size);
            f.add_number(static_cast<unsigned long long>(e.stat.mtime_ns));
            f.add_number(static_cast<unsigned long long>(e.stat.ctime_ns));
            f.add_number(e.stat.ino);
            walk->record.uncovered[path] = UncoveredItem{Uncovered::IgnoredFile, f.hex()};
            walk->record.file_perms.erase(path);
            // Erased last, as `e` refers into the map. Leaving the path out of the cache keeps its
            // entries in step with the tree, so the next recording offers it to git afresh.
            now.erase(path);
        }
        // The record stored with the last batch lacks the refused paths, so a second one takes its
        // place in the result.
        std::vector<std::string> again;
        BlobBatch record(repo);
        record.add(encode_record(walk->record));
        if (auto flushed = record.flush(again); !flushed) return fail(flushed.error());
        record_blob = again.at(0);
    }
    WorkspaceState state;
    state.tree = *tree;
    state.record = std::move(walk->record);
    state.record_blob = record_blob;
    state.cache_image = encode_cache(*tree, now);
    return state;
}

}  // namespace

std::string private_dir(const WorkspaceRepo& repo) { return repo.git_dir + "/velto"; }

// Whole steps of 20 MiB count: 50 MiB divides to 2, which adds 2000 ms to the usual limit, and
// anything below 20 MiB adds nothing.
GitLimit limit_for(const WorkspaceRepo& repo, std::uint64_t bytes) {
    // A large file takes its time on a slow disk: 20 MB a second is allowed on top.
    return GitLimit(repo.git_limit.limit + std::chrono::milliseconds(bytes / (20u << 20) * 1000), repo.git_limit.stop);
}

Result<WorkspaceState> record_workspace(const WorkspaceRepo& repo, const CoverageLimits& limits) {
    if (auto made = make_private_dir(private_dir(repo)); !made)
        return fail("the snapshot's own folder in the repository cannot be made: " + made.error());
    // lstat looks at the name itself, so a link to a folder fails the test; otherwise the cache
    // and scratch files could end up elsewhere.
    struct stat st {};
    if (::lstat(private_dir(repo).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("the snapshot's own folder in the repository is not a plain folder (a link stands there)");
    const StatCache cache = load_cache(repo);
    bool tree_failed = false;
    auto state = record_with(repo, limits, cache, tree_failed);
    // A cache that no longer matches the object store (objects removed by hand, a damaged file)
    // costs one full pass, never a wrong tree.
    if (!state && tree_failed && !cache.tree.empty()) state = record_with(repo, limits, StatCache{}, tree_failed);
    return state;
}

Status keep_state_cache(const WorkspaceRepo& repo, const WorkspaceState& state) {
    // The image names the tree it belongs to, so entries and tree are replaced together. Losing
    // the file costs one full hashing pass and no data.
    return write_file_atomic(cache_path(repo), state.cache_image, FileMode::OwnerOnly, Durability::Relaxed);
}

void drop_state_cache(const WorkspaceRepo& repo) { ::unlink(cache_path(repo).c_str()); }

}  // namespace velto
