#pragma once
// The permission policy zeph obeys: per kind of action, glob patterns that allow or deny it.
// Immutable once built; safe to read from any thread.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/glob.h"
#include "common/json.h"

namespace velto::zeph {

enum class ActionKind { Read, Edit, Bash };

// The key of the kind in the settings file: "read", "edit", "bash".
std::string_view kind_name(ActionKind kind);

struct Decision {
    bool allowed = false;
    // Why it was denied, written for the model; empty when allowed.
    std::string reason;
};

class Policy {
public:
    // Only reading is allowed (every path), nothing else; `why` tells the model the cause.
    static Policy read_only(std::string why);
    // From the settings object: "permission_mode" and the "permission" rules.
    static Policy from_settings(const Json& settings);

    // Read and edit subjects are workspace-relative paths; bash subjects are command texts, read
    // as the app reads them (common/command_match.h): deny rules apply to every command of a
    // compound line, allow rules to the whole line. A matching deny wins over any allow; with no
    // matching allow the use is denied.
    Decision decide(ActionKind kind, std::string_view subject) const;

private:
    struct Rule {
        std::string pattern;
        bool allow = false;
    };
    std::array<std::vector<Rule>, 3> rules_;
    // Set when only reading is allowed whatever the rules say about other kinds.
    std::string read_only_reason_;
};

}  // namespace velto::zeph
