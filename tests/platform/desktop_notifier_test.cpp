// Desktop notifications on a session bus of the test's own, with a stand-in notification service.
#include <gtest/gtest.h>

#include <glib.h>

#include "platform/desktop_notifier.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Runs the default main context (where the notifier hears its clicks) until `done` or 10 s.
template <class Pred>
bool run_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done();
}

// One bus for the whole program: the session bus is opened once per process.
struct Bus {
    TempDir dir;
    std::unique_ptr<PrivateSessionBus> bus;
    Bus() {
        auto started = PrivateSessionBus::start(dir.path());
        if (!started) throw std::runtime_error(started.error());
        bus = std::move(*started);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    }
};
Bus& bus() {
    static Bus* b = new Bus;
    return *b;
}

TEST(DesktopNotifier, a_notification_reaches_the_service_with_its_words_escaped_and_a_click_comes_back) {
    auto service = FakeNotificationService::start(bus().bus->address());
    ASSERT_TRUE(service.ok()) << service.error();
    platform::DesktopNotifier notifier("VELTO", "example.velto");
    bool clicked = false;
    ASSERT_TRUE(notifier.show("Done: tidy <up>", "Wrote <b>notes</b> & more", [&] { clicked = true; }));
    ASSERT_TRUE((*service)->wait_for(1));
    const SeenNotification seen = (*service)->seen()[0];
    EXPECT_EQ(seen.app_name, "VELTO");
    EXPECT_EQ(seen.summary, "Done: tidy <up>");
    EXPECT_EQ(seen.body, "Wrote &lt;b&gt;notes&lt;/b&gt; &amp; more") << "the agent's words are never markup";
    EXPECT_EQ(seen.actions, (std::vector<std::string>{"default", "Show VELTO"}));
    EXPECT_EQ(seen.desktop_entry, "example.velto");

    (*service)->click(seen.id);
    EXPECT_TRUE(run_until([&] { return clicked; })) << "the click did not come back";
}

TEST(DesktopNotifier, with_no_notification_service_nothing_is_shown_and_nothing_breaks) {
    (void)bus();
    platform::DesktopNotifier notifier("VELTO", "");
    EXPECT_FALSE(notifier.show("Done: x", "y", [] {}));
}

}  // namespace
}  // namespace velto::test
