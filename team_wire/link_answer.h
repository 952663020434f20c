#pragma once
// The server's answers to "/link/start" and "/link/status", as the server writes them and the app
// reads them: typed, so neither end names a member this file does not. Thread-safe (pure).
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace velto::team_wire {

namespace link_answer {
// "/link/start": the code the app polls with, the page the browser opens, and how long they last.
inline constexpr const char* kCode = "code";
inline constexpr const char* kUrl = "url";
inline constexpr const char* kExpiresIn = "expires_in";
// "/link/status": true once the browser side is done, with the account's e-mail and brand.
inline constexpr const char* kLinked = "linked";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kBrand = "brand";
// Why a status cannot be given (an unknown or expired code).
inline constexpr const char* kError = "error";
}  // namespace link_answer

struct LinkStart {
    std::string code;
    std::string url;
    std::uint64_t expires_in = 0;
};

struct LinkStatus {
    bool linked = false;
    // Only when linked.
    std::string email;
    std::string brand;
    // While not linked: how long the code lasts, or why it is no good.
    std::optional<std::uint64_t> expires_in;
    std::string error;
};

Json to_json(const LinkStart& start);
Json to_json(const LinkStatus& status);
// Read leniently, as the app reads every answer: a member missing or of another type counts as
// empty (false for "linked": only the JSON value true links).
LinkStart read_link_start(const Json& answer);
LinkStatus read_link_status(const Json& answer);

}  // namespace velto::team_wire
