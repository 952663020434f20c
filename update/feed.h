#pragma once
// The update feed document: the offered version and, for each target, where its build is and
// its signature. Stateless; thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/semver.h"

namespace velto {

struct FeedFile {
    // As the feed gives it: absolute, or relative to the feed's own address.
    std::string url;
    // Base64 of the minisign signature file's text.
    std::string signature;
};

struct FeedDownload : FeedFile {
    // The agent program of the same release, when the release carries one ("zeph" in the entry).
    std::optional<FeedFile> zeph;
};

struct Feed {
    SemVer version;
    std::string notes;
    std::string pub_date;
    // The entry for the target asked for; nothing when the feed has none (or a malformed one).
    std::optional<FeedDownload> download;
};

// An object with a semantic "version" text and a "platforms" object is a feed; "notes" and
// "pub_date" are optional texts.
Result<Feed> parse_feed(std::string_view text, const std::string& target);

// This build's target name in the feed's "platforms": "linux-x86_64", "darwin-aarch64", ...
const char* update_target();

}  // namespace velto
