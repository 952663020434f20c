#include "snapshots/workspace_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "common/files.h"
#include "common/random_name.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "snapshots/git.h"
#include "snapshots/object_store.h"
#include "snapshots/workspace_dirs.h"

namespace velto {
namespace {

// Files up to this size are read into memory and handed to git in batches; larger ones are
// given to git as the open file itself.
constexpr std::uint64_t kInMemoryFile = 8 << 20;
constexpr std::size_t kBatchBytes = 64 << 20;
// Up to this many blobs are stored by one hash-object run; more by one fast-import run.
constexpr std::size_t kFewBlobs = 16;

constexpr std::string_view kCacheHeader = "velto-stat-cache 2 ";

struct CacheEntry {
    std::string oid;
    char kind = 'f';  // 'f' file, 'x' executable file, 'l' link
    FileStat stat;
    bool racy = false;
    bool ignored = false;
    bool shared = false;
};

// What the last snapshot saw: the files with their status and ids, and (for reading again only
// where notifications point) the walk's record and folders, the watch's mark when it began and
// the state of the ignore rules that no notification covers.
struct StatCache {
    std::string tree;  // the tree these entries make up
    std::map<std::string, CacheEntry> entries;
    platform::FolderWatch::Mark mark;
    std::string rules;
    std::optional<StateRecord> record;
    std::vector<std::string> folders;
};

std::string cache_path(const WorkspaceRepo& repo) { return private_dir(repo) + "/stat-cache"; }

char kind_of(const WalkedFile& f) { return f.link ? 'l' : f.executable ? 'x' : 'f'; }
const char* tree_mode(char kind) { return kind == 'l' ? "120000" : kind == 'x' ? "100755" : "100644"; }

// A small reader of the cache's text: numbers and words up to a stop byte.
class CacheReader {
public:
    explicit CacheReader(std::string_view text) : rest_(text) {}
    bool empty() const { return rest_.empty(); }
    std::optional<std::string_view> until(char stop) {
        const auto at = rest_.find(stop);
        if (at == std::string_view::npos) return std::nullopt;
        const auto out = rest_.substr(0, at);
        rest_.remove_prefix(at + 1);
        return out;
    }
    template <class T>
    bool number(char stop, T& out) {
        auto word = until(stop);
        if (!word || word->empty()) return false;
        bool negative = false;
        std::string_view digits = *word;
        if (digits.front() == '-') {
            negative = true;
            digits.remove_prefix(1);
        }
        unsigned long long v = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned long long>(c - '0');
        }
        out = negative ? static_cast<T>(-static_cast<long long>(v)) : static_cast<T>(v);
        return true;
    }
    std::optional<std::string_view> take(std::size_t n) {
        if (n > rest_.size()) return std::nullopt;
        const auto out = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return out;
    }

private:
    std::string_view rest_;
};

StatCache load_cache(const WorkspaceRepo& repo) {
    StatCache cache;
    auto text = read_regular_file(cache_path(repo), BoundedRead{std::size_t{1} << 30});
    if (!text || !text->starts_with(kCacheHeader)) return cache;
    CacheReader in(std::string_view(*text).substr(kCacheHeader.size()));
    StatCache out;
    auto tree = in.until('\n');
    if (!tree || !is_object_id(*tree)) return cache;
    out.tree = *tree;
    std::size_t record_bytes = 0, folders = 0;
    if (!in.number(' ', out.mark.watch) || !in.number('\n', out.mark.at)) return cache;
    auto rules = in.until('\n');
    if (!rules) return cache;
    out.rules = *rules;
    if (!in.number('\n', record_bytes)) return cache;
    auto record = in.take(record_bytes);
    if (!record) return cache;
    out.record = decode_record(*record);
    if (!out.record || !in.number('\n', folders)) return cache;
    for (std::size_t i = 0; i < folders; ++i) {
        auto folder = in.until('\0');
        if (!folder) return cache;
        out.folders.emplace_back(*folder);
    }
    while (!in.empty()) {
        CacheEntry e;
        auto oid = in.until(' ');
        auto kind = in.until(' ');
        int racy = 0, ignored = 0, shared = 0;
        if (!oid || !is_object_id(*oid) || !kind || kind->size() != 1 || !in.number(' ', e.stat.size) ||
            !in.number(' ', e.stat.mtime_ns) || !in.number(' ', e.stat.ctime_ns) || !in.number(' ', e.stat.ino) ||
            !in.number(' ', e.stat.dev) || !in.number(' ', racy) || !in.number(' ', ignored) ||
            !in.number('\t', shared))
            return cache;
        auto path = in.until('\0');
        if (!path) return cache;
        e.oid = *oid;
        e.kind = kind->front();
        e.racy = racy != 0;
        e.ignored = ignored != 0;
        e.shared = shared != 0;
        out.entries.emplace_hint(out.entries.end(), std::string(*path), std::move(e));
    }
    return out;
}

std::string encode_cache(const std::string& tree, const std::map<std::string, CacheEntry>& entries,
                         const platform::FolderWatch::Mark& mark, const std::string& rules, const StateRecord& record,
                         const std::vector<std::string>& folders) {
    std::string out(kCacheHeader);
    out += tree + "\n";
    out += std::to_string(mark.watch) + " " + std::to_string(mark.at) + "\n";
    out += rules + "\n";
    const std::string record_text = encode_record(record);
    out += std::to_string(record_text.size()) + "\n" + record_text;
    out += std::to_string(folders.size()) + "\n";
    for (const auto& f : folders) {
        out += f;
        out += '\0';
    }
    out.reserve(out.size() + entries.size() * 160);
    char buf[32];
    auto number = [&](auto n, char stop) {
        const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
        out.append(buf, end);
        out += stop;
    };
    for (const auto& [path, e] : entries) {
        out += e.oid;
        out += ' ';
        out += e.kind;
        out += ' ';
        number(e.stat.size, ' ');
        number(e.stat.mtime_ns, ' ');
        number(e.stat.ctime_ns, ' ');
        number(e.stat.ino, ' ');
        number(e.stat.dev, ' ');
        out += e.racy ? "1 " : "0 ";
        out += e.ignored ? "1 " : "0 ";
        out += e.shared ? "1\t" : "0\t";
        out += path;
        out += '\0';
    }
    return out;
}

// The walk the cache describes, to be brought up to date where notifications point.
WorkspaceWalk walk_of(const StatCache& cache) {
    WorkspaceWalk walk;
    walk.files.reserve(cache.entries.size());
    for (const auto& [path, e] : cache.entries)
        walk.files.push_back(WalkedFile{path, e.kind == 'l', e.kind == 'x', e.ignored, e.stat, e.shared});
    walk.record = *cache.record;
    walk.folders = cache.folders;
    return walk;
}

// The ignore rules no notification covers: the repository's own exclude file and the user's
// global one, by their status.
std::string rules_print(const WorkspaceRepo& repo) {
    Fingerprint f;
    std::vector<std::string> files = {repo.objects + "/../info/exclude"};
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg) files.push_back(std::string(xdg) + "/git/ignore");
    else if (home && *home) files.push_back(std::string(home) + "/.config/git/ignore");
    for (const auto& file : files) {
        struct stat st {};
        f.add(file);
        if (::stat(file.c_str(), &st) != 0) continue;
        f.add_number(static_cast<unsigned long long>(st.st_size));
        f.add_number(static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ull + st.st_mtim.tv_nsec);
        f.add_number(static_cast<unsigned long long>(st.st_ctim.tv_sec) * 1'000'000'000ull + st.st_ctim.tv_nsec);
        f.add_number(st.st_ino);
    }
    return f.hex();
}

// The file system's own clock now: a file written at any later moment has a time at least this.
Result<std::int64_t> disk_clock(const WorkspaceRepo& repo) {
    const std::string path = private_dir(repo) + "/clock";
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd.valid() || !fd.write_all("x") || ::fstat(fd.get(), &st) != 0)
        return fail("the snapshot's own files in " + lossy_utf8(private_dir(repo)) +
                    " cannot be written: " + os_error_text(errno));
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// What git's ignore rules leave out: in the whole workspace, or only at the paths given (each
// with all below it) when there are few enough to name.
constexpr std::size_t kMostNamedPaths = 256;
Result<IgnoredPaths> ignored_paths(const WorkspaceRepo& repo, const std::vector<std::string>* only = nullptr) {
    std::vector<std::string> args = {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"};
    if (only && only->size() <= kMostNamedPaths) {
        args.push_back("--");
        for (const auto& path : *only) args.push_back(":(literal)" + path);
    }
    auto listed = run_git_raw(repo.workspace, std::move(args), repo.git_limit);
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
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(lossy_utf8(f.path) + " is no longer a regular file");
    return Opened{std::move(fd),
                  FileStat{static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                           static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)}};
}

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
        return flushed_ + blobs_.size() - 1;
    }
    bool full() const { return bytes_ >= kBatchBytes; }

    // Writes the batch; the ids are appended to `ids`.
    Status flush(std::vector<std::string>& ids) {
        std::vector<std::string> blobs = std::move(blobs_);
        blobs_.clear();
        bytes_ = 0;
        flushed_ += blobs.size();
        // git reads the list of files by lines: a folder with a line break in its name cannot be in it.
        const bool listable = private_dir(repo_).find('\n') == std::string::npos;
        if (blobs.size() <= kFewBlobs && listable) return store_few(blobs, ids);
        if (blobs.size() <= 2) {
            for (auto& blob : blobs) {
                auto run = run_git_io(repo_.workspace, {"hash-object", "-w", "--stdin"}, repo_.git_limit,
                                      GitIo{.env = store_env(repo_, false), .input = std::move(blob)});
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
            stream += "blob\nmark :" + std::to_string(n + 1) + "\ndata " + std::to_string(blobs[n].size()) + "\n";
            stream += blobs[n];
            stream += "\nget-mark :" + std::to_string(n + 1) + "\n";
            std::string().swap(blobs[n]);
        }
        stream += "done\n";
        auto run = run_git_io(repo_.workspace, guarded_git({"fast-import", "--quiet", "--done"}), repo_.git_limit,
                              GitIo{.env = store_env(repo_, false), .input = std::move(stream)});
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
        if (got != blobs.size()) return fail("git stored fewer files than it was given");
        return ok_status();
    }

private:
    // A few blobs cost one git run: their bytes are put in files of our own for git to read.
    Status store_few(std::vector<std::string>& blobs, std::vector<std::string>& ids) {
        struct Scratch {
            std::vector<std::string> paths;
            ~Scratch() {
                for (const auto& p : paths) ::unlink(p.c_str());
            }
        } scratch;
        std::string list;
        for (auto& blob : blobs) {
            const std::string path =
                private_dir(repo_) + "/blob-" + std::to_string(::getpid()) + "-" + random_name_part();
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd.valid()) return fail("the files could not be stored: " + os_error_text(errno));
            scratch.paths.push_back(path);
            if (auto wrote = fd.write_all(blob); !wrote) return fail("the files could not be stored: " + wrote.error());
            std::string().swap(blob);
            list += path + "\n";
        }
        auto run = run_git_io(repo_.workspace, {"hash-object", "-w", "--no-filters", "--stdin-paths"}, repo_.git_limit,
                              GitIo{.env = store_env(repo_, false), .input = std::move(list)});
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
        if (got != blobs.size()) return fail("git stored fewer files than it was given");
        return ok_status();
    }

    const WorkspaceRepo& repo_;
    std::vector<std::string> blobs_;
    std::size_t bytes_ = 0;
    std::size_t flushed_ = 0;
};

Result<std::string> store_open_file(const WorkspaceRepo& repo, int fd, std::uint64_t size) {
    auto run = run_git_io(repo.workspace, {"hash-object", "-w", "--stdin"}, limit_for(repo, size),
                          GitIo{.env = store_env(repo, false), .input_fd = fd});
    if (!run) return fail(run.error());
    std::string id = trim(run->out);
    if (run->status != 0 || !is_object_id(id)) return fail("a large file could not be stored: " + first_line(run->err));
    return id;
}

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
    // An index of our own, kept between recordings: "index-tree" beside it names the tree it holds,
    // and only while it does. The workspace lock is held, so a lock file left there is a killed git's.
    const std::string index = private_dir(repo) + "/index";
    const std::string index_tree = private_dir(repo) + "/index-tree";
    ::unlink((index + ".lock").c_str());
    const auto held = read_regular_file(index_tree, BoundedRead{256});
    const bool kept = !base.tree.empty() && held && trim(*held) == base.tree && ::access(index.c_str(), F_OK) == 0;
    ::unlink(index_tree.c_str());
    if (base.tree.empty()) ::unlink(index.c_str());
    // Trees go into our store; the ones the user's store holds already are not written again.
    GitEnv env = store_env(repo, true);
    env.emplace_back("GIT_INDEX_FILE", index);
    const std::vector<std::string> plain = {"-c", "core.splitIndex=false", "-c", "index.sparse=false"};
    // Writing an index starts the user's post-index-change hook unless hooks are off.
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> out = plain;
        out.insert(out.end(), args.begin(), args.end());
        return guarded_git(std::move(out));
    };
    std::string changes;
    if (!base.tree.empty()) {
        if (!kept) {
            auto read = run_git_raw(repo.workspace, with({"read-tree", base.tree}), repo.git_limit, env);
            if (!read) return fail(read.error());
            if (read->status != 0) return fail("the last snapshot's tree cannot be read: " + first_line(read->err));
        }
        const std::string zero(base.tree.size(), '0');
        auto at = now.begin();
        for (const auto& [path, e] : base.entries) {
            while (at != now.end() && at->first < path) ++at;
            if (at == now.end() || at->first != path) changes += "0 " + zero + "\t" + path + '\0';
        }
    }
    auto was = base.entries.begin();
    for (const auto& [path, e] : now) {
        while (was != base.entries.end() && was->first < path) ++was;
        if (!base.tree.empty() && was != base.entries.end() && was->first == path && was->second.oid == e.oid &&
            was->second.kind == e.kind)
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
    auto tree = run_git_raw(repo.workspace, with({"write-tree"}), repo.git_limit, env);
    if (!tree) return fail(tree.error());
    std::string id = trim(tree->out);
    if (tree->status != 0 || !is_object_id(id))
        return fail("the files could not be recorded: " + first_line(tree->err));
    (void)write_file_atomic(index_tree, id + "\n", FileMode::OwnerOnly, Durability::Relaxed);
    return id;
}

// The workspace's files and what a tree cannot hold: read again only where the notifications
// since the last snapshot point, when they can be trusted for it; else walked whole.
Result<WorkspaceWalk> walk_now(const WorkspaceRepo& repo, const CoverageLimits& limits, const StatCache& cache,
                               platform::FolderWatch* watch, const platform::FolderWatch::Mark& mark,
                               const std::string& rules, bool& whole) {
    whole = false;
    if (watch && mark.watch != 0 && cache.mark.watch == mark.watch && cache.record && cache.rules == rules) {
        auto changes = watch->changes(cache.mark);
        // A file with other names may have been written through one of them, unheard of here.
        for (const auto& [path, e] : cache.entries) {
            if (!e.shared) continue;
            const auto slash = path.rfind('/');
            changes.folders.insert(slash == std::string::npos ? std::string() : path.substr(0, slash));
        }
        if (changes.known) {
            const IgnoredAsk ask = [&](const std::vector<std::string>& paths) { return ignored_paths(repo, &paths); };
            auto walked =
                rewalk_workspace(repo.workspace, walk_of(cache), {changes.folders, changes.trees}, ask, limits);
            if (!walked) return fail(walked.error());
            if (*walked) return std::move(**walked);
        }
    }
    whole = true;
    auto ignored = ignored_paths(repo);
    if (!ignored) return fail(ignored.error());
    return walk_workspace(repo.workspace, *ignored, limits);
}

Result<WorkspaceState> record_with(const WorkspaceRepo& repo, const CoverageLimits& limits, const StatCache& cache,
                                   platform::FolderWatch* watch, bool& tree_failed) {
    auto clock = disk_clock(repo);
    if (!clock) return fail(clock.error());
    // Taken before anything is read: whatever changes from here on is heard of next time.
    const platform::FolderWatch::Mark mark = watch ? watch->mark() : platform::FolderWatch::Mark{};
    const std::string rules = rules_print(repo);
    bool whole = true;
    auto walk = walk_now(repo, limits, cache, watch, mark, rules, whole);
    if (!walk) return fail(walk.error());

    std::map<std::string, CacheEntry> now;
    // Files to hash: batched bytes get their id later, by position.
    std::vector<std::pair<std::string, std::size_t>> pending;
    std::vector<std::string> ids;
    BlobBatch batch(repo);
    WorkspaceDirs dirs(repo.workspace);
    auto racy = [&](const FileStat& s) { return s.mtime_ns >= *clock || s.ctime_ns >= *clock; };

    // Both in path order: the cache is read alongside the walk.
    auto hit = cache.entries.begin();
    for (const WalkedFile& f : walk->files) {
        while (hit != cache.entries.end() && hit->first < f.path) ++hit;
        if (hit != cache.entries.end() && hit->first == f.path && !hit->second.racy && hit->second.kind == kind_of(f) &&
            hit->second.stat == f.stat) {
            auto& kept = now.emplace_hint(now.end(), f.path, hit->second)->second;
            kept.ignored = f.ignored;
            kept.shared = f.shared;
            continue;
        }
        CacheEntry e{"", kind_of(f), f.stat, racy(f.stat), f.ignored, f.shared};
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
        now.emplace_hint(now.end(), f.path, std::move(e));
        if (batch.full())
            if (auto flushed = batch.flush(ids); !flushed) return fail(flushed.error());
    }
    const std::string record_text = encode_record(walk->record);
    const std::size_t record_at = batch.add(record_text);
    if (auto flushed = batch.flush(ids); !flushed) return fail(flushed.error());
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
            now.erase(path);
        }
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
    state.cache_image = encode_cache(*tree, now, mark, rules, state.record, walk->folders);
    state.mark = mark;
    state.walked_whole = whole;
    return state;
}

}  // namespace

std::string private_dir(const WorkspaceRepo& repo) { return repo.git_dir + "/velto"; }

GitLimit limit_for(const WorkspaceRepo& repo, std::uint64_t bytes) {
    // A large file takes its time on a slow disk: 20 MB a second is allowed on top.
    return GitLimit(repo.git_limit.limit + std::chrono::milliseconds(bytes / (20u << 20) * 1000), repo.git_limit.stop);
}

Result<WorkspaceState> record_workspace(const WorkspaceRepo& repo, platform::FolderWatch* watch,
                                        const CoverageLimits& limits) {
    if (auto made = make_private_dir(private_dir(repo)); !made)
        return fail("the snapshot's own folder in the repository cannot be made: " + made.error());
    if (auto store = open_snapshot_store(repo); !store) return fail(store.error());
    struct stat st {};
    if (::lstat(private_dir(repo).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("the snapshot's own folder in the repository is not a plain folder (a link stands there)");
    if (watch && watch->root() != repo.workspace) {
        // Watched from the first recording on; where that cannot be, every recording walks whole.
        (void)watch->watch(repo.workspace, {".git"}, {".gitignore"});
    }
    const StatCache cache = load_cache(repo);
    bool tree_failed = false;
    auto state = record_with(repo, limits, cache, watch, tree_failed);
    // A cache that no longer matches the object store (objects removed by hand, a damaged file)
    // costs one full pass, never a wrong tree.
    if (!state && tree_failed && !cache.tree.empty())
        state = record_with(repo, limits, StatCache{}, watch, tree_failed);
    return state;
}

Status keep_state_cache(const WorkspaceRepo& repo, const WorkspaceState& state, platform::FolderWatch* watch) {
    // What happened before this state began is no longer asked about.
    if (watch) watch->forget(state.mark);
    return write_file_atomic(cache_path(repo), state.cache_image, FileMode::OwnerOnly, Durability::Relaxed);
}

void drop_state_cache(const WorkspaceRepo& repo) { ::unlink(cache_path(repo).c_str()); }

}  // namespace velto
