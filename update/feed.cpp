/*
 * Turns the update feed's JSON text into a Feed and gives the key under which this build looks
 * itself up in "platforms". A document without a semantic version or a platforms object is an
 * error, while a target that is not listed still yields a Feed whose download is empty, so the
 * version and notes remain usable. Addresses and signatures are carried over as text for later
 * steps to resolve and verify.
 */
#include "update/feed.h"

#include "common/json.h"

namespace velto {

Result<Feed> parse_feed(std::string_view text, const std::string& target) {
    const auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return fail("the update feed is not a JSON object");
    std::string version_text;
    if (read_text(*doc, "version", version_text) != Field::Ok) return fail("the update feed has no version");
    auto version = parse_semver(version_text);
    if (!version) return fail("the update feed's version is not a semantic version: " + version_text);
    const auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object()) return fail("the update feed has no platforms");

    Feed feed{.version = std::move(*version), .notes = text_or(*doc, "notes"), .pub_date = text_or(*doc, "pub_date")};
    if (const auto entry = platforms->find(target); entry != platforms->end() && entry->is_object()) {
        FeedDownload download;
        // Both texts are required: an entry with a url but no signature leaves download empty
        // instead of failing the feed.
        if (read_text(*entry, "url", download.url) == Field::Ok &&
            read_text(*entry, "signature", download.signature) == Field::Ok) {
            if (const auto zeph = entry->find("zeph"); zeph != entry->end() && zeph->is_object()) {
                FeedFile file;
                // A zeph entry that is not whole makes the release unusable rather than app-only.
                if (read_text(*zeph, "url", file.url) != Field::Ok ||
                    read_text(*zeph, "signature", file.signature) != Field::Ok)
                    return fail("the update feed's zeph entry for " + target + " has no url or signature");
                download.zeph = std::move(file);
            }
            feed.download = std::move(download);
        }
    }
    return feed;
}

// Chosen at compile time, so an x86_64 build running translated on an arm64 Mac still asks for
// darwin-x86_64.
const char* update_target() {
#if defined(__APPLE__) && defined(__aarch64__)
    return "darwin-aarch64";
#elif defined(__APPLE__) && defined(__x86_64__)
    return "darwin-x86_64";
#elif defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    return "";
#endif
}

}  // namespace velto
