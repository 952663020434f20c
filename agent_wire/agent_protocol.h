#pragma once
// The agent protocol's messages, as the app's client and zeph both send and read them: the method
// names, the session update kinds and stop reasons, and the params and results of each call.
// Pure functions; thread-safe.
#include <optional>
#include <string>

#include "common/json.h"

namespace velto::agent_wire {

inline constexpr int kProtocolVersion = 1;

// Methods the client calls.
inline constexpr const char* kInitialize = "initialize";
inline constexpr const char* kSessionNew = "session/new";
inline constexpr const char* kSessionLoad = "session/load";  // only when the agent can load sessions
inline constexpr const char* kSessionPrompt = "session/prompt";
inline constexpr const char* kSessionCancel = "session/cancel";  // a notification
// What the agent sends: its updates (notifications) and its requests to the client.
inline constexpr const char* kSessionUpdate = "session/update";
inline constexpr const char* kRequestPermission = "session/request_permission";
inline constexpr const char* kReadTextFile = "fs/read_text_file";
inline constexpr const char* kWriteTextFile = "fs/write_text_file";

// The "sessionUpdate" kinds of a turn's updates.
inline constexpr const char* kMessageChunk = "agent_message_chunk";
// The user's words of an earlier turn, as a loaded session replays them.
inline constexpr const char* kUserMessageChunk = "user_message_chunk";
inline constexpr const char* kToolCall = "tool_call";
inline constexpr const char* kToolCallUpdate = "tool_call_update";
inline constexpr const char* kUsageUpdate = "usage_update";

// Why a turn ended, in a prompt's result.
inline constexpr const char* kEndTurn = "end_turn";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kMaxTurnRequests = "max_turn_requests";

// "initialize": the client offers file reads and writes; the agent names itself.
Json initialize_params();
struct AgentInfo {
    std::string name;
    std::string title;
    std::string version;
};
// `load_session`: the agent announces that it can load a session it kept.
Json initialize_result(const AgentInfo& info, bool load_session);
// Whether an "initialize" result announces session loading.
bool can_load_session(const Json& result);

// "session/new" in a folder; its result names the session.
Json new_session_params(const std::string& cwd);
Json new_session_result(const std::string& session_id);
// The session id of a "session/new" result, when it holds a text one.
std::optional<std::string> session_id_of(const Json& result);

// "session/load" of a kept session in a folder; the agent replays its turns as updates before it
// answers.
Json load_session_params(const std::string& session_id, const std::string& cwd);

// "session/prompt": one text block.
Json prompt_params(const std::string& session_id, const std::string& text);
// The text blocks of a prompt's "prompt" member joined by a blank line; nothing when it is not a list.
std::optional<std::string> prompt_text(const Json& prompt);
Json prompt_result(const char* stop_reason, Json usage);

// "session/cancel" and the "session/update" that carries one update of a session.
Json cancel_params(const std::string& session_id);
Json update_params(const std::string& session_id, Json update);

// The updates.
Json message_chunk(const std::string& text);
Json user_message_chunk(const std::string& text);
Json tool_call(const std::string& call_id, const std::string& title, const std::string& kind);  // in progress
Json tool_call_update(const std::string& call_id, bool ok);                                     // completed or failed
// `usage` with its kind added.
Json usage_update(Json usage);

// The answers to the agent's requests: a permission's outcome, a file's text, a done write.
Json permission_selected(const Json& option_id);
Json permission_cancelled();
Json read_text_file_result(std::string content);
Json write_text_file_result();

}  // namespace velto::agent_wire
