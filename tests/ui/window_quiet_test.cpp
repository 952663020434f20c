// The real program working quietly with its window closed: on a desktop of the test's own with a
// notification service and a status area, the window hides instead of ending the app, a second
// start, the status icon and a notification's click show it again, and Quit ends it.
#include <gtest/gtest.h>

#include <atomic>

#include "common/files.h"
#include "platform/process.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/read_line.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/ui/webdriver/desktop_session.h"
#include "tests/ui/x11_window.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// A home, and a session bus with a notification service.
class RealWindowQuiet : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = PrivateSessionBus::start(bus_dir.path());
        ASSERT_TRUE(started.ok()) << started.error();
        bus = std::move(*started);
        auto service = FakeNotificationService::start(bus->address());
        ASSERT_TRUE(service.ok()) << service.error();
        notices = std::move(*service);
    }

    TempDir home;
    TempDir bus_dir;
    std::unique_ptr<PrivateSessionBus> bus;
    std::unique_ptr<FakeNotificationService> notices;
};

TEST_F(RealWindowQuiet, closing_hides_the_window_while_the_agent_works_and_it_comes_back_and_quits_as_asked) {
    TempDir bin;
    auto area = FakeStatusArea::start(bus->address());
    ASSERT_TRUE(area.ok()) << area.error();

    TestServer server;
    std::atomic<int> questions{0};
    server.route("POST", "/plan", [&](const RecordedRequest&) {
        ++questions;
        return json_reply({{"type", "idle"}});
    });
    server.route("POST", "/log", json_reply(Json::object()));
    write_text(home / ".velto/app.json",
               dump_pretty(
                   Json{{"endpoint_url", server.base_url()}, {"token", "t"}, {"gateway_key", "k"}, {"machine", "m1"}}));
    write_text(bin / "caffeinate", "#!/bin/sh\nexec sleep 1000\n");
    std::filesystem::permissions(bin / "caffeinate", std::filesystem::perms::owner_all);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))},
        {"DBUS_SESSION_BUS_ADDRESS", bus->address()}};

    auto started = DesktopSession::start(VELTO_BINARY, home.path(), env);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& desktop = **started;
    X11Window window(desktop.display(), "VELTO");

    // The status icon offers the window, the three modes and Quit, the agent off at first.
    ASSERT_TRUE((*area)->wait_for_item()) << "no status icon registered";
    EXPECT_EQ((*area)->menu().value(),
              (std::vector<std::string>{"Show VELTO", "Work with me", "Work quietly", "Off (x)", "Quit VELTO"}));

    // Switched on quietly in the window; the menu follows.
    ASSERT_TRUE(desktop.find("section[data-screen=welcome]").ok());
    auto buttons = desktop.find_all("section[data-screen=welcome] button");
    ASSERT_EQ(buttons.size(), 2u);
    ASSERT_TRUE(desktop.click(buttons[1]).ok());
    ASSERT_TRUE(wait_until([&] { return questions.load() > 0; }, 20s)) << "the agent never asked the server";
    ASSERT_TRUE(wait_until([&] {
        auto menu = (*area)->menu();
        return menu && (*menu)[2] == "Work quietly (x)";
    })) << "the menu did not follow the switch";

    // Closed: hidden, still working, and told once how to end it.
    ASSERT_TRUE(window.shown());
    ASSERT_TRUE(window.ask_to_close());
    ASSERT_TRUE(wait_until([&] { return !window.shown(); })) << "the window did not hide";
    EXPECT_TRUE(window.exists()) << "the app ended";
    const int at_hide = questions.load();
    EXPECT_TRUE(wait_until([&] { return questions.load() > at_hide; }, 30s)) << "the agent stopped with the window";
    ASSERT_TRUE(notices->wait_for(1));
    const SeenNotification told = notices->seen()[0];
    EXPECT_EQ(told.summary, "VELTO keeps working");
    EXPECT_NE(told.body.find("Quit VELTO"), std::string::npos) << told.body;

    // A second start shows it.
    auto second = platform::Process::start(
        {.program = VELTO_BINARY,
         .env = {{"DISPLAY", desktop.display()}, {"HOME", home.path().string()}, {"ASAN_OPTIONS", "detect_leaks=0"}},
         .err = platform::Stdio::Pipe});
    ASSERT_TRUE(second.ok()) << second.error();
    auto said = second->take_stderr();
    EXPECT_EQ(read_line(said.get(), 60s), "VELTO is already running; its window was brought to the front");
    EXPECT_EQ(second->wait().value(), 0);
    EXPECT_TRUE(wait_until([&] { return window.shown(); })) << "the second start did not show the window";

    // Closed again: no second notice. The notice's click and the status icon show it.
    ASSERT_TRUE(window.ask_to_close());
    ASSERT_TRUE(wait_until([&] { return !window.shown(); }));
    notices->click(told.id);
    EXPECT_TRUE(wait_until([&] { return window.shown(); })) << "the notification's click did not show the window";
    ASSERT_TRUE(window.ask_to_close());
    ASSERT_TRUE(wait_until([&] { return !window.shown(); }));
    ASSERT_TRUE((*area)->click("Show VELTO").ok());
    EXPECT_TRUE(wait_until([&] { return window.shown(); })) << "Show VELTO did not show the window";
    EXPECT_EQ(notices->seen().size(), 1u);

    // Off from the status icon: the page follows; then Quit ends the app.
    ASSERT_TRUE((*area)->click("Off").ok());
    EXPECT_TRUE(desktop.find("section[data-screen=welcome]").ok()) << "the page did not follow the switch off";
    ASSERT_TRUE((*area)->click("Quit VELTO").ok());
    EXPECT_TRUE(wait_until([&] { return !window.exists(); })) << "Quit did not end the app";
}

TEST_F(RealWindowQuiet, with_the_agent_off_closing_the_window_ends_the_app) {
    auto started = DesktopSession::start(VELTO_BINARY, home.path(), {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}});
    ASSERT_TRUE(started.ok()) << started.error();
    auto& desktop = **started;
    ASSERT_TRUE(desktop.find("section[data-screen=welcome]").ok());
    X11Window window(desktop.display(), "VELTO");
    ASSERT_TRUE(window.ask_to_close());
    EXPECT_TRUE(wait_until([&] { return !window.exists(); })) << "the app did not end";
    EXPECT_TRUE(notices->seen().empty());
}

}  // namespace
}  // namespace velto::test
