#pragma once
// The agent permission policy ("permission_mode" and "permission" of the agent settings file)
// applied to one action. Free functions on values; thread-safe.
#include <string_view>

#include "common/glob.h"
#include "common/json.h"

namespace velto {

enum class Verdict { Allow, Deny };

// The verdict for one action of `kind` ("read", "edit", "bash", or any other kind name) on
// `subject` (a path, or the shell command for "bash"), from the settings object:
// - the rules are settings.permission[kind], pattern -> "allow" / "deny" / "ask";
// - a matching "deny" wins over everything;
// - else a matching "allow" allows;
// - a matching "ask" denies: nobody attends the agent to be asked;
// - no rule matches: allowed in "auto" permission mode, denied in any other mode.
// For "bash", commands and patterns meet in the canonical spelling of common/command_match.h, and
// deny patterns are tried on every command of a compound line, so a chained "sudo ..." is caught.
Verdict permission_verdict(const Json& settings, std::string_view kind, std::string_view subject);

}  // namespace velto
