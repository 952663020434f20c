// The store's steps: concurrent steps share commits, yet each one is kept or undone on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tools/server/accounts.h"
#include "tools/server/machines.h"
#include "tools/server/store.h"

using namespace velto;
using namespace velto::teamserver;

// One store serves 16 threads of 40 steps each, 640 in all, and some of them throw on purpose. The
// test counts the steps that were acknowledged and then asks the store for exactly those, so both
// a lost kept step and a leftover from an undone one show up.
TEST(Store, a_failing_step_among_concurrent_ones_undoes_only_itself) {
    test::TempDir dir;
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store);
    auto machine = (*store)->transact([](Db& db) {
        add_token(db, "t", 1);
        return touch_machine(db, 1, "m", 1);
    });
    ASSERT_TRUE(machine);

    constexpr int kThreads = 16;
    constexpr int kSteps = 40;
    std::atomic<int> kept{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSteps; ++i) {
                // A third of the steps fail, shifted by thread so failing and good steps overlap:
                // thread 0 fails at steps 0, 3, 6 and thread 1 at steps 2, 5, 8.
                const bool fails = (t + i) % 3 == 0;
                const std::string summary = std::to_string(t) + "/" + std::to_string(i) + (fails ? " undone" : " kept");
                auto done = (*store)->transact([&](Db& db) {
                    // The event is written before the throw, so a failing step has something to
                    // undo.
                    store_events(db, *machine, {LogEvent{"log", summary, "", ""}}, 1);
                    if (fails) throw std::runtime_error("the step broke");
                    return true;
                });
                if (fails) {
                    EXPECT_FALSE(done);
                    if (!done) {
                        EXPECT_EQ(done.error(), "the step broke");
                    }
                } else {
                    EXPECT_TRUE(done) << done.error();
                    // Counted only after transact has returned success, so kept holds what callers
                    // were told was stored.
                    ++kept;
                }
            }
        });
    }
    for (auto& t : threads) t.join();

    // The limit is far above the 640 possible events, so it cannot hide a surplus one.
    auto events = (*store)->read([](Db& db) { return list_events(db, std::nullopt, "", 100'000); });
    ASSERT_TRUE(events);
    EXPECT_EQ(static_cast<int>(events->size()), kept.load());
    for (const auto& e : *events) EXPECT_TRUE(e.summary.ends_with(" kept")) << e.summary;

    // What was acknowledged is on disk for a new connection as well.
    auto reopened = Store::open(dir.path());
    // The first store is still open here, so the count cannot depend on work done when it closes.
    ASSERT_TRUE(reopened);
    auto count = (*reopened)->read([](Db& db) { return count_events(db); });
    EXPECT_EQ(*count, kept.load());
}

TEST(Store, a_database_error_inside_a_step_comes_back_as_text) {
    test::TempDir dir;
    auto store = Store::open(dir.path());
    ASSERT_TRUE(store);
    // A task for a machine that does not exist breaks the foreign key.
    auto added = (*store)->transact([](Db& db) { return add_task(db, 99, NewTask{"c", "t", "p", {}}, 1); });
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().find("FOREIGN KEY"), std::string::npos) << added.error();
    auto tasks = (*store)->read([](Db& db) { return list_tasks(db, std::nullopt, true); });
    EXPECT_TRUE(tasks->empty());
}
