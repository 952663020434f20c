/*
 * Keeps snapshot objects in a store beside the user's and shrinks it by repacking.
 * open_snapshot_store comes first: it makes the folders and the alternates line that the rest
 * relies on, and store_env then steers git's writes there. tidy_snapshot_store lists the store,
 * asks git what the refs under refs/velto/ reach, packs that, and deletes the files of its first
 * listing once the new pack is there. The size left after a rewrite is recorded in a small file
 * and helps decide when the next one is due.
 */
#include "snapshots/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "common/files.h"
#include "common/utf8.h"
#include "snapshots/commit_graph.h"
#include "snapshots/workspace_state.h"

namespace velto {
namespace {

// The user's alternates file names our store relative to the user's object folder, so the pair
// keeps working when the repository is moved.
constexpr const char* kAlternate = "../velto/objects";
// The store is rewritten once it holds twice what it held after the last rewrite and this much
// more, or when git would slow down over too many packs or loose objects.
constexpr std::uint64_t kSlackBytes = 8ull << 20;
constexpr std::size_t kMostPacks = 16;
constexpr std::size_t kMostLoose = 4096;
// A longer alternates file is refused, not cut: the text read here is written back whole, so a cut
// copy would lose the user's lines.
constexpr std::size_t kMostAlternatesBytes = 64 * 1024;

std::string kept_size_path(const WorkspaceRepo& repo) { return repo.store + "/info/velto-kept-bytes"; }

// Takes any length, unlike is_object_id, because it is used on parts of names: a loose object's
// file name lacks the first two digits of its id, which are the folder's name.
bool is_hex(const std::string& s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// What the store held at one moment. tidy_snapshot_store deletes from such a list made before the
// repack, so files that appear under new names in the meantime are left alone.
struct Listing {
    std::vector<std::string> loose;  // paths
    std::vector<std::string> packs;  // paths without their ".pack"
    std::vector<std::string> scratch;
    StoreSize size;
};

// A link, a folder or a file gone since it was listed counts as 0 bytes, so it does not stop the
// listing.
std::uint64_t size_at(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
               ? static_cast<std::uint64_t>(st.st_size)
               : 0;
}

// Goes through the 256 folders that loose objects are spread over, "00" to "ff", then the pack
// folder. A folder that cannot be opened counts as empty, which is normal for a store with few
// loose objects.
Listing list_store(const WorkspaceRepo& repo) {
    Listing out;
    for (int i = 0; i < 256; ++i) {
        char sub[3];
        std::snprintf(sub, sizeof sub, "%02x", i);
        const std::string dir = repo.store + "/" + sub;
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // This also passes over "." and "..", and git's half-written tmp_obj_ files, which are
            // therefore neither counted nor deleted.
            if (!is_hex(name)) continue;
            out.loose.push_back(dir + "/" + name);
            out.size.bytes += size_at(::dirfd(d), e->d_name);
        }
        ::closedir(d);
    }
    const std::string pack_dir = repo.store + "/pack";
    if (DIR* d = ::opendir(pack_dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            // The size takes in the indexes and other side files too, while the number of packs
            // counts .pack files alone.
            out.size.bytes += size_at(::dirfd(d), e->d_name);
            if (name.starts_with("pack-") && name.ends_with(".pack"))
                out.packs.push_back(pack_dir + "/" + name.substr(0, name.size() - 5));
            else if (name.starts_with("tmp_") || name.starts_with(".tmp-"))
                out.scratch.push_back(pack_dir + "/" + name);
        }
        ::closedir(d);
    }
    out.size.packs = out.packs.size();
    out.size.loose = out.loose.size();
    return out;
}

// Gives nothing unless the file holds 1 to 19 digits. The largest such number, just under 10^19,
// fits in 64 bits, so stoull cannot throw.
std::optional<std::uint64_t> kept_size(const WorkspaceRepo& repo) {
    auto text = read_regular_file(kept_size_path(repo), BoundedRead{64});
    if (!text) return std::nullopt;
    const std::string t = trim(*text);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 19) return std::nullopt;
    return std::stoull(t);
}

// The first word of each line.
std::vector<std::string> first_words(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        // rev-list prints a commit as a bare id, and a tree or file as an id, a space and a path.
        // The space found may thus belong to a later line: in "aaa\nbbb f" the first line ends at
        // 3 and the space is at 7, so the smaller one ends the word.
        const auto sp = text.find(' ', start);
        const std::string word = text.substr(start, std::min(nl, sp) - start);
        if (is_object_id(word)) out.push_back(word);
        start = nl + 1;
    }
    return out;
}

}  // namespace

// Can be called again at any time: folders that exist are accepted, and when the alternates line
// is there the file is not written.
Status open_snapshot_store(const WorkspaceRepo& repo) {
    const std::string velto = repo.store.substr(0, repo.store.rfind('/'));
    if (auto made = make_private_dir(velto); !made)
        return fail("the snapshots' own store in the repository cannot be made: " + made.error());
    // The store comes before its subfolders because mkdir makes one level only. EEXIST does not
    // say what stands there, so lstat decides, and it does not follow a link.
    for (const std::string& dir : {repo.store, repo.store + "/pack", repo.store + "/info"}) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("the snapshots' own store in the repository cannot be made: " + os_error_text(errno));
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail("the snapshots' own store in the repository is not a plain folder (a link stands there)");
    }
    const std::string alternates = repo.objects + "/info/alternates";
    auto text = read_regular_file(alternates, BoundedRead{kMostAlternatesBytes, FinalLink::Refuse, Oversize::Refuse});
    std::string lines = text ? *text : std::string();
    // Only a file that is not there counts as an empty list. If one stands there unread, writing a
    // new one would drop the user's own alternates.
    if (!text) {
        struct stat st {};
        if (::lstat(alternates.c_str(), &st) == 0)
            return fail("the repository's list of other object stores cannot be read: " + text.error());
    }
    for (std::size_t start = 0; start < lines.size();) {
        auto nl = lines.find('\n', start);
        if (nl == std::string::npos) nl = lines.size();
        const std::string line = lines.substr(start, nl - start);
        if (line == kAlternate || line == repo.store) return ok_status();
        start = nl + 1;
    }
    // Without this a last line that lacks its line feed would run into ours: "/a/b" would become
    // "/a/b../velto/objects".
    if (!lines.empty() && lines.back() != '\n') lines += '\n';
    lines += std::string(kAlternate) + "\n";
    if (auto made = make_dirs(repo.objects + "/info"); !made)
        return fail("the repository's list of other object stores cannot be written: " + made.error());
    if (auto written = write_file_atomic(alternates, lines); !written)
        return fail("the repository's list of other object stores cannot be written: " + written.error());
    return ok_status();
}

GitEnv store_env(const WorkspaceRepo& repo, bool reading_users) {
    GitEnv env = {{"GIT_OBJECT_DIRECTORY", repo.store}};
    if (reading_users) env.emplace_back("GIT_ALTERNATE_OBJECT_DIRECTORIES", repo.objects);
    return env;
}

StoreSize store_size(const WorkspaceRepo& repo) { return list_store(repo).size; }

Status tidy_snapshot_store(const WorkspaceRepo& repo, bool always) {
    const Listing before = list_store(repo);
    const auto kept = kept_size(repo);
    if (!kept && !always) {
        // A store new to this rule (the first snapshot): what it holds now is where it starts.
        return write_file_atomic(kept_size_path(repo), std::to_string(before.size.bytes) + "\n", FileMode::OwnerOnly,
                                 Durability::Relaxed);
    }
    // With 10 MB kept, a rewrite is due above 28 MB; with 0 kept, above 8 MB. A missing size gets
    // this far only with `always`, which does not depend on the result.
    const std::uint64_t base = kept.value_or(0);
    const bool due =
        before.size.bytes > 2 * base + kSlackBytes || before.size.packs > kMostPacks || before.size.loose > kMostLoose;
    if (!always && !due) return ok_status();

    auto refs = refs_under(repo, "refs/velto/");
    // A failed listing must end the run here. Taken for "no refs", it would let the objects of all
    // snapshots be deleted below.
    if (!refs) return fail(refs.error());
    std::string tips;
    for (const auto& [ref, oid] : *refs) tips += oid + "\n";
    // The kept snapshots' own objects: their commits, trees, files and records, never the
    // history below a snapshot's parent.
    std::vector<std::string> wanted;
    // With no refs there are no tips to list. `wanted` may still gain commits from the graph
    // files; if it stays empty, nothing is packed and the old contents go.
    if (!tips.empty()) {
        auto reached = run_git_io(repo.workspace, {"rev-list", "--objects", "--no-walk", "--stdin"}, repo.git_limit,
                                  GitIo{.env = store_env(repo, true), .input = std::move(tips)});
        if (!reached) return fail(reached.error());
        if (reached->status != 0)
            return fail("the snapshots' objects could not be listed: " + first_line(reached->err));
        wanted = first_words(reached->out);
    }
    // Our commits that no ref reaches any more but a commit-graph file of the user's names.
    auto ours =
        run_git_io(repo.workspace, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"},
                   repo.git_limit, GitIo{.env = store_env(repo, false)});
    if (!ours) return fail(ours.error());
    if (ours->status != 0) return fail("the snapshots' store could not be listed: " + first_line(ours->err));
    {
        const std::set<std::string> reached(wanted.begin(), wanted.end());
        const CommitGraphs graphs(repo.objects);
        const std::string& text = ours->out;
        for (std::size_t start = 0; start < text.size();) {
            auto nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            const std::string line = text.substr(start, nl - start);
            start = nl + 1;
            const auto sp = line.find(' ');
            // Each line is an id, a space and a type. Trees, files and tags are passed over, since
            // a graph file names commits.
            if (sp == std::string::npos || line.substr(sp + 1) != "commit") continue;
            const std::string id = line.substr(0, sp);
            // Adds the commit alone. pack-objects packs just the ids it is given, so the commit's
            // tree and files go unless a kept snapshot reaches them.
            if (!reached.contains(id) && graphs.names(id)) wanted.push_back(id);
        }
    }
    // Stays empty when there is nothing to keep, and then matches none of the old packs below.
    std::string made;
    if (!wanted.empty()) {
        std::string input;
        for (const auto& id : wanted) input += id + "\n";
        // --local: what the user's store holds stays there and is not copied.
        auto pack = run_git_io(repo.workspace, {"pack-objects", "--local", "-q", repo.store + "/pack/pack"},
                               limit_for(repo, before.size.bytes),
                               GitIo{.env = store_env(repo, true), .input = std::move(input)});
        if (!pack) return fail(pack.error());
        if (pack->status != 0) return fail("the snapshots' store could not be rewritten: " + first_line(pack->err));
        // pack-objects prints the hash it put into the file names: for "ab12" the files are
        // pack-ab12.pack and pack-ab12.idx.
        const std::string name = trim(pack->out);
        made = repo.store + "/pack/pack-" + name;
        struct stat st {};
        // Nothing goes unless the new pack is there in whole.
        if (!is_hex(name) || ::stat((made + ".pack").c_str(), &st) != 0 || ::stat((made + ".idx").c_str(), &st) != 0)
            return fail("the snapshots' store could not be rewritten: git did not name the pack it wrote");
    }
    // The new pack is in place: what was there before goes.
    for (const auto& p : before.packs) {
        // The same objects packed again can give the same name. The old listing then names the
        // pack just written, which must stay.
        if (p == made) continue;
        // The .pack goes last because list_store finds packs by it: if this is cut short, the next
        // rewrite still sees the pack and removes the rest.
        for (const char* ext : {".keep", ".bitmap", ".rev", ".mtimes", ".promisor", ".idx", ".pack"})
            ::unlink((p + ext).c_str());
    }
    // A wanted object is by now in the new pack, or in the user's store and so left out by
    // --local.
    for (const auto& path : before.loose) ::unlink(path.c_str());
    for (const auto& path : before.scratch) ::unlink(path.c_str());
    // rmdir fails on a folder that is not empty, so one that gained an object since the listing
    // stays.
    for (int i = 0; i < 256; ++i) {
        char sub[3];
        std::snprintf(sub, sizeof sub, "%02x", i);
        ::rmdir((repo.store + "/" + sub).c_str());
    }
    (void)write_file_atomic(kept_size_path(repo), std::to_string(store_size(repo).bytes) + "\n", FileMode::OwnerOnly,
                            Durability::Relaxed);
    // A size that could not be recorded is no failure: it affects only when the next rewrite
    // comes.
    return ok_status();
}

}  // namespace velto
