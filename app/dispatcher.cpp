/*
 * Keeps the registered commands in a map and answers the page's calls by name. dispatch first
 * shows waiting notices, then looks the command up, checks its arguments in their declared order
 * and runs it; the first problem ends the call with an error. Registration must be over by then,
 * since commands_ has no lock.
 */
#include "app/dispatcher.h"

#include "events/settings_notices.h"

namespace velto {

std::string answer(const Json& value) { return dump_compact(value); }

void Dispatcher::add(const std::string& name, std::vector<ArgSpec> args, CommandFn fn) {
    // Adding a name again replaces the earlier command.
    commands_[name] = Command{std::move(args), std::move(fn)};
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, command] : commands_) out.push_back(name);
    return out;
}

Result<std::string> Dispatcher::dispatch(const std::string& name, const Json& args) const {
    // A page that calls is listening: notices left before it was are shown now, ahead of the answer.
    say_settings_notices(app_, state_.config->notices);
    auto it = commands_.find(name);
    if (it == commands_.end()) return fail("command " + name + " not found");
    for (const ArgSpec& spec : it->second.args) {
        // Arguments that are not an object count as missing. A key holding null counts as present,
        // so {"text": null} fails below with "expected a string, found null" where a text is
        // declared.
        const bool present = args.is_object() && args.contains(spec.name);
        if (!present)
            return fail("invalid args `" + std::string(spec.name) + "` for command `" + name +
                        "`: missing required key " + spec.name);
        const Json& value = args.at(spec.name);
        const char* expected = spec.kind == ArgKind::Text && !value.is_string()       ? "a string"
                               : spec.kind == ArgKind::Boolean && !value.is_boolean() ? "a boolean"
                                                                                      : nullptr;
        if (expected)
            return fail("invalid args `" + std::string(spec.name) + "` for command `" + name + "`: expected " +
                        expected + ", found " + value.type_name());
    }
    try {
        return it->second.fn(app_, state_, CommandArgs(args));
    } catch (const std::exception& e) {
        // A command must never take its worker thread down; the page sees the failure instead.
        return fail("command " + name + " failed: " + e.what());
    }
}

}  // namespace velto
