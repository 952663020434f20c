/*
 * Decides from the kept records whether the agent reloads the last named session or opens a new
 * one, and gathers each streamed turn into a record. Text chunks and steps go into one ordered
 * list, which `keep` stores with the session the turn ran in; the next start compares that
 * session's agent and folder with the settings before loading it.
 */
#include "supervisor/kept_conversation.h"

#include "common/clock.h"
#include "common/utf8.h"

namespace velto {

// Compared as a whole string, so a changed, added or reordered argument stops the kept session
// from matching.
std::string agent_key(const AgentCommand& agent) {
    if (agent.is_zeph()) return "zeph";
    std::string key = agent.program;
    for (const auto& arg : agent.args) key += " " + arg;
    return key;
}

Status open_chat_session(AppHandle& app, AgentClient& client, const Config& config, bool say) {
    const std::vector<ConversationRecord> kept = app.activity().conversation.read();
    const std::optional<AgentSession> last = last_session(kept);
    if (last && client.can_load_session() && last->agent == agent_key(config.agent) && last->cwd == config.workspace) {
        if (client.load_session(last->id, config.workspace)) return ok_status();
        // A session the agent no longer has: it starts a new one.
    }
    auto opened = client.new_session(config.workspace);
    if (!opened) return opened.failure();
    // Once the note is recorded it is the newest record, so another fresh start before the next
    // turn adds no second note.
    if (say && ends_with_turn(kept)) {
        ConversationRecord note{
            .kind = ConversationRecord::Kind::Note, .at = now_epoch(), .sentence = kStartsFreshLine};
        (void)app.activity().conversation.record(note);
        app.emit_event("velto-chat-note", Json{{"text", kStartsFreshLine}});
    }
    return ok_status();
}

void TurnRecord::text(const std::string& chunk) {
    if (chunk.empty() || text_bytes_ >= kConversationTextBytes) return;
    // The byte budget spans all the text of the turn: with 262,140 of 262,144 bytes used, a
    // 10-byte chunk adds at most 4.
    const std::string kept = cut_bytes(chunk, kConversationTextBytes - text_bytes_);
    text_bytes_ += kept.size();
    // Only a step ends a stretch: chunks "a", "b", a step, then "c" become "ab", the step, "c".
    if (!parts_.empty() && parts_.back().contains("text")) {
        parts_.back()["text"].get_ref<std::string&>() += kept;
        return;
    }
    if (parts_.size() < kConversationParts) parts_.push_back({{"text", kept}});
}

void TurnRecord::step(const Json& entry) {
    const std::string id = text_or(entry, "id");
    if (id.empty()) return;
    // A step sent again replaces its entry where it first showed.
    for (Json& part : parts_) {
        const Json* step = member(part, "step");
        if (step && text_or(*step, "id") == id) {
            part["step"] = entry;
            return;
        }
    }
    // The cap bars new entries only: at 128 parts a known step is still replaced above, and a text
    // part at the end still grows.
    if (parts_.size() < kConversationParts) parts_.push_back({{"step", entry}});
}

void TurnRecord::keep(AppHandle& app, const char* outcome, const std::string& sentence,
                      std::optional<AgentSession> session) const {
    ConversationRecord record{.kind = ConversationRecord::Kind::Turn,
                              .at = now_epoch(),
                              .user = user_,
                              .parts = parts_,
                              .usage = usage_,
                              .outcome = outcome,
                              .sentence = sentence,
                              .session = std::move(session)};
    // A turn that cannot be kept still happened; the window shows it until it closes.
    (void)app.activity().conversation.record(record, conversation_);
}

}  // namespace velto
