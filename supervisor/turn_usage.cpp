/*
 * Turns the usage JSON of a turn into a status line and a chat event. Everything goes through
 * cost_amount and usage_tokens, which return nullopt for missing or malformed figures, so these
 * drop out instead of showing as zero.
 */
#include "supervisor/turn_usage.h"

#include <cmath>
#include <cstdio>

namespace velto {
namespace {

std::optional<double> cost_amount(const Json& usage) {
    if (!usage.is_object() || !usage.contains("cost")) return std::nullopt;
    const Json& cost = usage["cost"];
    if (!cost.is_object() || !cost.contains("amount") || !cost["amount"].is_number()) return std::nullopt;
    const double amount = cost["amount"].get<double>();
    // Written as !(amount > 0) so that NaN is refused along with zero and negatives; isfinite then
    // stops infinity.
    if (!(amount > 0) || !std::isfinite(amount)) return std::nullopt;
    return amount;
}

}  // namespace

std::string cost_line(const Json& usage) {
    const auto amount = cost_amount(usage);
    if (!amount) return {};
    char figure[64];
    // An amount of 0.0234 becomes "2.3 cents".
    std::snprintf(figure, sizeof figure, "%.1f", *amount * 100);
    return std::string("that answer cost about ") + figure + " cents";
}

std::optional<std::uint64_t> usage_tokens(const Json& usage) {
    if (!usage.is_object()) return std::nullopt;
    // Order matters: the first key that reads as a valid number wins.
    for (const char* key : {"used", "totalTokens", "total_tokens"}) {
        std::uint64_t n = 0;
        if (read_u64(usage, key, n) == Field::Ok) return n;
    }
    return std::nullopt;
}

std::string tokens_line(const Json& usage) {
    // A known cost silences the token line, so a turn never gets both; usage_payload may still
    // carry both.
    if (cost_amount(usage)) return {};
    const auto tokens = usage_tokens(usage);
    if (!tokens) return {};
    return "that answer used " + std::to_string(*tokens) + (*tokens == 1 ? " token" : " tokens");
}

Json usage_payload(const Json& usage) {
    Json payload = Json::object();
    if (const auto amount = cost_amount(usage)) payload["cents"] = *amount * 100;
    if (const auto tokens = usage_tokens(usage)) payload["tokens"] = *tokens;
    return payload;
}

void show_usage(AppHandle& app, const Json& usage) {
    if (Json payload = usage_payload(usage); !payload.empty()) app.emit_event("velto-chat-usage", payload);
}

}  // namespace velto
