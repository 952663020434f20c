/*
 * Decides whether one agent action may run, from the settings object alone. The rules for the
 * action's kind are found first, then each is matched against the subject; the mode decides only
 * where no rule does.
 */
#include "agent/permission_rules.h"

#include <optional>
#include <string>

#include "common/command_match.h"

namespace velto {

Verdict permission_verdict(const Json& settings, std::string_view kind, std::string_view subject) {
    const bool automatic = settings.is_object() && text_or(settings, "permission_mode") == "auto";
    const Json* rules = nullptr;
    if (settings.is_object()) {
        auto perm = settings.find("permission");
        if (perm != settings.end() && perm->is_object()) {
            auto k = perm->find(std::string(kind));
            if (k != perm->end() && k->is_object()) rules = &*k;
        }
    }
    // Without an object of rules for this kind there is nothing to match, so the mode alone
    // answers.
    if (!rules) return automatic ? Verdict::Allow : Verdict::Deny;

    // Commands are read in the matcher's canonical spelling; paths are matched as they are.
    std::optional<CommandForms> command;
    if (kind == "bash") command.emplace(subject);
    auto matches = [&](const std::string& pattern, bool any_form) {
        if (!command) return glob_match(pattern, subject);
        return any_form ? command->any_matches(pattern) : command->whole_matches(pattern);
    };
    bool allowed = false, asked = false;
    // A deny ends the loop at once, while allow and ask are only noted, because a deny may still
    // follow. Rules therefore count the same in whatever order they are listed.
    for (const auto& [pattern, decision] : rules->items()) {
        if (!decision.is_string()) continue;
        const std::string& d = decision.get_ref<const std::string&>();
        if (d == "deny") {
            if (matches(pattern, true)) return Verdict::Deny;
        } else if (matches(pattern, false)) {
            if (d == "allow") allowed = true;
            if (d == "ask") asked = true;
        }
    }
    // Tested before `allowed`: with "*" set to allow and "git push" to ask, the command "git push"
    // sets both flags and is denied.
    if (asked) return Verdict::Deny;
    if (allowed) return Verdict::Allow;
    return automatic ? Verdict::Allow : Verdict::Deny;
}

}  // namespace velto
