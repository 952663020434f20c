#pragma once
// The chat's side of the conversation kept across restarts: which session the live agent opens
// (the kept one when the agent can load it, else a new one, and then a line that says the agent
// starts fresh) and each chat turn as the window showed it, recorded as it ends. Quiet tasks are
// not part of it. Called on the loop's thread, and on the thread that starts the live agent.
#include <cstdint>
#include <optional>
#include <string>

#include "agent/agent_client.h"
#include "core/app_handle.h"
#include "state/config.h"
#include "state/conversation.h"

namespace velto {

inline constexpr const char* kStartsFreshLine =
    "Your agent starts fresh: it does not remember the conversation above, which stays here for you to read.";

// Which agent a kept session belongs to: its command line ("zeph" for zeph), never its variables.
std::string agent_key(const AgentCommand& agent);

// Opens the session of the chat on `client`: the kept one when the agent announced it can load a
// session and the last turn ran in one of this agent and workspace; else a new one. With `say`,
// a new session under a conversation whose last record is a turn adds the starts-fresh line to
// the conversation and sends it to the window ("velto-chat-note").
Status open_chat_session(AppHandle& app, AgentClient& client, const Config& config, bool say = true);

// One chat turn as the window shows it, gathered while it streams. Owned by the loop's thread.
class TurnRecord {
public:
    TurnRecord(std::string user, std::uint64_t conversation) : user_(std::move(user)), conversation_(conversation) {}
    void text(const std::string& chunk);
    void step(const Json& entry);
    void usage(Json payload) { usage_ = std::move(payload); }
    // Adds the turn to the kept conversation, unless New conversation came since it began.
    // `outcome` is one of conversation_outcome's words; `sentence` says why it failed or stopped.
    void keep(AppHandle& app, const char* outcome, const std::string& sentence,
              std::optional<AgentSession> session) const;

private:
    std::string user_;
    std::uint64_t conversation_;
    Json parts_ = Json::array();
    std::size_t text_bytes_ = 0;
    Json usage_ = Json::object();
};

}  // namespace velto
