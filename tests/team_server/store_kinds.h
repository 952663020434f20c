#pragma once
// The two stores the same tests run against: the data folder's SQLite file and a PostgreSQL database
// of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "tests/team_server/test_database.h"

namespace velto::teamserver::test {

enum class StoreKind { Sqlite, Postgres };

inline void PrintTo(StoreKind kind, std::ostream* out) {
    *out << (kind == StoreKind::Sqlite ? "SQLite" : "PostgreSQL");
}

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "sqlite" : "postgresql";
}

// The database text for the kind ("" for SQLite); the PostgreSQL database lives as long as `holder`.
inline std::string database_for(StoreKind kind, std::unique_ptr<TestDatabase>& holder) {
    if (kind == StoreKind::Sqlite) return {};
    holder = std::make_unique<TestDatabase>();
    return holder->url();
}

}  // namespace velto::teamserver::test

#define VELTO_BOTH_STORES(suite)                                                                \
    INSTANTIATE_TEST_SUITE_P(Stores, suite,                                                     \
                             ::testing::Values(::velto::teamserver::test::StoreKind::Sqlite,    \
                                               ::velto::teamserver::test::StoreKind::Postgres), \
                             ::velto::teamserver::test::store_kind_name)
