// The store's contract, the same on SQLite and PostgreSQL: steps are all or nothing, concurrent steps
// never see each other half done, the schema is brought up to date by numbered steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "team_server/accounts/accounts.h"
#include "team_server/desk/machines.h"
#include "team_server/store/migrations.h"
#include "team_server/store/pg_db.h"
#include "team_server/store/sqlite_db.h"
#include "team_server/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/team_server/store_kinds.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

// Each test runs once per StoreKind. The folder and the database text stay the same through a
// test, so every open() and connect() in it reaches the same records.
class StoreContract : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        database = database_for(GetParam(), pg);
        if (GetParam() == StoreKind::Postgres) {
            // An empty database text selects SQLite, so without this stop the PostgreSQL run could
            // pass without ever touching PostgreSQL.
            ASSERT_FALSE(database.empty());
        }
    }

    // Returns null after recording the failure, so callers must assert the result before using it.
    std::unique_ptr<Store> open(std::size_t connections = 8) {
        auto store = Store::open(StoreLocation{dir.path(), database, connections});
        EXPECT_TRUE(store) << (store ? "" : store.error());
        return store ? std::move(*store) : nullptr;
    }

    // A bare connection, for arranging a database as an older program left it.
    std::unique_ptr<Db> connect() {
        if (GetParam() == StoreKind::Sqlite) return SqliteDb::open(dir.path() / "velto-server.db");
        return PgDb::connect(database);
    }

    // SQLite keeps the version as one number in the file itself, PostgreSQL as one row per applied
    // step, of which the highest counts. -1 means that the query gave no row.
    int schema_version(Db& db) {
        auto q = db.query(GetParam() == StoreKind::Sqlite ? "PRAGMA user_version"
                                                          : "SELECT MAX(version) FROM schema_migrations");
        return q.next() ? static_cast<int>(q.integer(0)) : -1;
    }

    velto::test::TempDir dir;
    // Dropped with the fixture, after the stores and connections, which are locals of the test
    // bodies, have closed. Stays null for SQLite.
    std::unique_ptr<TestDatabase> pg;
    std::string database;
};

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 must arrive
    // as unsigned char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

VELTO_BOTH_STORES(StoreContract);

// Sixteen threads run 40 steps each on one store, and a step throws when (t + i) is divisible by
// 3. Of the 640 steps 214 fail and 426 must remain, so a rollback that reached into a neighbour's
// step, or missed its own, shows in the count or in the summaries.
TEST_P(StoreContract, a_failing_step_among_concurrent_ones_undoes_only_itself) {
    auto store = open();
    ASSERT_TRUE(store);
    auto machine = store->transact([](Db& db) {
        const auto token = add_token(db, "t", 1);
        return touch_machine(db, token.id, "m", 1);
    });
    ASSERT_TRUE(machine);

    constexpr int kThreads = 16;
    constexpr int kSteps = 40;
    std::atomic<int> kept{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSteps; ++i) {
                const bool fails = (t + i) % 3 == 0;
                const std::string summary = std::to_string(t) + "/" + std::to_string(i) + (fails ? " undone" : " kept");
                auto done = store->transact([&](Db& db) {
                    // The event is written before the throw, so that the failing step has
                    // something to undo.
                    store_events(db, *machine, {LogEvent{"log", summary, "", ""}}, 1);
                    if (fails) throw std::runtime_error("the step broke");
                    return true;
                });
                if (fails) {
                    EXPECT_FALSE(done);
                    if (!done) {
                        // The exception's own text must come back as the error, with nothing
                        // added.
                        EXPECT_EQ(done.error(), "the step broke");
                    }
                } else {
                    EXPECT_TRUE(done) << done.error();
                    // Counted only after transact has reported success, so kept is the number of
                    // acknowledged steps, not of attempted ones.
                    ++kept;
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    // The limit lies far above the 640 possible events, so it cannot hide any that should have
    // been undone.
    auto events = store->read([](Db& db) { return list_events(db, std::nullopt, "", 100'000); });
    ASSERT_TRUE(events);
    EXPECT_EQ(static_cast<int>(events->size()), kept.load());
    for (const auto& e : *events) EXPECT_TRUE(e.summary.ends_with(" kept")) << e.summary;

    // What was acknowledged is there for a new connection as well.
    store.reset();
    auto reopened = open();
    ASSERT_TRUE(reopened);
    auto count = reopened->read([](Db& db) { return count_events(db); });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, kept.load());
}

TEST_P(StoreContract, a_database_error_inside_a_step_comes_back_as_text) {
    auto store = open();
    ASSERT_TRUE(store);
    // A task for a machine that does not exist breaks the foreign key.
    auto added = store->transact([](Db& db) { return add_task(db, 99, NewTask{"c", "t", "p", {}}, 1); });
    ASSERT_FALSE(added);
    // SQLite writes "FOREIGN KEY" and PostgreSQL "foreign key", hence the comparison in lower
    // case.
    EXPECT_NE(lower(added.error()).find("foreign key"), std::string::npos) << added.error();
    // The error must be a single line; PostgreSQL's own messages can span several and end in a
    // line break.
    EXPECT_EQ(added.error().find('\n'), std::string::npos) << added.error();
    auto tasks = store->read([](Db& db) { return list_tasks(db, std::nullopt, true); });
    ASSERT_TRUE(tasks);
    EXPECT_TRUE(tasks->empty());
}

TEST_P(StoreContract, an_older_schema_is_brought_up_to_date_keeping_its_records_and_no_step_runs_twice) {
    const auto steps = migrations();
    const std::string first_step =
        migration_sql(steps[0], GetParam() == StoreKind::Sqlite ? Dialect::Sqlite : Dialect::Postgres);
    ASSERT_GE(steps.size(), 2u);
    {
        // The database as the first release of the server left it: schema step 1 and a queued task.
        auto db = connect();
        // The version must be recorded where each database keeps it, as schema_version reads it.
        // Otherwise opening the store would not know that step 1 has already been applied.
        if (GetParam() == StoreKind::Sqlite) {
            db->exec(first_step.c_str());
            db->exec("PRAGMA user_version = 1");
        } else {
            db->exec("CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
            db->exec(first_step.c_str());
            db->exec("INSERT INTO schema_migrations VALUES(1, 0)");
        }
        // No ids are given here: the token and the machine are the first rows of their tables and
        // get id 1, which the next two inserts refer to.
        db->exec("INSERT INTO tokens(hash, label, created_at) VALUES('h', 'old', 1)");
        db->exec("INSERT INTO machines(token_id, name, first_seen, last_seen) VALUES(1, 'mac', 1, 1)");
        db->exec(
            "INSERT INTO tasks(machine_id, channel, title, prompt, status, created_at) "
            "VALUES(1, 'background', 'old task', 'p', 'queued', 1)");
    }
    // The first round upgrades the old schema, the second opens one that is already up to date.
    // The task must read the same both times.
    for (int round = 0; round < 2; ++round) {
        auto store = open();
        ASSERT_TRUE(store);
        auto tasks = store->read([](Db& db) { return list_tasks(db, std::nullopt, true); });
        ASSERT_TRUE(tasks);
        ASSERT_EQ(tasks->size(), 1u);
        EXPECT_EQ((*tasks)[0].title, "old task");
        // The old insert named neither of these two fields, so they must read as never handed out
        // and without a lease.
        EXPECT_EQ((*tasks)[0].handed_out, 0);
        EXPECT_FALSE((*tasks)[0].lease_until);
    }
    auto db = connect();
    EXPECT_EQ(schema_version(*db), steps.back().number);
    if (GetParam() == StoreKind::Postgres) {
        // Row 1 was put in by hand above and each later step adds its own, so the count equals the
        // number of steps. SQLite keeps just the last number and has no rows to count.
        auto q = db->query("SELECT COUNT(*) FROM schema_migrations");
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.integer(0), static_cast<std::int64_t>(steps.size()));
    }
}

TEST_P(StoreContract, a_database_from_a_newer_server_is_refused) {
    // Creates the current schema. The temporary store is destroyed within this statement, before
    // the version is changed below.
    ASSERT_TRUE(open());
    {
        auto db = connect();
        if (GetParam() == StoreKind::Sqlite) db->exec("PRAGMA user_version = 999");
        else db->exec("INSERT INTO schema_migrations VALUES(999, 0)");
    }
    // Calls Store::open directly because the fixture's open() would record the expected refusal as
    // a test failure.
    auto store = Store::open(StoreLocation{dir.path(), database, 1});
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().find("newer velto-server"), std::string::npos) << store.error();
}

// Twelve threads compete for 200 tasks of one machine through eight connections. Each thread
// counts its empty answers and leaves after the third in all, so together they keep asking until
// the queue is drained.
TEST_P(StoreContract, concurrent_hand_outs_give_every_task_to_exactly_one_step) {
    auto store = open(8);
    ASSERT_TRUE(store);
    constexpr int kTasks = 200;
    auto machine = store->transact([](Db& db) {
        const auto token = add_token(db, "t", 1);
        const auto id = touch_machine(db, token.id, "m", 1);
        // A throw here undoes the token and the machine too, and the assertion on machine then
        // ends the test.
        for (int i = 0; i < kTasks; ++i)
            if (!add_task(db, id, NewTask{"background", "t" + std::to_string(i), "p", {}}, 1))
                throw DbError("not queued");
        return id;
    });
    ASSERT_TRUE(machine);

    std::mutex mu;
    std::map<std::int64_t, int> handed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([&] {
            for (int empty = 0; empty < 3;) {
                auto got = store->transact([&](Db& db) -> std::int64_t {
                    auto task = hand_out(db, *machine, 10, 3600);
                    return task ? task->id : 0;
                });
                // Inside a thread this ends only that thread's function; the failure is still
                // recorded for the test.
                ASSERT_TRUE(got) << got.error();
                if (*got == 0) {
                    ++empty;
                    continue;
                }
                // Taken after the step has returned, so the lock guards the map without putting
                // the hand-outs themselves in a row.
                std::lock_guard lock(mu);
                ++handed[*got];
            }
        });
    }
    for (auto& t : threads) t.join();
    // Both checks are needed: 200 different ids with one of them given twice would pass the first
    // and fail only the second.
    EXPECT_EQ(handed.size(), static_cast<std::size_t>(kTasks)) << "tasks lost";
    for (const auto& [id, times] : handed) EXPECT_EQ(times, 1) << "task " << id << " handed out twice";
}

TEST_P(StoreContract, admin_sign_in_failures_are_counted_per_address_within_a_window) {
    auto store = open();
    ASSERT_TRUE(store);
    // Three failures are allowed within a window of 600 seconds.
    const SignInLimit limit{3, 600};
    auto check = [&](const std::string& address, std::uint64_t now) {
        auto wait = store->read([&](Db& db) { return sign_in_wait(db, address, now, limit); });
        EXPECT_TRUE(wait);
        return wait ? *wait : std::nullopt;
    };
    for (int i = 0; i < 3; ++i) {
        // Checked before each failure is noted, so the third attempt must still be free after two
        // failures.
        EXPECT_FALSE(check("10.0.0.1", 1000 + i));
        ASSERT_TRUE(store->transact([&](Db& db) {
            note_failed_sign_in(db, "10.0.0.1", 1000 + i, limit);
            return true;
        }));
    }
    // The window runs from the first failure, at 1000, not from the last, at 1002: 1000 + 600 -
    // 1010 leaves 590. At 1600 exactly it is over.
    EXPECT_EQ(check("10.0.0.1", 1010), std::optional<std::uint64_t>(590));
    EXPECT_FALSE(check("10.0.0.2", 1010)) << "another address is not held back";
    EXPECT_FALSE(check("10.0.0.1", 1600)) << "the window ended";
}

TEST_P(StoreContract, a_batch_of_events_is_stored_whole_in_its_order_with_every_text_kept) {
    auto store = open();
    ASSERT_TRUE(store);
    std::vector<LogEvent> batch;
    for (int i = 0; i < 30; ++i)
        batch.push_back(LogEvent{"log", "line " + std::to_string(i), "p\"'\\{}", i == 7 ? "ünï\ncode ✓" : ""});
    ASSERT_TRUE(store->transact([&](Db& db) {
        const auto token = add_token(db, "t", 1);
        // All 30 events share the time 5, so their order cannot be recovered from the time.
        store_events(db, touch_machine(db, token.id, "m", 1), batch, 5);
        return true;
    }));
    auto events = store->read([](Db& db) { return list_events(db, std::nullopt, "", 100); });
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ((*events)[i].summary, batch[i].summary);
        EXPECT_EQ((*events)[i].payload, batch[i].payload);
        EXPECT_EQ((*events)[i].content, batch[i].content);
        EXPECT_EQ((*events)[i].at, 5u);
    }
}

namespace {

// Every table's columns as "table.column kind null|not null", where kind is how the value is kept
// (integer or text), from each database's own catalogue; the migrations' bookkeeping table is left out.
std::set<std::string> sqlite_columns(Db& db) {
    std::vector<std::string> tables;
    {
        // Leaves out SQLite's own tables, such as sqlite_sequence, which have no counterpart in
        // PostgreSQL.
        auto q = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (q.next()) tables.push_back(q.text(0));
    }
    std::set<std::string> out;
    for (const auto& table : tables) {
        auto q = db.query("SELECT name, type, \"notnull\", pk FROM pragma_table_info(?)");
        q.with(table);
        while (q.next()) {
            const std::string type = q.text(1);
            const std::string kind = type == "INTEGER" ? "integer" : type == "TEXT" ? "text" : "other " + type;
            // A primary key is never null, whether or not SQLite's catalogue says so.
            const bool not_null = q.integer(2) != 0 || q.integer(3) != 0;
            out.insert(table + "." + q.text(0) + " " + kind + (not_null ? " not null" : " null"));
        }
    }
    return out;
}

std::set<std::string> postgres_columns(Db& db) {
    std::set<std::string> out;
    // schema_migrations is left out because SQLite keeps its version in user_version and has no
    // such table.
    auto q = db.query(
        "SELECT table_name, column_name, data_type, is_nullable FROM information_schema.columns "
        "WHERE table_schema = 'public' AND table_name <> 'schema_migrations'");
    while (q.next()) {
        const std::string type = q.text(2);
        // Both integer widths become "integer", as SQLite has one INTEGER type; without this the
        // two sets would differ on the wider columns.
        const std::string kind = type == "bigint" || type == "integer" ? "integer"
                                 : type == "text"                      ? "text"
                                                                       : "other " + type;
        out.insert(q.text(0) + "." + q.text(1) + " " + kind + (q.text(3) == "NO" ? " not null" : " null"));
    }
    return out;
}

}  // namespace

TEST(Schema, both_databases_get_the_same_tables_and_columns_from_the_one_schema_text) {
    velto::test::TempDir dir;
    TestDatabase pg;
    ASSERT_FALSE(pg.url().empty());
    ASSERT_TRUE(Store::open(StoreLocation{dir.path(), "", 1}));
    ASSERT_TRUE(Store::open(StoreLocation{dir.path(), pg.url(), 1}));
    auto sqlite = SqliteDb::open(dir.path() / "velto-server.db");
    auto postgres = PgDb::connect(pg.url());
    const auto in_sqlite = sqlite_columns(*sqlite);
    const auto in_postgres = postgres_columns(*postgres);
    // Two empty sets would compare equal, so this first makes sure that the catalogues were really
    // read.
    EXPECT_GT(in_sqlite.size(), 50u);
    EXPECT_EQ(in_sqlite, in_postgres);
    // An unexpected type found in both databases would still compare equal, so the "other" mark is
    // looked for separately.
    for (const auto& column : in_sqlite) EXPECT_EQ(column.find("other"), std::string::npos) << column;
}
