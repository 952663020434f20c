// The update feed and the minisign signatures it carries, as the network may deliver them.
// Properties: a feed that reads names the same version and download as an independent read of
// the document; a signature that verifies against the release key over the signed build is the
// release's own signature with its own trusted comment, whatever else the text holds; a version
// found in a trusted comment is one of its fields.
#include <sodium.h>

#include "common/json.h"
#include "tests/fuzz/fuzz_check.h"
#include "update/feed.h"
#include "update/minisign.h"

using namespace velto;

namespace {

// A key made for the fuzzer alone and the signature of kSignedData made with it (base64 of the
// minisign files' text); the seed corpus holds the same signature file.
const char* const kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzc0Q0VFOTlBRjEzQzNCQwpSV1M4d3hPdm1lNU1kMGJnWng1ODZiQi9a"
    "S0lSaGRRL3pJWCtxQm9hd3RVUWtZSGtRb3g1MTUvbAo=";
const char* const kSignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTOHd4T3ZtZTVNZDRwcGNwNmdsVU5IUjB1STZw"
    "YVMrRC9WcGdicEtMRHllbXBqcXlqbmE5L0wwdnlScE4rdmhUN1JuRE1NclFCNSswbkVLS3BYbGNrOXVnclUwZnU3VFFNPQp0cnVzdGVkIGNvbW1l"
    "bnQ6IHRpbWVzdGFtcDoxNzAwMDAwMDAwCWZpbGU6dmVsdG8JdmVyc2lvbjp2MS40LjYKVGJjQ2V6WWFlbTY5aDZ4NkQ2YjQ2NFMyTktLSlNVY3FM"
    "YWdFZmJuMnBtNlltQUYyRzg5TkZBWThlbGp0S2ZlZlZWdk9sVWRQREtZSnp0TVZSeS8wRHc9PQo=";
const std::string kSignedData = "velto build for the fuzzer";

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Release {
    MinisignKey key;
    MinisignSignature signature;
};

const Release& release() {
    static const Release r = [] {
        if (sodium_init() < 0) std::abort();
        auto key = parse_minisign_key(kPublicKey);
        auto sig = parse_minisign_signature(kSignature);
        FUZZ_CHECK(key.ok() && sig.ok());
        FUZZ_CHECK(verify_minisign(*key, *sig, kSignedData).ok());
        return Release{*key, *sig};
    }();
    return r;
}

void check_signature(std::string_view base64_file) {
    auto sig = parse_minisign_signature(base64_file);
    if (!sig) return;
    if (!verify_minisign(release().key, *sig, kSignedData)) return;
    FUZZ_CHECK(sig->signature == release().signature.signature);
    FUZZ_CHECK(sig->global_signature == release().signature.global_signature);
    FUZZ_CHECK(sig->trusted_comment == release().signature.trusted_comment);
    FUZZ_CHECK(sig->prehashed == release().signature.prehashed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    (void)release();

    const std::string target = "linux-x86_64";
    auto feed = parse_feed(text, target);
    if (feed) {
        auto doc = parse_json(text);
        FUZZ_CHECK(doc && doc->is_object());
        auto version = parse_semver(doc->value("version", ""));
        FUZZ_CHECK(version.has_value() && version->text == feed->version.text);
        const Json* entry = nullptr;
        if (auto platforms = doc->find("platforms"); platforms != doc->end() && platforms->is_object())
            if (auto it = platforms->find(target); it != platforms->end() && it->is_object()) entry = &*it;
        const bool complete = entry && entry->contains("url") && entry->at("url").is_string() &&
                              entry->contains("signature") && entry->at("signature").is_string();
        FUZZ_CHECK(feed->download.has_value() == complete);
        if (complete) {
            FUZZ_CHECK(feed->download->url == entry->at("url").get<std::string>());
            FUZZ_CHECK(feed->download->signature == entry->at("signature").get<std::string>());
            check_signature(feed->download->signature);
        }
    }

    // The input as a signature file's text, and as the base64 a feed carries.
    check_signature(base64(text));
    check_signature(text);
    (void)parse_minisign_key(text);

    if (auto version = trusted_comment_version(text)) {
        FUZZ_CHECK(version->find_first_of("\t ") == std::string::npos);
        FUZZ_CHECK(text.find("version:" + *version) != std::string_view::npos);
    }
    return 0;
}
