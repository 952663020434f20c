#pragma once
// What a turn's usage figures tell the window: its cost when the agent names one, else the tokens
// it used. Free functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "core/app_handle.h"

namespace velto {

// "that answer cost about N.N cents" for a cost.amount above 0; empty otherwise.
std::string cost_line(const Json& usage);
// The tokens the turn used: "used", else "totalTokens" or "total_tokens"; whole numbers only.
std::optional<std::uint64_t> usage_tokens(const Json& usage);
// "that answer used N tokens" when there is no cost line and the usage names tokens; else empty.
std::string tokens_line(const Json& usage);
// {"cents"?, "tokens"?}: what the window shows of the usage; empty when neither is known.
Json usage_payload(const Json& usage);
// "velto-chat-usage" {"cents"?, "tokens"?} for the reply just finished; nothing when neither is known.
void show_usage(AppHandle& app, const Json& usage);

}  // namespace velto
