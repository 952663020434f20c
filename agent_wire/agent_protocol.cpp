/*
 * Builds the params, results and updates of the agent protocol as JSON values and reads back the
 * few fields one end needs from the other. The builders only shape what they are given and check
 * nothing. The readers check presence and type first, and answer false or nothing when a field
 * does not fit. An update goes inside update_params, and the rpc functions add the envelope around
 * it.
 */
#include "agent_wire/agent_protocol.h"

namespace velto::agent_wire {

Json initialize_params() {
    return {{"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}}},
            {"protocolVersion", kProtocolVersion}};
}

Json initialize_result(const AgentInfo& info, bool load_session) {
    return {{"protocolVersion", kProtocolVersion},
            {"agentCapabilities",
             {{"loadSession", load_session},
              {"promptCapabilities", {{"audio", false}, {"embeddedContext", false}, {"image", false}}}}},
            {"agentInfo", {{"name", info.name}, {"title", info.title}, {"version", info.version}}},
            {"authMethods", Json::array()}};
}

// A missing member at either level, or a value that is not a boolean, such as the text "true",
// counts as no.
bool can_load_session(const Json& result) {
    const Json* caps = member(result, "agentCapabilities");
    const Json* load = caps ? member(*caps, "loadSession") : nullptr;
    return load && load->is_boolean() && load->get<bool>();
}

Json load_session_params(const std::string& session_id, const std::string& cwd) {
    // An explicit array prints as [], where empty braces would become null.
    return {{"cwd", cwd}, {"mcpServers", Json::array()}, {"sessionId", session_id}};
}

Json new_session_params(const std::string& cwd) { return {{"cwd", cwd}, {"mcpServers", Json::array()}}; }

Json new_session_result(const std::string& session_id) { return {{"sessionId", session_id}}; }

// Only the type is checked, so an empty text comes back as an id.
std::optional<std::string> session_id_of(const Json& result) {
    const Json* sid = member(result, "sessionId");
    if (!sid || !sid->is_string()) return std::nullopt;
    return sid->get<std::string>();
}

Json prompt_params(const std::string& session_id, const std::string& text) {
    Json block = Json::object();
    block["text"] = text;
    block["type"] = "text";
    Json params = Json::object();
    // Explicit array() and push_back keep "prompt" a list even with a single block; nested braces
    // would leave the choice of list or object to the library.
    params["prompt"] = Json::array();
    params["prompt"].push_back(std::move(block));
    params["sessionId"] = session_id;
    return params;
}

std::optional<std::string> prompt_text(const Json& prompt) {
    if (!prompt.is_array()) return std::nullopt;
    std::string text;
    for (const auto& block : prompt) {
        if (!block.is_object() || text_or(block, "type") != "text") continue;
        // The separator depends on the text gathered so far: "a", a block of another type and "b"
        // give "a\n\nb", and an empty first block adds no blank line. An empty list gives empty
        // text, not nothing.
        if (!text.empty()) text += "\n\n";
        text += text_or(block, "text");
    }
    return text;
}

Json prompt_result(const char* stop_reason, Json usage) {
    return {{"stopReason", stop_reason}, {"usage", std::move(usage)}};
}

Json cancel_params(const std::string& session_id) { return Json{{"sessionId", session_id}}; }

Json update_params(const std::string& session_id, Json update) {
    return {{"sessionId", session_id}, {"update", std::move(update)}};
}

Json message_chunk(const std::string& text) {
    return {{"sessionUpdate", kMessageChunk}, {"content", {{"type", "text"}, {"text", text}}}};
}

Json user_message_chunk(const std::string& text) {
    return {{"sessionUpdate", kUserMessageChunk}, {"content", {{"type", "text"}, {"text", text}}}};
}

Json tool_call(const std::string& call_id, const std::string& title, const std::string& kind) {
    return {{"sessionUpdate", kToolCall},
            {"toolCallId", call_id},
            {"title", title},
            {"kind", kind},
            {"status", "in_progress"}};
}

// Carries no title or kind; the receiver ties it to the earlier tool_call by "toolCallId".
Json tool_call_update(const std::string& call_id, bool ok) {
    return {{"sessionUpdate", kToolCallUpdate}, {"toolCallId", call_id}, {"status", ok ? "completed" : "failed"}};
}

Json usage_update(Json usage) {
    // Works on its own copy and replaces a kind already there. `usage` must be an object or null,
    // since a key cannot be set on other JSON types.
    usage["sessionUpdate"] = kUsageUpdate;
    return usage;
}

// The id stays a Json value, so it goes back with the type it came with.
Json permission_selected(const Json& option_id) {
    return {{"outcome", {{"optionId", option_id}, {"outcome", "selected"}}}};
}

Json permission_cancelled() { return {{"outcome", {{"outcome", "cancelled"}}}}; }

Json read_text_file_result(std::string content) { return {{"content", std::move(content)}}; }

Json write_text_file_result() { return Json::object(); }

}  // namespace velto::agent_wire
