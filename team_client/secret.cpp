/*
 * Masks a secret in a text, resuming the search after each inserted mark, so a secret like "hid"
 * cannot loop forever.
 */
#include "team_client/secret.h"

namespace velto {

std::string hide_secret(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    static const std::string kMark = "[hidden]";
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMark.size()))
        text.replace(pos, secret.size(), kMark);
    return text;
}

}  // namespace velto
