/*
 * Wraps the JSON library for text from outside: a flat scan measures nesting before the parser
 * builds a value, and bad input comes back as an empty optional or an error text. parse_strict
 * also listens to parser events to find repeated keys. The typed readers all look members up
 * through member().
 */
#include "common/json.h"

#include <set>
#include <vector>

namespace velto {

// An indent of -1 keeps everything on one line, false leaves non-ASCII text unescaped, and replace
// puts U+FFFD where the default handler would throw.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// One pass without recursion, so deep input costs no stack. With limit 2, "[[1]]" passes and "[[["
// is refused at its third bracket. This does not validate: a stray closer may take depth below
// zero, but the parser stops at that closer anyway.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string and brackets after it
            // stay ignored.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

std::optional<Json> parse_json(std::string_view text) {
    if (nests_deeper_than(text, kMaxValueDepth)) return std::nullopt;
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string parse_error_text(std::string_view text) {
    // The same limit as parse_json, so a text refused there for its depth gets a reason here.
    if (nests_deeper_than(text, kMaxValueDepth))
        return "nested deeper than " + std::to_string(kMaxValueDepth) + " levels";
    try {
        const Json parsed = Json::parse(text);
        (void)parsed;
        return {};
    } catch (const Json::exception& e) {
        return e.what();
    }
}

std::optional<Json> parse_strict(std::string_view text) {
    if (nests_deeper_than(text, kMaxRecordDepth)) return std::nullopt;
    // One key set for each open object, innermost last. {"a":{"a":1}} passes because the two keys
    // land in different sets; in {"a":1,"a":2} the second insert fails and sets duplicate.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    auto on_event = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: keys.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
                break;
            default: break;
        }
        // Returning false would drop the element from the result; the verdict waits in duplicate
        // until parsing ends.
        return true;
    };
    Json value = Json::parse(text, on_event, /*allow_exceptions=*/false);
    if (duplicate || value.is_discarded()) return std::nullopt;
    return value;
}

// The pointer leads into object and holds only while that object lives and keeps the member.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// out is written only on Ok, here and in the readers below, so a default set by the caller
// survives the other outcomes.
Field read_text(const Json& object, std::string_view key, std::string& out) {
    const Json* v = member(object, key);
    if (!v) return Field::Absent;
    if (!v->is_string()) return Field::WrongType;
    out = v->get<std::string>();
    return Field::Ok;
}

Field read_bool(const Json& object, std::string_view key, bool& out) {
    const Json* v = member(object, key);
    if (!v) return Field::Absent;
    if (!v->is_boolean()) return Field::WrongType;
    out = v->get<bool>();
    return Field::Ok;
}

Field read_u64(const Json& object, std::string_view key, std::uint64_t& out) {
    const Json* v = member(object, key);
    if (!v) return Field::Absent;
    if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
        return Field::Ok;
    }
    // The parser stores 7 as unsigned, but a value built in code from an int is signed and arrives
    // here. -1 and 7.0 fall through to WrongType.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(v->get<std::int64_t>());
        return Field::Ok;
    }
    return Field::WrongType;
}

std::string text_or(const Json& object, std::string_view key, std::string fallback) {
    const Json* v = member(object, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

}  // namespace velto
