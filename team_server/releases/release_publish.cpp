/*
 * Publishes a release in two halves. The first checks the version and platform, reads and signs
 * the files in memory, and verifies the signatures with the updater's parsers, all before the
 * folder is touched. The second locks the folder, compares the version with the current
 * latest.json, writes the files and signatures, and replaces the feed last. A failure on the way
 * therefore leaves the old feed in force, though new files may already lie beside it, and the same
 * release can be published again.
 */
#include "team_server/releases/release_publish.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/files.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "team_server/cli/time_text.h"
#include "update/feed.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace velto::teamserver {
namespace fs = std::filesystem;
namespace {

// The app refuses larger downloads.
constexpr std::size_t kMaxReleaseFileBytes = 256u << 20;
constexpr std::size_t kMaxFeedBytes = 1u << 20;

// The name goes unescaped into file names, download addresses and a feed key, so slashes, dots and
// spaces are kept out: "linux-x86_64" passes, "Linux" and "../x" do not.
bool plain_platform(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

// Holds the folder's lock file while it lives; publishers of one folder take turns.
class FolderLock {
public:
    explicit FolderLock(const fs::path& dir)
        : fd_(::open((dir / ".publish-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)), error_(errno) {}
    // Waits without a time limit while another publisher holds the lock; a signal only restarts
    // the wait. A failed open is reported here because the constructor cannot return it.
    Status take() {
        if (!fd_.valid()) return fail(os_error_text(error_));
        while (::flock(fd_.get(), LOCK_EX) != 0)
            if (errno != EINTR) return fail(os_error_text(errno));
        return ok_status();
    }

private:
    // Must stay declared before error_: members are initialized in this order, and errno is of use
    // only after the open.
    UniqueFd fd_;
    int error_;  // the open's, when it failed
};

Result<std::string> read_release_file(const fs::path& path) {
    auto bytes = read_regular_file(
        path,
        BoundedRead{.max_bytes = kMaxReleaseFileBytes, .final_link = FinalLink::Follow, .oversize = Oversize::Refuse});
    if (!bytes) return fail("cannot read " + path.string() + ": " + bytes.error());
    if (bytes->empty()) return fail(path.string() + " is empty");
    return bytes;
}

// Keeps the very bytes that were signed until they are written, so a source file that changes
// meanwhile cannot part from its signature.
struct SignedFile {
    std::string name;
    std::string bytes;
    std::string signature;
};

}  // namespace

std::string release_comment(std::uint64_t now, const std::string& file, const std::string& version,
                            const std::string& platform, const std::string& program) {
    return "timestamp:" + std::to_string(now) + "\tfile:" + file + "\tversion:" + version + "\tplatform:" + platform +
           "\tprogram:" + program;
}

std::string default_release_platform() { return update_target(); }

Result<std::vector<std::string>> publish_release(const ReleaseRequest& request, const ReleaseKey& key) {
    const auto version = parse_semver(request.version);
    if (!version) return fail("--version takes a version like 1.4.6 (not " + request.version + ")");
    if (!plain_platform(request.platform))
        return fail("--platform takes a name of lower-case letters, digits, - and _ like linux-x86_64");

    // Everything is read and signed before the folder changes.
    std::vector<SignedFile> files;
    // Names the file by program, version and platform, as in "velto-1.4.6-linux-x86_64". The name
    // is set before signing because the signed comment includes it.
    auto add = [&](const fs::path& path, const std::string& program) -> Status {
        auto bytes = read_release_file(path);
        if (!bytes) return Error{bytes.error()};
        SignedFile file{.name = program + "-" + version->text + "-" + request.platform, .bytes = std::move(*bytes)};
        file.signature = sign_file(key, file.bytes,
                                   release_comment(request.now, file.name, version->text, request.platform, program));
        files.push_back(std::move(file));
        return ok_status();
    };
    if (Status added = add(request.app, "velto"); !added) return Error{added.error()};
    if (request.zeph)
        if (Status added = add(*request.zeph, "zeph"); !added) return Error{added.error()};

    // A signature the app would refuse is never published.
    auto public_key = parse_minisign_key(to_base64(public_key_file(key)));
    if (!public_key) return Error{public_key.error()};
    for (const auto& file : files) {
        // The parsers take the same base64 form that goes into the feed below, so this checks the
        // text that gets published.
        auto sig = parse_minisign_signature(to_base64(file.signature));
        if (!sig) return Error{sig.error()};
        if (Status ok = verify_minisign(*public_key, *sig, file.bytes); !ok) return Error{ok.error()};
    }

    if (Status made = make_dirs(request.releases_dir); !made)
        return fail("cannot make the releases folder " + request.releases_dir.string() + ": " + made.error());
    // Held until return, from reading the feed to replacing it. Otherwise two publishers could
    // start from the same feed, and the later one would drop the other's platform.
    FolderLock lock(request.releases_dir);
    if (Status locked = lock.take(); !locked)
        return fail("cannot lock the releases folder " + request.releases_dir.string() + ": " + locked.error());

    const fs::path feed_path = request.releases_dir / "latest.json";
    // Starts with no platforms: going from 1.4.5 to 1.4.6 drops the 1.4.5 entries, and a platform
    // comes back once it is published at 1.4.6.
    Json feed{{"notes", request.notes},
              {"platforms", Json::object()},
              {"pub_date", rfc3339_time(request.now)},
              {"version", version->text}};
    std::error_code ec;
    if (fs::exists(fs::symlink_status(feed_path, ec))) {
        auto text = read_regular_file(feed_path, BoundedRead{.max_bytes = kMaxFeedBytes, .oversize = Oversize::Refuse});
        if (!text) return fail("cannot read " + feed_path.string() + ": " + text.error());
        auto current = parse_feed(*text, request.platform);
        if (!current) return fail(feed_path.string() + ": " + current.error() + "; move it away to start anew");
        // With 1.4.6 published for linux-x86_64 only, 1.4.5 is refused (order below 0), 1.4.6 for
        // linux-x86_64 is refused (order 0, download present), and 1.4.6 for another platform goes
        // on.
        const auto order = compare_semver(*version, current->version);
        if (order < 0 || (order == 0 && current->download))
            return fail("version " + version->text + " is not newer than the published " + current->version.text +
                        (order == 0 ? " for " + request.platform : ""));
        if (order == 0) {
            // The same version for one more platform: the feed keeps the others.
            auto doc = parse_json(*text);
            feed["platforms"] = (*doc)["platforms"];
            // Empty notes keep the published ones; new notes replace them for all platforms, since
            // the feed has a single notes field.
            feed["notes"] = request.notes.empty() ? text_or(*doc, "notes") : request.notes;
            feed["pub_date"] = text_or(*doc, "pub_date", rfc3339_time(request.now));
        }
    }

    std::vector<std::string> written;
    Json entry = Json::object();
    for (const auto& file : files) {
        if (Status put = write_file_atomic(request.releases_dir / file.name, file.bytes); !put)
            return fail("cannot write " + file.name + ": " + put.error());
        if (Status put = write_file_atomic(request.releases_dir / (file.name + ".minisig"), file.signature); !put)
            return fail("cannot write " + file.name + ".minisig: " + put.error());
        written.push_back(file.name);
        written.push_back(file.name + ".minisig");
        // Addresses relative to the feed, so they hold whatever address the server is reached at.
        Json link{{"signature", to_base64(file.signature)}, {"url", "downloads/" + file.name}};
        // The app's signature and url sit directly in the platform's entry, zeph's in an object
        // nested under "zeph". The file name prefix given by add decides which.
        if (file.name.starts_with("zeph-")) entry["zeph"] = std::move(link);
        else entry.update(link);
    }
    feed["platforms"][request.platform] = std::move(entry);
    if (Status put = write_file_atomic(feed_path, dump_pretty(feed) + "\n"); !put)
        return fail("cannot write latest.json: " + put.error());
    written.push_back("latest.json");
    return written;
}

}  // namespace velto::teamserver
