#include "update/updater.h"

#include "update/download.h"
#include "update/feed.h"
#include "update/install.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace velto {
namespace {

// Feeds are a few hundred bytes; a larger answer is not a feed.
constexpr std::size_t kMaxFeedBytes = 1u << 20;

std::string without_v(const std::string& version) {
    return !version.empty() && version[0] == 'v' ? version.substr(1) : version;
}

}  // namespace

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings) {
    const auto current = parse_semver(settings.current_version);
    if (!current) return fail("the running version is not a semantic version: " + settings.current_version);
    auto text = download_update_file(settings.feed_url, settings.feed_limit, kMaxFeedBytes);
    if (!text) return fail(text.error());
    auto feed = parse_feed(*text, settings.target);
    if (!feed) return fail(feed.error());
    if (compare_semver(feed->version, *current) <= 0) return std::optional<UpdateOffer>();
    if (!feed->download) return fail("the update feed has no build for " + settings.target);
    return std::optional<UpdateOffer>(UpdateOffer{.version = feed->version.text,
                                                  .notes = std::move(feed->notes),
                                                  .pub_date = std::move(feed->pub_date),
                                                  .url = std::move(feed->download->url),
                                                  .signature = std::move(feed->download->signature)});
}

Status download_and_install(const UpdaterSettings& settings, const UpdateOffer& offer) {
    // Key and signature are read before anything is fetched: a bad one fails without a download.
    auto key = parse_minisign_key(settings.public_key);
    if (!key) return fail(key.error());
    auto signature = parse_minisign_signature(offer.signature);
    if (!signature) return fail(signature.error());

    auto bytes = download_update_file(offer.url, settings.download_limit, settings.max_download_bytes);
    if (!bytes) return fail(bytes.error());
    if (auto verified = verify_minisign(*key, *signature, *bytes); !verified) return verified;
    // The trusted comment is ours once verified; a version it names must be the one offered.
    if (auto named = trusted_comment_version(signature->trusted_comment);
        named && without_v(*named) != without_v(offer.version))
        return fail("the signature is for version " + *named + ", not " + offer.version);
    return replace_executable(settings.install_path, *bytes);
}

}  // namespace velto
