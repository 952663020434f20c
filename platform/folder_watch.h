#pragma once
// The file system's change notifications for a folder tree (inotify on Linux): which folders had
// an entry made, removed, renamed, written or given other bits since a mark, and which folders
// came in whole. Notifications only say where to look again: whoever asks compares what lies
// there with what it knew. When notifications may have been lost (the kernel's queue overflowed,
// more changed than is kept, a watch could not be set, a name in `rules` changed, nothing is
// watched, or the mark is of an earlier watch) the answer is "unknown", and the asker reads the
// whole tree.
// One thread of its own reads the notifications while the tree is watched, so the kernel's queue
// does not overflow between two questions; stop() (or the destructor) ends and joins it.
// Thread-safe.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace velto::platform {

struct FolderWatchLimits {
    std::size_t folders = 100'000;  // folders watched at most; past it the watch is off
    std::size_t changed = 20'000;   // changed folders kept between two marks; past it: unknown
};

class FolderWatch {
public:
    using Limits = FolderWatchLimits;
    explicit FolderWatch(Limits limits = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches every folder below `root` (links are not followed), leaving out the root's entries
    // named in `skip` (".git"); an entry named in `rules` (".gitignore") that changes anywhere
    // makes every answer before it "unknown". Replaces what was watched. On an error nothing is
    // watched.
    Status watch(const std::string& root, const std::vector<std::string>& skip, const std::vector<std::string>& rules);
    // Nothing watched any more; the thread is joined. Idempotent.
    void stop();
    // The folder watched (also when watching it failed: it is not tried again); empty when none,
    // or once that folder itself was removed or moved.
    std::string root() const;

    struct Mark {
        std::uint64_t watch = 0;  // which watch (0: none)
        std::uint64_t at = 0;     // the moment within it
    };
    // Now, after every notification already queued is taken in.
    Mark mark();

    struct Changes {
        bool known = false;
        std::set<std::string> folders;  // relative to the root ("" is the root itself)
        std::set<std::string> trees;    // folders made or moved in: every entry below them is new
    };
    // What changed after `since`, every notification already queued taken in first.
    Changes changes(const Mark& since);
    // What changed up to `upto` is no longer asked for: it is forgotten.
    void forget(const Mark& upto);

private:
    void run();
    void drain_locked();
    void handle_locked(int wd, std::uint32_t mask, const std::string& name);
    void add_tree_locked(const std::string& rel);
    bool add_one_locked(const std::string& rel);
    void lose_locked();
    void off_locked();
    void close_locked();

    const Limits limits_;
    mutable std::mutex mu_;
    UniqueFd inotify_;
    UniqueFd wake_read_, wake_write_;
    std::thread reader_;
    std::string root_;
    std::vector<std::string> skip_, rules_;
    std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder
    std::uint64_t watch_id_ = 0;
    std::uint64_t now_ = 0;
    std::uint64_t lost_at_ = 0;  // the last moment notifications may have been lost
    std::unordered_map<std::string, std::uint64_t> changed_;
    std::unordered_map<std::string, std::uint64_t> trees_;
};

}  // namespace velto::platform
