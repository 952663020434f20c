#pragma once
// The sessions zeph keeps, so that a client may load one after a restart: each session's
// conversation with the model in HOME/.zeph/sessions/<id>.jsonl, one record a turn (the turn's
// messages), the newest kKeptTurns turns within kKeptBytes, and at most kKeptSessions files, the
// least recently written going first. Owner-only, never through a link; a torn record is skipped.
// Stateless; a session is written by one thread at a time.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace velto::zeph {

inline constexpr std::size_t kKeptTurns = 200;
inline constexpr std::size_t kKeptBytes = 2u << 20;
inline constexpr std::size_t kKeptSessions = 50;
// A message's text past this is kept cut, so one large tool result does not push out whole turns.
inline constexpr std::size_t kKeptMessageBytes = 64 * 1024;

std::filesystem::path sessions_dir();

// Ids zeph gives: "zeph-" and 16 hexadecimal digits. No other name is ever looked up on disk.
bool is_session_id(const std::string& id);

// Adds one turn's messages to the session's file.
Status keep_turn(const std::string& session_id, const Json& messages);

// The kept turns of a session, oldest first (each a list of messages); nothing when the session
// was never kept or its file holds no turn that reads.
std::optional<Json> kept_turns(const std::string& session_id);

}  // namespace velto::zeph
