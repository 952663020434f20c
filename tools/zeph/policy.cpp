/*
 * Decides whether an action of the agent may go ahead, by allow and deny patterns read from JSON
 * settings. from_settings builds a rule list for each kind of action and falls back to read_only
 * when the settings hold no permission object. decide then tries the deny rules, next the allow
 * rules, and refuses whatever no rule matches. For shell commands, shell_segments cuts the line
 * into pieces, so that a deny rule can also meet a command in the middle.
 */
#include "tools/zeph/policy.h"

#include <set>

namespace velto::zeph {

std::string_view kind_name(ActionKind kind) {
    switch (kind) {
        case ActionKind::Read: return "read";
        case ActionKind::Edit: return "edit";
        case ActionKind::Bash: return "bash";
    }
    return "bash";
}


namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string trim_blanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// FOO=1 and _a= pass; =x, 1A=2 and --opt=1 do not, as the part before the first = must be a shell
// variable name.
bool is_assignment(std::string_view word) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    for (std::size_t i = 0; i < eq; ++i) {
        const char c = word[i];
        const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Drops leading words that only introduce the real command.
std::string strip_leaders(std::string_view segment) {
    static const std::set<std::string_view> kLeaders = {
        "then", "do", "else", "elif", "if", "while", "until", "!", "time",
        "exec", "command", "builtin", "nohup", "env", "nice"};
    std::string_view rest = segment;
    // Takes off one word a round until another word is in front: "env FOO=1 nice rm x" ends as "rm
    // x", while "FOO=1" alone ends empty.
    for (;;) {
        std::size_t b = 0;
        while (b < rest.size() && is_blank(rest[b])) ++b;
        rest.remove_prefix(b);
        std::size_t e = 0;
        while (e < rest.size() && !is_blank(rest[e])) ++e;
        const std::string_view word = rest.substr(0, e);
        if (word.empty() || !(kLeaders.count(word) || is_assignment(word))) break;
        rest.remove_prefix(e);
    }
    return trim_blanks(rest);
}

}  // namespace

std::vector<std::string> shell_segments(std::string_view command) {
    std::vector<std::string> out;
    // Both forms are kept: "cd a && FOO=1 rm b" gives "cd a", "FOO=1 rm b" and "rm b". The empty
    // piece between the two & is dropped.
    auto add = [&](std::string_view piece) {
        std::string whole = trim_blanks(piece);
        if (whole.empty()) return;
        std::string bare = strip_leaders(whole);
        out.push_back(whole);
        if (!bare.empty() && bare != whole) out.push_back(std::move(bare));
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        switch (command[i]) {
            case ';': case '&': case '|': case '\n': case '(': case ')': case '`':
            case '{': case '}':
                add(command.substr(start, i - start));
                start = i + 1;
                break;
            case '$':
                // Cutting at $ keeps it out of the piece: "echo $(id)" gives "echo" and "id",
                // where the parenthesis alone would leave "echo $".
                if (i + 1 < command.size() && command[i + 1] == '(') {
                    add(command.substr(start, i - start));
                    start = i + 2;
                    ++i;
                }
                break;
            default: break;
        }
    }
    add(command.substr(start));
    return out;
}

Policy Policy::read_only(std::string why) {
    Policy p;
    // Read gets a rule for everything, and the reason set next makes decide refuse the other
    // kinds.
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
    // The rules stay loaded in any mode. Without "auto", the reason blocks edit and bash, while
    // the read rules still apply.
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

    const auto& rules = rules_[static_cast<int>(kind)];
    // Deny rules are tried on the whole command and on its segments: a rule "rm *" refuses "git
    // status; rm x" even where "git *" is allowed.
    std::vector<std::string> candidates{std::string(subject)};
    if (kind == ActionKind::Bash) {
        auto segments = shell_segments(subject);
        candidates.insert(candidates.end(), segments.begin(), segments.end());
    }
    for (const auto& rule : rules) {
        if (rule.allow) continue;
        for (const auto& candidate : candidates) {
            if (glob_match(rule.pattern, candidate))
                return {false, "the " + std::string(kind_name(kind)) + " rule \"" + rule.pattern +
                                   "\" of the permission policy denies it"};
        }
    }
    // Reached only when no deny rule matched, so a deny wins wherever it stands in the settings.
    // An allow pattern is matched against the whole subject, not against segments.
    for (const auto& rule : rules) {
        if (rule.allow && glob_match(rule.pattern, subject)) return {true, {}};
    }
    return {false, "no " + std::string(kind_name(kind)) + " rule of the permission policy allows it"};
}

}  // namespace velto::zeph
