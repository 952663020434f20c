/*
 * Gives each TestDatabase a randomly named database in the cluster whose URL is the first line of
 * a state file. name_ stays set only if creation succeeded, and the destructor drops nothing when
 * it is empty.
 */
#include "tests/team_server/test_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fstream>

#include "team_server/accounts/secrets.h"

namespace velto::teamserver::test {
namespace {

bool run_sql(const std::string& url, const std::string& sql, std::string& error) {
    PGconn* conn = PQconnectdb(url.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult* res = PQexec(conn, sql.c_str());
        // Only statements that return no rows count as success; a SELECT would be reported as
        // failed.
        ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        if (!ok) error = PQresultErrorMessage(res);
        PQclear(res);
    } else {
        error = PQerrorMessage(conn);
    }
    PQfinish(conn);
    return ok;
}

}  // namespace

TestDatabase::TestDatabase() {
    std::ifstream state(VELTO_PG_STATE);
    std::getline(state, cluster_);
    if (cluster_.empty()) {
        ADD_FAILURE() << "no test PostgreSQL cluster (" << VELTO_PG_STATE
                      << "): run these tests through ctest, which starts one";
        return;
    }
    name_ = "velto_test_" + random_hex(8);
    std::string error;
    if (!run_sql(cluster_, "CREATE DATABASE " + name_, error)) {
        ADD_FAILURE() << "cannot create a test database: " << error;
        name_.clear();
        return;
    }
    const auto at = cluster_.find("/postgres?");
    // Skips the nine characters of "/postgres" but keeps the "?", so "/postgres?x=1" becomes
    // "/velto_test_ab?x=1".
    url_ = cluster_.substr(0, at) + "/" + name_ + cluster_.substr(at + 9);
}

TestDatabase::~TestDatabase() {
    if (name_.empty()) return;
    std::string error;
    // FORCE ends connections still open, which would otherwise block the drop.
    if (!run_sql(cluster_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", error))
        ADD_FAILURE() << "cannot drop the test database: " << error;
}

}  // namespace velto::teamserver::test
