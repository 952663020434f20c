#pragma once
// The chat kept on the machine, so that the window shows it again after a restart and the agent
// can go on with it: HOME/.velto/conversation.jsonl, one record a line, oldest first, written as
// each turn ends. A turn holds the user's words, the reply as it ended (its stretches of text and
// the agent's steps between them, in order), what it cost, how it ended (with its sentence when it
// failed or was stopped) and the agent's session it ran in; a note is a line of the app's own
// ("your agent starts fresh"). The newest kConversationRecords records within kConversationBytes
// are kept, cut at whole records; a torn record is skipped.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velto {

inline constexpr std::size_t kConversationRecords = 200;
inline constexpr std::size_t kConversationBytes = 2u << 20;
// What one turn keeps at most: the user's words, the reply, and its steps with their detail.
inline constexpr std::size_t kConversationTextBytes = 256 * 1024;
inline constexpr std::size_t kConversationParts = 128;
inline constexpr std::size_t kConversationStepDetailBytes = 4 * 1024;

namespace conversation_outcome {
inline constexpr const char* kDone = "done";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kStopped = "stopped";
}  // namespace conversation_outcome

// The agent's session a turn ran in: its id, which agent (its command line) and in which folder.
struct AgentSession {
    std::string id;
    std::string agent;
    std::string cwd;
    bool operator==(const AgentSession&) const = default;
};

struct ConversationRecord {
    enum class Kind { Turn, Note };
    Kind kind = Kind::Turn;
    std::uint64_t at = 0;
    std::string user;
    // The reply in order: {"text"} for a stretch of words, {"step"} for one of the agent's steps
    // as the window showed it ({"id", "title", "kind", "status", "detail"?, "detail_kind"?}).
    Json parts = Json::array();
    // {"cents"?, "tokens"?} as the window showed them; empty when unknown.
    Json usage = Json::object();
    std::string outcome = conversation_outcome::kDone;
    // A failed or stopped turn's sentence; a note's text.
    std::string sentence;
    std::optional<AgentSession> session;
};

std::filesystem::path conversation_path();

// The file, its lock and which conversation it holds: New conversation starts another, and a
// turn of the one before that ends late is not added to it. Thread-safe; one per running app.
class ConversationFile {
public:
    // Every record that reads, oldest first.
    std::vector<ConversationRecord> read();
    // Which conversation the file holds now.
    std::uint64_t current();
    // Adds a record (its texts cut to the bounds above), dropping the oldest past the file's
    // bounds; only while the file still holds conversation `of`, when given. False when skipped.
    Result<bool> record(const ConversationRecord& record, std::optional<std::uint64_t> of = std::nullopt);
    // Empties the file and starts another conversation.
    Status clear();

private:
    std::mutex mu_;
    std::uint64_t current_ = 0;
};

// The session of the newest turn that names one.
std::optional<AgentSession> last_session(const std::vector<ConversationRecord>& records);
// True when the newest record is a turn: the conversation has words a fresh agent does not know.
bool ends_with_turn(const std::vector<ConversationRecord>& records);

// A record as its line holds it, and back (nothing when the line is not one).
Json conversation_json(const ConversationRecord& record);
std::optional<ConversationRecord> conversation_record(const Json& line);

}  // namespace velto
