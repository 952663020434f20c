#include "update/updater.h"

#include <unistd.h>

#include "common/files.h"
#include "team_client/address.h"
#include "update/download.h"
#include "update/feed.h"
#include "update/minisign.h"
#include "update/release_install.h"
#include "update/semver.h"
#include "update/update_files.h"

namespace velto {
namespace {

// Feeds are a few hundred bytes; a larger answer is not a feed.
constexpr std::size_t kMaxFeedBytes = 1u << 20;

}  // namespace

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterSettings& settings) {
    const auto current = parse_semver(settings.current_version);
    if (!current) return fail("the running version is not a semantic version: " + settings.current_version);
    auto text = download_update_file(settings.feed_url, settings.feed_limit, kMaxFeedBytes, settings.cancel);
    if (!text) return fail(text.error());
    auto feed = parse_feed(*text, settings.target);
    if (!feed) return fail(feed.error());
    if (compare_semver(feed->version, *current) <= 0) return std::optional<UpdateOffer>();
    if (!feed->download) return fail("the update feed has no build for " + settings.target);
    const auto url = resolve_address(settings.feed_url, feed->download->url);
    if (!url) return fail("the update feed's address of the build is not an address: " + feed->download->url);
    UpdateOffer offer{.version = feed->version.text,
                      .notes = std::move(feed->notes),
                      .pub_date = std::move(feed->pub_date),
                      .url = *url,
                      .signature = std::move(feed->download->signature)};
    if (const auto& zeph = feed->download->zeph) {
        offer.zeph_url = resolve_address(settings.feed_url, zeph->url);
        if (!offer.zeph_url) return fail("the update feed's address of zeph is not an address: " + zeph->url);
        offer.zeph_signature = zeph->signature;
    }
    return std::optional<UpdateOffer>(std::move(offer));
}

namespace {

// What the release's signed comment must say of a file: the offered version, always; this
// machine's platform and the file's program, when it names them.
Status check_trusted_comment(const std::string& comment, const UpdaterSettings& settings, const UpdateOffer& offer,
                             const char* program) {
    const auto version = trusted_comment_version(comment);
    if (!version) return fail("the signature does not name the version it is for");
    if (without_v(*version) != without_v(offer.version))
        return fail("the signature is for version " + *version + ", not " + offer.version);
    if (const auto platform = trusted_comment_field(comment, "platform"); platform && *platform != settings.target)
        return fail("the signature is for " + *platform + ", not " + settings.target);
    if (const auto signed_program = trusted_comment_field(comment, "program");
        signed_program && *signed_program != program)
        return fail("the signature is for " + *signed_program + ", not " + program);
    return ok_status();
}

// Downloads one file of the release and checks it against its signature.
Result<std::string> fetch_verified(const UpdaterSettings& settings, const UpdateOffer& offer, const MinisignKey& key,
                                   const MinisignSignature& signature, const std::string& url, const char* program) {
    auto bytes = download_update_file(url, settings.download_limit, settings.max_download_bytes, settings.cancel);
    if (!bytes) return fail(bytes.error());
    if (auto verified = verify_minisign(key, signature, *bytes); !verified) return fail(verified.error());
    // The trusted comment is ours once verified.
    if (auto checked = check_trusted_comment(signature.trusted_comment, settings, offer, program); !checked)
        return fail(checked.error());
    return bytes;
}

}  // namespace

Status download_and_install(const UpdaterSettings& settings, const UpdateOffer& offer) {
    // Key and signature are read before anything is fetched: a bad one fails without a download.
    auto key = parse_minisign_key(settings.public_key);
    if (!key) return fail(key.error());
    auto signature = parse_minisign_signature(offer.signature);
    if (!signature) return fail(signature.error());
    std::optional<MinisignSignature> zeph_signature;
    if (offer.zeph_url) {
        auto parsed = parse_minisign_signature(offer.zeph_signature);
        if (!parsed) return fail("zeph: " + parsed.error());
        zeph_signature = std::move(*parsed);
    }

    // A folder this process cannot change is told before anything is fetched.
    if (settings.install_path.empty()) return fail("cannot find the installed executable");
    const UpdateFiles files = UpdateFiles::around(settings.install_path);
    if (::access(files.dir.c_str(), W_OK) != 0)
        return fail("cannot install into " + files.dir.string() + ": " + os_error_text(errno));

    // Nothing is installed before every file of the release has verified.
    auto app = fetch_verified(settings, offer, *key, *signature, offer.url, "velto");
    if (!app) return fail(app.error());
    std::optional<std::string> zeph;
    if (offer.zeph_url) {
        auto fetched = fetch_verified(settings, offer, *key, *zeph_signature, *offer.zeph_url, "zeph");
        if (!fetched) return fail("zeph: " + fetched.error());
        zeph = std::move(*fetched);
    }
    return install_release(files, *app, zeph ? std::optional<std::string_view>(*zeph) : std::nullopt,
                           without_v(offer.version), without_v(settings.current_version));
}

}  // namespace velto
