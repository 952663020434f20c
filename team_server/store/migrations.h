#pragma once
// The database's schema as numbered steps, one text for both databases. A database records the last
// step it has; opening a store applies the missing ones, in order, in one transaction. Steps are
// only ever added at the end, never changed once released. Thread-safe (constant data).
//
// The few types the two databases spell differently are marked in the text: {id} is a row id that
// the database assigns, {int64} a 64-bit integer (times, references to ids).
#include <span>
#include <string>

#include "team_server/store/db.h"

namespace velto::teamserver {

struct Migration {
    int number;
    const char* sql;
};

std::span<const Migration> migrations();
// The step's SQL as `dialect` spells it.
std::string migration_sql(const Migration& step, Dialect dialect);

// Brings the schema of an open connection up to date. A database newer than this program is refused.
// The caller holds whatever lock keeps other processes out (SQLite's write lock, PostgreSQL's
// advisory lock) and the open transaction around it.
void apply_migrations(Db& db);

}  // namespace velto::teamserver
