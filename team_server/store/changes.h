#pragma once
// News for a machine's held plan request (a task queued, a pause, a link or a brand), told to every
// server process that shares the database once the step that made it commits: on PostgreSQL a
// NOTIFY on kChangesChannel, on SQLite a row in "changes" that each server watches for (see
// Store::watch_changes). Runs inside a Store step; throws DbError on database failure.
#include <cstdint>

#include "team_server/store/db.h"

namespace velto::teamserver {

inline constexpr const char* kChangesChannel = "velto_changes";
// The rows of "changes" kept for the servers that watch them; older ones are dropped as new come.
inline constexpr std::int64_t kChangesKept = 10'000;

void note_machine_changed(Db& db, std::int64_t machine_id);

}  // namespace velto::teamserver
