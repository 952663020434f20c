#pragma once
// The update installer: asks the feed for a newer version, downloads it, checks its minisign
// signature against the build's key and installs it over the executable. Nothing downloaded is
// written to disk before its signature verifies. Stateless; thread-safe.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"

namespace velto {

// A download larger than this is refused while it arrives.
inline constexpr std::size_t kMaxUpdateBytes = 256u << 20;

struct UpdaterSettings {
    // The feed's full address, ending in "/latest.json".
    std::string feed_url;
    // Base64 of the minisign public-key file's text.
    std::string public_key;
    // The feed's name for this machine, e.g. "linux-x86_64".
    std::string target;
    // The running version, e.g. "1.4.5".
    std::string current_version;
    // The executable to replace.
    std::filesystem::path install_path;
    std::size_t max_download_bytes = kMaxUpdateBytes;
    std::chrono::milliseconds feed_limit{30'000};
    std::chrono::milliseconds download_limit{600'000};
    // When cancelled (the app ends), the feed read and the downloads end at once, as failures.
    const CancelToken* cancel = nullptr;
};

struct UpdateOffer {
    // As the feed gives it, without a leading "v".
    std::string version;
    std::string notes;
    std::string pub_date;
    // Absolute addresses (a feed's relative ones are read against the feed's address).
    std::string url;
    std::string signature;
    // The agent program of the same release, when it carries one.
    std::optional<std::string> zeph_url;
    std::string zeph_signature;
};

// Nothing when the feed offers no newer version; an error when the feed cannot be read, its
// version is malformed, or it offers a newer version without a build for this target.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings);

// Downloads the offer (the app and, when the release carries it, zeph), verifies both and installs
// them beside each other, keeping what runs now as the previous copy and marking the new version
// as on trial. Each signature's trusted comment must name the offered version ("version:1.4.6"),
// so that an older signed build cannot be passed off as a newer one; a platform or program it
// names must be this machine's and the file's.
Status download_and_install(const UpdaterSettings& settings, const UpdateOffer& offer);

}  // namespace velto
