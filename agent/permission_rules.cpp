#include "agent/permission_rules.h"

#include <string>
#include <vector>

namespace velto {


namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Runs of white space become one space and the ends are trimmed, so "rm  -rf /" reads as "rm -rf /".
std::string squeeze_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (char c : text) {
        if (is_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

bool is_separator(char c) {
    switch (c) {
        case ';': case '&': case '|': case '\n': case '(': case ')': case '{': case '}':
        case '`': case '"': case '\'': case '$':
            return true;
        default:
            return false;
    }
}

// The whole command and every command that starts after a separator, each squeezed.
std::vector<std::string> command_tails(std::string_view command) {
    std::vector<std::string> tails{squeeze_spaces(command)};
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (!is_separator(command[i])) continue;
        std::string tail = squeeze_spaces(command.substr(i + 1));
        if (!tail.empty()) tails.push_back(std::move(tail));
    }
    return tails;
}

}  // namespace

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
    if (!rules) return automatic ? Verdict::Allow : Verdict::Deny;

    const bool is_command = kind == "bash";
    const std::vector<std::string> tails =
        is_command ? command_tails(subject) : std::vector<std::string>{std::string(subject)};
    bool allowed = false, asked = false;
    for (const auto& [pattern, decision] : rules->items()) {
        if (!decision.is_string()) continue;
        const std::string& d = decision.get_ref<const std::string&>();
        if (d == "deny") {
            for (const auto& tail : tails)
                if (glob_match(pattern, tail)) return Verdict::Deny;
        } else if (glob_match(pattern, tails.front())) {
            if (d == "allow") allowed = true;
            if (d == "ask") asked = true;
        }
    }
    if (asked) return Verdict::Deny;
    if (allowed) return Verdict::Allow;
    return automatic ? Verdict::Allow : Verdict::Deny;
}

}  // namespace velto
