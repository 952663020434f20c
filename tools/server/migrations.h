#pragma once
// The database's schema as numbered steps, one list per database kind. A database records the last
// step it has; opening a store applies the missing ones, in order, in one transaction. Steps are
// only ever added at the end, never changed once released. Thread-safe (constant data).
#include <span>

#include "tools/server/db.h"

namespace velto::teamserver {

struct Migration {
    int number;
    const char* sql;
};

std::span<const Migration> migrations(Dialect dialect);

// Brings the schema of an open connection up to date. A database newer than this program is refused.
// The caller holds whatever lock keeps other processes out (SQLite's write lock, PostgreSQL's
// advisory lock) and the open transaction around it.
void apply_migrations(Db& db);

}  // namespace velto::teamserver
