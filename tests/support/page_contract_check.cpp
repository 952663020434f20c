/*
 * Walks a JSON value and its declared type side by side and returns the first mismatch as text, or
 * an empty string when the value fits. contract_misfit picks the check by the form of the type,
 * and arrays, objects and alternatives lead back into it for their parts. The path grows on the
 * way down, so a message names the exact spot. Replies and events enter through a lookup by name
 * in the declaration, which is parsed on first use and then shared.
 */
#include "tests/support/page_contract_check.h"

#include "tests/support/page_contract_text.h"

namespace velto::test {

const Json& page_contract() {
    static const Json declaration = Json::parse(kPageContractText);
    return declaration;
}

namespace {

std::string at(const std::string& where) { return where.empty() ? "the value" : where; }

// A name outside this list fits no value, because the last branch accepts only "any"; "any" itself
// takes everything, null included.
std::string basic_misfit(const std::string& name, const Json& value, const std::string& where) {
    const bool fits = name == "text"      ? value.is_string()
                      : name == "boolean" ? value.is_boolean()
                      : name == "number"  ? value.is_number()
                      : name == "null"    ? value.is_null()
                                          : name == "any";
    if (fits) return {};
    return at(where) + " should be " + name + ", not " + value.dump();
}

std::string word_misfit(const Json& type, const Json& value, const std::string& where) {
    const std::string list = type.at("word").get<std::string>();
    if (!value.is_string()) return at(where) + " should be a " + list + " word, not " + value.dump();
    const std::string& word = value.get_ref<const std::string&>();
    // Comes before the list lookup, so an allowed empty word need not be declared among the
    // values. An open list accepts any string, even an empty one without or_empty.
    if (word.empty() && type.value("or_empty", false)) return {};
    const Json& words = page_contract().at("words").at(list);
    if (words.value("open", false)) return {};
    for (const Json& declared : words.at("values"))
        if (declared == word) return {};
    return at(where) + ": \"" + word + "\" is no declared " + list + " word";
}

std::string object_misfit(const Json& type, const Json& value, const std::string& where) {
    if (!value.is_object()) return at(where) + " should be an object, not " + value.dump();
    const Json& required = type.at("object");
    // An optional member may be absent, but once present it is judged like a required one: null
    // passes only if its type allows null.
    const Json optional = type.value("optional", Json::object());
    for (const auto& [key, member] : required.items()) {
        if (!value.contains(key)) return at(where) + " lacks \"" + key + "\"";
        if (auto wrong = contract_misfit(member, value.at(key), where + "." + key); !wrong.empty()) return wrong;
    }
    // The second pass starts from the value's own members, which is how undeclared ones are found;
    // required ones were already judged above.
    for (const auto& [key, member] : value.items()) {
        if (required.contains(key)) continue;
        if (!optional.contains(key)) return at(where) + " has the undeclared member \"" + key + "\"";
        if (auto wrong = contract_misfit(optional.at(key), member, where + "." + key); !wrong.empty()) return wrong;
    }
    return {};
}

}  // namespace

std::string contract_misfit(const Json& type, const Json& value, const std::string& where) {
    if (type.is_string()) return basic_misfit(type.get<std::string>(), value, where);
    if (type.contains("const")) {
        if (value == type.at("const")) return {};
        return at(where) + " should be " + type.at("const").dump() + ", not " + value.dump();
    }
    if (type.contains("word")) return word_misfit(type, value, where);
    if (type.contains("array")) {
        if (!value.is_array()) return at(where) + " should be an array, not " + value.dump();
        for (std::size_t i = 0; i < value.size(); ++i)
            if (auto wrong = contract_misfit(type.at("array"), value[i], where + "[" + std::to_string(i) + "]");
                !wrong.empty())
                return wrong;
        return {};
    }
    if (type.contains("object")) return object_misfit(type, value, where);
    // Tests whether an index came back, not its number, so a fit with alternative 0 counts.
    if (fitting_alternative(type, value)) return {};
    std::string why = at(where) + " fits none of its alternatives:";
    // Judged again with the path, since the search above discards its messages; the text then
    // gives one reason per alternative.
    for (const Json& alternative : type.at("one_of")) why += "\n  " + contract_misfit(alternative, value, where);
    return why;
}

// The first fit wins, so order matters: with "any" before "text", a string gives 0.
std::optional<std::size_t> fitting_alternative(const Json& type, const Json& value) {
    if (!type.is_object() || !type.contains("one_of")) return std::nullopt;
    const Json& alternatives = type.at("one_of");
    for (std::size_t i = 0; i < alternatives.size(); ++i)
        if (contract_misfit(alternatives[i], value).empty()) return i;
    return std::nullopt;
}

std::string reply_misfit(const std::string& command, const Json& reply) {
    const Json& commands = page_contract().at("commands");
    if (!commands.contains(command)) return "\"" + command + "\" is no declared command";
    // The command name starts the path: a bad first entry of a member "items" is reported at
    // command.items[0].
    return contract_misfit(commands.at(command).at("reply"), reply, command);
}

std::string event_misfit(const std::string& event, const Json& payload) {
    const Json& events = page_contract().at("events");
    if (!events.contains(event)) return "\"" + event + "\" is no declared event";
    return contract_misfit(events.at(event).at("payload"), payload, event);
}

}  // namespace velto::test
