/*
 * Follows a folder tree with an inotify watch on each folder and remembers, for each changed
 * folder, the moment of its last change. That moment is a counter, now_, which goes up with each
 * notification; a mark is the watch's id plus the counter, so questions compare numbers and not
 * clock times. The reader thread and the callers both take in queued notifications under the one
 * mutex. When something may have been missed, lost_at_ moves forward and older marks are answered
 * "unknown".
 */
#include "platform/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace velto::platform {
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the call fail on a file or link that took a folder's place;
// IN_EXCL_UNLINK leaves out files already unlinked but still open.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                  IN_EXCL_UNLINK;

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// "a/b/c" gives "a/b"; a top-level "src" gives the empty string, which is the root.
std::string parent_of(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// The low bit is set so that an id is never 0, the value that stands for no watch.
std::uint64_t fresh_id() {
    std::random_device random;
    return (static_cast<std::uint64_t>(random()) << 32 | random()) | 1;
}

}  // namespace

FolderWatch::FolderWatch(Limits limits) : limits_(limits) {}

FolderWatch::~FolderWatch() { stop(); }

Status FolderWatch::watch(const std::string& root, const std::vector<std::string>& skip,
                          const std::vector<std::string>& rules) {
    // stop() takes mu_ itself, so it has to run before the lock below.
    stop();
    std::lock_guard lock(mu_);
    inotify_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_.valid()) return fail("change notifications are not available: " + std::string(std::strerror(errno)));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        close_locked();
        return fail("change notifications are not available: " + std::string(std::strerror(errno)));
    }
    wake_read_ = UniqueFd(pipe_fds[0]);
    wake_write_ = UniqueFd(pipe_fds[1]);
    root_ = root;
    skip_ = skip;
    rules_ = rules;
    watch_id_ = fresh_id();
    // Moments start at 1 with nothing lost. If lost_at_ is no longer 0 after the tree is added, a
    // limit was hit or a watch could not be set.
    now_ = 1;
    lost_at_ = 0;
    add_tree_locked("");
    if (lost_at_ != 0) {
        close_locked();
        root_ = root;  // not tried again for the same folder
        return fail("the workspace has more folders than can be watched");
    }
    reader_ = std::thread([this] { run(); });
    return ok_status();
}

void FolderWatch::stop() {
    std::thread reader;
    {
        std::lock_guard lock(mu_);
        if (wake_write_.valid()) (void)wake_write_.write_all("x");
        reader = std::move(reader_);
    }
    // Joined without the lock: run() needs mu_ to drain, and waiting for it while holding mu_
    // would deadlock.
    if (reader.joinable()) reader.join();
    std::lock_guard lock(mu_);
    close_locked();
}

std::string FolderWatch::root() const {
    std::lock_guard lock(mu_);
    return root_;
}

FolderWatch::Mark FolderWatch::mark() {
    std::lock_guard lock(mu_);
    // The empty mark has watch 0, which changes() answers with "unknown".
    if (!inotify_.valid()) return {};
    drain_locked();
    return {watch_id_, now_};
}

FolderWatch::Changes FolderWatch::changes(const Mark& since) {
    std::lock_guard lock(mu_);
    Changes out;
    if (!inotify_.valid() || since.watch != watch_id_ || since.watch == 0) return out;
    drain_locked();
    // For a mark at 7, a loss at 9 means no answer; a loss at 7 or before does not matter, since
    // the mark was taken after it.
    if (lost_at_ > since.at) return out;
    for (const auto& [folder, at] : changed_)
        if (at > since.at) out.folders.insert(folder);
    for (const auto& [folder, at] : trees_)
        if (at > since.at) out.trees.insert(folder);
    out.known = true;
    return out;
}

void FolderWatch::forget(const Mark& upto) {
    std::lock_guard lock(mu_);
    if (upto.watch != watch_id_) return;
    // With a mark at 7, entries at 7 go and those at 8 stay, matching the strict comparison in
    // changes(). Do not ask with an older mark afterwards: what was forgotten would be missing
    // from the answer.
    std::erase_if(changed_, [&](const auto& kv) { return kv.second <= upto.at; });
    std::erase_if(trees_, [&](const auto& kv) { return kv.second <= upto.at; });
}

void FolderWatch::run() {
    for (;;) {
        pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        // Waits without the lock, so callers can ask meanwhile. The descriptors stay open during
        // the wait because stop() closes them only after joining this thread.
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return;
        std::lock_guard lock(mu_);
        drain_locked();
    }
}

void FolderWatch::drain_locked() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        // The descriptor does not block: an empty queue returns an error here and ends the loop.
        const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (at + static_cast<ssize_t>(sizeof(inotify_event) + e->len) > n) break;
            // The kernel pads the name with zero bytes up to e->len, so its length is taken to the
            // first of them.
            const std::string name = e->len > 0 ? std::string(e->name, ::strnlen(e->name, e->len)) : std::string();
            handle_locked(e->wd, e->mask, name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

void FolderWatch::handle_locked(int wd, std::uint32_t mask, const std::string& name) {
    ++now_;
    if ((mask & IN_Q_OVERFLOW) != 0) return lose_locked();
    const auto it = folders_.find(wd);
    if (it == folders_.end()) return;
    // A copy, because the erase below would leave a reference into the map dangling.
    const std::string folder = it->second;
    if ((mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        if ((mask & IN_IGNORED) != 0) folders_.erase(it);
        // Its parent hears of it too; the root has none: what is watched is no longer the
        // folder of that name, and a watch of it starts anew.
        if (folder.empty()) {
            off_locked();
            root_.clear();
        }
        return;
    }
    if (!name.empty() && std::find(rules_.begin(), rules_.end(), name) != rules_.end()) return lose_locked();
    // Only the root's own entries are skipped; the same name deeper down is followed.
    if (folder.empty() && std::find(skip_.begin(), skip_.end(), name) != skip_.end()) return;
    changed_[folder] = now_;
    if (name.empty()) {
        // The folder's own bits changed: its parent holds them.
        if (!folder.empty()) changed_[parent_of(folder)] = now_;
    } else if ((mask & IN_ISDIR) != 0 && (mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        const std::string made = join(folder, name);
        // A folder "b" made in "a" marks "a" as changed and "a/b" as new at the same moment. The
        // whole subtree is added, since folders may have been made in it before its watch was set.
        trees_[made] = now_;
        add_tree_locked(made);
    }
    if (changed_.size() + trees_.size() > limits_.changed) lose_locked();
}

// Watches the folder and every folder below it. Watches are set before the listing is read, so
// whatever is made meanwhile is either heard of or listed.
void FolderWatch::add_tree_locked(const std::string& rel) {
    std::vector<std::string> pending = {rel};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        // False means the watch as a whole was switched off, so the remaining folders are not
        // tried.
        if (!add_one_locked(folder)) return;
        const std::string path = folder.empty() ? root_ : root_ + "/" + folder;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;  // gone meanwhile: its parent heard of it
        DIR* d = ::fdopendir(fd);
        // fdopendir takes over the descriptor only when it succeeds; otherwise it has to be closed
        // here.
        if (!d) {
            ::close(fd);
            continue;
        }
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (folder.empty() && std::find(skip_.begin(), skip_.end(), name) != skip_.end()) continue;
            bool is_dir = e->d_type == DT_DIR;
            // Some file systems leave the type unknown; the entry itself is then asked, without
            // following a link.
            if (e->d_type == DT_UNKNOWN) {
                struct stat st {};
                is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) pending.push_back(join(folder, name));
        }
        ::closedir(d);
    }
}

bool FolderWatch::add_one_locked(const std::string& rel) {
    if (folders_.size() >= limits_.folders) {
        off_locked();
        return false;
    }
    const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kEvents);
    if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return true;  // gone or replaced meanwhile: its parent heard of it
        off_locked();  // out of watches (or memory): nothing can be trusted from here on
        return false;
    }
    // A folder moved within the tree keeps its watch (the same descriptor): the parent it moved
    // into hears of it, and its new place replaces the old.
    folders_[wd] = rel;
    return true;
}

void FolderWatch::lose_locked() {
    // Dated now, so marks taken later get answers again. The max keeps the UINT64_MAX of a watch
    // that is off.
    lost_at_ = std::max(lost_at_, now_);
    changed_.clear();
    trees_.clear();
}

void FolderWatch::off_locked() {
    // Later than every mark, so this watch gives no known answer again until watch() starts a new
    // one.
    lost_at_ = UINT64_MAX;
    changed_.clear();
    trees_.clear();
}

void FolderWatch::close_locked() {
    inotify_.reset();
    wake_read_.reset();
    wake_write_.reset();
    folders_.clear();
    changed_.clear();
    trees_.clear();
    root_.clear();
    watch_id_ = 0;
}

}  // namespace velto::platform
