#pragma once
// A database of its own in the PostgreSQL cluster the test run started (the ctest fixture
// "postgresql"), dropped at the end of the test.
#include <string>

namespace velto::teamserver::test {

class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // "postgresql://…" for this database; empty (and the test failed) when there is no cluster.
    const std::string& url() const { return url_; }

private:
    std::string cluster_;
    std::string name_;
    std::string url_;
};

}  // namespace velto::teamserver::test
