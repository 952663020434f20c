// What the final exit does to a running supervisor.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "app/exit_hook.h"
#include "tests/support/recording_app.h"
#include "tests/support/wait.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and only asks whether the pid exists. A child that ended but was not
// waited for still exists, so true also means it has been reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST(ExitHook, stops_a_running_supervisor_ends_its_sleep_prevention_and_joins_its_thread) {
    SharedState state(Config{});
    RecordingDesktop desktop;
    auto caffeinate = desktop.start_sleep_prevention();
    ASSERT_TRUE(caffeinate.ok()) << caffeinate.error();
    const pid_t sleeper = caffeinate->pid();

    auto [stop_tx, stop_rx] = make_channel<Unit>();
    std::atomic<bool> stop_seen{false};
    std::atomic<bool> finished{false};
    auto stop_requested = std::make_shared<CancelToken>();
    // Stands in for the supervisor's thread. It owns the receiving end, shares the cancel token
    // with the handle and reports through the two atomics.
    std::thread worker([rx = std::move(stop_rx), stop_requested, &stop_seen, &finished]() mutable {
        Unit u;
        // Only a timeout keeps the loop going, so a sent stop and a dropped sender both end it.
        while (rx.recv_for(u, 10ms) == RecvStatus::Timeout) {
        }
        // Read right after the loop ends, so it is true only if the token was cancelled before the
        // stop went out.
        stop_seen = stop_requested->cancelled();  // nothing new may start once the stop is sent
        // The supervisor's last step: the exit waits for it.
        finished = true;
    });
    // The handle takes over the sender, the sleep prevention process and the thread, so ending all
    // three is now up to the exit hook.
    state.backend.set(BackendHandle{std::move(stop_tx), std::move(*caffeinate), std::move(worker), stop_requested});

    run_exit_hook(state);

    EXPECT_FALSE(state.backend.with([](auto& b) { return b.has_value(); }));
    EXPECT_TRUE(stop_seen.load());
    // Read without waiting, so it relies on the hook having joined the thread.
    EXPECT_TRUE(finished.load()) << "the exit did not wait for the supervisor's thread";
    EXPECT_TRUE(wait_until([&] { return process_gone(sleeper); })) << "sleep prevention still running";
}

TEST(ExitHook, does_nothing_when_the_supervisor_is_not_running) {
    SharedState state(Config{});
    run_exit_hook(state);
    EXPECT_FALSE(state.backend.with([](auto& b) { return b.has_value(); }));
}

TEST(ExitHook, ignores_a_supervisor_that_already_stopped_listening_and_a_sleep_prevention_already_gone) {
    SharedState state(Config{});
    RecordingDesktop desktop;
    auto caffeinate = desktop.start_sleep_prevention();
    ASSERT_TRUE(caffeinate.ok());
    ASSERT_TRUE(caffeinate->kill().ok());
    // Waiting after the kill reaps the process, so the hook is handed one that is already gone.
    ASSERT_TRUE(caffeinate->wait().ok());
    // The receiver is dropped in the inner block below, which leaves the hook a sender with nobody
    // listening.
    auto channel = make_channel<Unit>();
    { auto gone = std::move(channel.second); }
    // An empty std::thread is not joinable, and joining one throws, so the hook has to check
    // before it joins.
    state.backend.set(BackendHandle{std::move(channel.first), std::move(*caffeinate), std::thread()});

    run_exit_hook(state);
    EXPECT_FALSE(state.backend.with([](auto& b) { return b.has_value(); }));
}

}  // namespace
}  // namespace velto::test
