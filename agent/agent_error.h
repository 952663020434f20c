#pragma once
// The agent's failures as the one line the window shows. Free functions; thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velto {

// The failure of an agent asked to work without a workspace folder.
inline constexpr const char* kNoWorkspace = "no workspace folder to work in";

// Every error text taken from the agent is cut to this many bytes.
inline constexpr std::size_t kMaxAgentErrorText = 200;

// Line breaks, tabs and other control characters each become a space, runs of spaces one space,
// and both ends are trimmed.
std::string one_line(std::string_view text);

// A JSON-RPC error member: its "message" text when it has one that is not blank, else the member as
// compact JSON; one line, cut to kMaxAgentErrorText bytes.
std::string agent_error_text(const Json& error);

// The last line of an agent's error output that is not blank (its final word when it fails; the
// lines before are its progress), one line, cut to kMaxAgentErrorText bytes.
std::string last_error_line(std::string_view output);

}  // namespace velto
