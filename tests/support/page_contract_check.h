#pragma once
// Judges JSON values against the page contract (core/page_contract.json): a command's answer or an
// event's payload as the page receives it, strictly (every required member there, no member the
// declaration does not name). Thread-safe; the declaration, compiled in, is parsed once.
#include <optional>
#include <string>

#include "common/json.h"

namespace velto::test {

// The declaration itself.
const Json& page_contract();

// What is wrong with `value` as a value of `type`, naming where; empty when it fits.
std::string contract_misfit(const Json& type, const Json& value, const std::string& where = "");
// The same for a command's answer and an event's payload; an undeclared name is a misfit too.
std::string reply_misfit(const std::string& command, const Json& reply);
std::string event_misfit(const std::string& event, const Json& payload);

// Which alternative of a one_of type the value fits, counted from 0; none when it fits none
// (or the type is no one_of).
std::optional<std::size_t> fitting_alternative(const Json& type, const Json& value);

}  // namespace velto::test
