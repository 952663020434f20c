#pragma once
// JSON over nlohmann::json. `Json` keeps object keys sorted (the rule for every free-form value);
// `OrderedJson` keeps insertion order (the config and run-state files follow their records).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dump_compact(const Json& value);
// Two-space indented text, no trailing newline.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// How deeply arrays and objects may nest in a text from outside. Copying, printing and comparing
// a value recurse once per level, so a deeper text is refused before anything walks it.
inline constexpr int kMaxValueDepth = 512;  // free-form values: messages, answers, bodies
inline constexpr int kMaxRecordDepth = 64;  // stored records: settings and state files

// True when arrays and objects in `text` nest deeper than `limit` (strings are skipped).
bool nests_deeper_than(std::string_view text, int limit);

// Parses one JSON text nested at most kMaxValueDepth deep. Never throws.
std::optional<Json> parse_json(std::string_view text);
// The parser's description of why `text` does not parse (empty when it does).
std::string parse_error_text(std::string_view text);

// Parses a stored record: like parse_json, but nested at most kMaxRecordDepth deep, and a key
// present twice in any object rejects the text.
std::optional<Json> parse_strict(std::string_view text);

// The member `key` of `object`; nothing when it is absent or `object` is not an object.
const Json* member(const Json& object, std::string_view key);

// Reading a member of a record object: absent, present with the right type, or of the wrong type.
enum class Field { Absent, Ok, WrongType };

Field read_text(const Json& object, std::string_view key, std::string& out);
Field read_bool(const Json& object, std::string_view key, bool& out);
// An unsigned integer: a negative, fractional or text value is the wrong type.
Field read_u64(const Json& object, std::string_view key, std::uint64_t& out);

// Members of a free-form object read leniently: a missing member and one of another type are alike.
std::string text_or(const Json& object, std::string_view key, std::string fallback = {});

}  // namespace velto
