/*
 * Turns the settings' permission block into allow and deny rules per kind of action and judges one
 * action at a time against them. from_settings and read_only build the object; decide then only
 * reads it. Nothing is granted by default: an action passes only if an allow rule matches, no deny
 * rule does and, for edits and commands, no read-only reason is set.
 */
#include "zeph/policy.h"

#include <optional>

#include "common/command_match.h"

namespace velto::zeph {

std::string_view kind_name(ActionKind kind) {
    switch (kind) {
        case ActionKind::Read: return "read";
        case ActionKind::Edit: return "edit";
        case ActionKind::Bash: return "bash";
    }
    return "bash";
}

Policy Policy::read_only(std::string why) {
    Policy p;
    // Reads go through the rules in decide like any other action, so they need this one; edits and
    // commands have none and stay denied even when the reason is empty.
    p.rules_[static_cast<int>(ActionKind::Read)].push_back({"*", true});
    p.read_only_reason_ = std::move(why);
    return p;
}

Policy Policy::from_settings(const Json& settings) {
    const auto rules = settings.find("permission");
    if (!settings.is_object() || rules == settings.end() || !rules->is_object())
        return read_only("the settings file has no \"permission\" rules, so only reading is allowed");

    Policy p;
    for (ActionKind kind : {ActionKind::Read, ActionKind::Edit, ActionKind::Bash}) {
        const auto of_kind = rules->find(kind_name(kind));
        if (of_kind == rules->end() || !of_kind->is_object()) continue;
        for (const auto& [pattern, decision] : of_kind->items()) {
            // Only "allow" grants; "deny" forbids; any other word (such as "ask") grants
            // nothing, because nobody is there to be asked.
            if (!decision.is_string()) continue;
            const std::string word = decision.get<std::string>();
            if (word == "allow" || word == "deny")
                p.rules_[static_cast<int>(kind)].push_back({pattern, word == "allow"});
        }
    }
    // The rules stay loaded in a mode other than "auto", because read rules still count there; the
    // reason set here stops edits and commands.
    const std::string mode = text_or(settings, "permission_mode");
    if (mode != "auto") {
        p.read_only_reason_ = mode.empty()
                                  ? "the settings file sets no \"permission_mode\", so only reading is allowed"
                                  : "\"permission_mode\" is \"" + mode + "\", not \"auto\", so only reading is allowed";
    }
    return p;
}

Decision Policy::decide(ActionKind kind, std::string_view subject) const {
    if (kind != ActionKind::Read && !read_only_reason_.empty()) return {false, read_only_reason_};

    // The enumerator's value is the index, so a fourth kind needs a larger array.
    const auto& rules = rules_[static_cast<int>(kind)];
    // Commands are read in the canonical spelling the app's own check uses; paths as they are.
    std::optional<CommandForms> command;
    if (kind == ActionKind::Bash) command.emplace(subject);
    // Denials get a full pass first, so order in the file does not matter: with edit rules "*"
    // allow and "notes.txt" deny, notes.txt is denied either way.
    for (const auto& rule : rules) {
        if (rule.allow) continue;
        if (command ? command->any_matches(rule.pattern) : glob_match(rule.pattern, subject))
            return {false, "the " + std::string(kind_name(kind)) + " rule \"" + rule.pattern +
                               "\" of the permission policy denies it"};
    }
    for (const auto& rule : rules) {
        if (!rule.allow) continue;
        if (command ? command->whole_matches(rule.pattern) : glob_match(rule.pattern, subject)) return {true, {}};
    }
    return {false, "no " + std::string(kind_name(kind)) + " rule of the permission policy allows it"};
}

}  // namespace velto::zeph
