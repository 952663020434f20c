#pragma once
// Publishing a release into the releases folder the server serves: the app (and zeph) signed, each
// beside its ".minisig", and "latest.json" naming them. The feed only moves forward. Publishers of
// one folder take turns (a lock file), and readers see the old feed or the new one, whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "team_server/releases/release_key.h"

namespace velto::teamserver {

struct ReleaseRequest {
    std::filesystem::path app;
    std::optional<std::filesystem::path> zeph;
    std::string version;
    // The feed's name for the machines this build runs on, e.g. "linux-x86_64".
    std::string platform;
    std::string notes;
    std::filesystem::path releases_dir;
    std::uint64_t now = 0;
};

// The file names written into the releases folder, the feed last.
Result<std::vector<std::string>> publish_release(const ReleaseRequest& request, const ReleaseKey& key);

// The trusted comment each signed file carries: its time, name, version, platform and program.
std::string release_comment(std::uint64_t now, const std::string& file, const std::string& version,
                            const std::string& platform, const std::string& program);

// This build's own platform name in the feed.
std::string default_release_platform();

}  // namespace velto::teamserver
