/*
 * Checks the executor's worker threads and bounded queue: tasks run, a full queue refuses more,
 * and stopping cancels what runs, drops what waits and joins. Tasks signal through atomics, and
 * the tests wait for those signals before acting, so that a task is known to be running when the
 * queue is filled or the executor stopped.
 */
#include "common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "tests/support/wait.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

TEST(Executor, runs_every_task_on_its_workers) {
    // Sixteen places hold all ten tasks even if neither worker has taken one yet.
    Executor executor(2, 16);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(executor.submit([&](const CancelToken&) { ++ran; }));
    EXPECT_TRUE(test::wait_until([&] { return ran.load() == 10; }));
    // A task that throws leaves its worker working.
    ASSERT_TRUE(executor.submit([](const CancelToken&) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(executor.submit([&](const CancelToken&) { ++ran; }));
    EXPECT_TRUE(test::wait_until([&] { return ran.load() == 11; }));
}

TEST(Executor, refuses_tasks_beyond_its_queue) {
    Executor executor(1, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    ASSERT_TRUE(executor.submit([&, released](const CancelToken&) {
        started = true;
        released.wait();
    }));
    // Until the worker has taken the blocking task, that task fills one of the two places, and the
    // second submit below could be refused.
    ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
    EXPECT_TRUE(executor.submit([](const CancelToken&) {}));
    EXPECT_TRUE(executor.submit([](const CancelToken&) {}));
    EXPECT_FALSE(executor.submit([](const CancelToken&) {}));
    EXPECT_EQ(executor.queued(), 2u);
    release.set_value();
    EXPECT_TRUE(test::wait_until([&] { return executor.queued() == 0 && executor.running() == 0; }));
    EXPECT_TRUE(executor.submit([](const CancelToken&) {}));
}

TEST(Executor, stop_cancels_running_tasks_drops_queued_ones_and_joins) {
    Executor executor(2, 8);
    std::atomic<int> watching{0};
    std::atomic<int> ended{0};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(executor.submit([&](const CancelToken& stop) {
            ++watching;
            // The wait gives true once cancelled. At an hour each, only cancellation can end it
            // within the one second allowed below.
            while (!stop.wait_for(1h)) {
            }
            ++ended;
        }));
    // A witness for the dropped task: the captured copy raises the count to 2, and it falls back
    // to 1 only when the task itself is destroyed.
    auto dropped = std::make_shared<int>(0);
    std::atomic<bool> ran_dropped{false};
    // Queued behind two tasks that hold both workers until cancelled, so it is still waiting when
    // the stop comes.
    ASSERT_TRUE(executor.submit([&, dropped](const CancelToken&) { ran_dropped = true; }));
    ASSERT_TRUE(test::wait_until([&] { return watching.load() == 2; }));
    const auto began = std::chrono::steady_clock::now();
    executor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(ended.load(), 2);
    EXPECT_FALSE(ran_dropped.load());
    EXPECT_EQ(dropped.use_count(), 1);  // the dropped task and what it held are gone
    EXPECT_FALSE(executor.submit([](const CancelToken&) {}));
    executor.stop();  // again: nothing left to do
}

TEST(Executor, destruction_stops_and_joins) {
    // Lives outside the block because the task sets it while the executor's destructor waits, and
    // it is read afterwards.
    std::atomic<bool> ended{false};
    {
        Executor executor(1, 1);
        std::atomic<bool> started{false};
        ASSERT_TRUE(executor.submit([&](const CancelToken& stop) {
            started = true;
            while (!stop.wait_for(1h)) {
            }
            ended = true;
        }));
        ASSERT_TRUE(test::wait_until([&] { return started.load(); }));
    }
    EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace velto
