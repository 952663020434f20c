/*
 * Wraps calls, notifications and answers in JSON-RPC envelopes, tells incoming messages apart by
 * the members they carry, and keeps late answers by id. Request and answer exclude each other: a
 * message with a "result" or "error" is an answer even if it also names a method.
 */
#include "agent_wire/json_rpc.h"

namespace velto::rpc {

namespace {
constexpr const char* kVersion = "2.0";
}  // namespace

Json request(const Json& id, std::string_view method, Json params) {
    return Json{{"id", id}, {"jsonrpc", kVersion}, {"method", method}, {"params", std::move(params)}};
}

Json notification(std::string_view method, Json params) {
    return Json{{"jsonrpc", kVersion}, {"method", method}, {"params", std::move(params)}};
}

Json result(const Json& id, Json value) {
    return Json{{"id", id}, {"jsonrpc", kVersion}, {"result", std::move(value)}};
}

Json error(const Json& id, ErrorCode code, std::string message) {
    return Json{{"error", {{"code", static_cast<int>(code)}, {"message", std::move(message)}}},
                {"id", id},
                {"jsonrpc", kVersion}};
}

bool is_request(const Json& message) {
    const Json* method = member(message, "method");
    return method && method->is_string() && member(message, "id") && !is_answer(message);
}

bool is_answer(const Json& message) { return member(message, "result") || member(message, "error"); }

std::optional<std::uint64_t> answer_id(const Json& message) {
    if (!is_answer(message)) return std::nullopt;
    std::uint64_t id = 0;
    if (read_u64(message, "id", id) != Field::Ok) return std::nullopt;
    return id;
}

bool is_usable_id(const Json& id) { return id.is_string() || id.is_number() || id.is_null(); }

std::uint64_t CallIds::next() {
    // Incremented before use, so the first id is 1.
    const std::uint64_t id = ++last_;
    set_aside_.erase(id);
    return id;
}

void CallIds::set_aside(std::uint64_t id, Json answer) {
    set_aside_[id] = std::move(answer);
    // The map is sorted by id, so begin() is the lowest. With ids 10 to 265 held, adding 3 makes
    // 257 entries and drops 3 itself.
    if (set_aside_.size() > kMaxSetAside) set_aside_.erase(set_aside_.begin());
}

}  // namespace velto::rpc
