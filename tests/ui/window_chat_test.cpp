// The whole chat in the real window: welcome, "Work with me", a message, the streamed reply
// rendered, then off. The fake agent sits beside the program as its agent, the test server is the
// team server and the home folder is the test's own.

#include <gtest/gtest.h>

#include "state/config.h"
#include "tests/fakes/fake_agent/fake_agent.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/webdriver/desktop_session.h"

namespace velto::test {
namespace {

TEST(RealWindowChat, work_with_me_streams_the_reply_into_the_conversation_and_turns_off) {
    TempDir home;
    TempDir install;
    TempDir bin;
    TestServer server;
    server.route("POST", "/plan", json_reply({{"type", "idle"}}));
    server.route("POST", "/log", json_reply(Json::object()));

    // The program with its agent beside it, as it ships.
    std::filesystem::copy_file(VELTO_BINARY, install / "velto");
    std::filesystem::copy_file(fake_agent_path(), install / "zeph");
    // The machine is kept awake by a stand-in, so the test needs no session manager.
    write_text(bin / "caffeinate", "#!/bin/sh\nexec sleep 1000\n");
    std::filesystem::permissions(bin / "caffeinate", std::filesystem::perms::owner_all);

    const Json scenario = {{"on",
                            {{"session/prompt",
                              {{{"do", "chunk"}, {"text", "Hello **from** "}},
                               {{"do", "chunk"}, {"text", "the agent"}},
                               {{"do", "answer"}, {"result", {{"stopReason", "end_turn"}}}}}}}}};
    write_text(home / "scenario.json", dump_compact(scenario));
    Config config;
    config.endpoint_url = server.base_url();
    config.token = "window-token";
    config.gateway_key = "window-gateway-key";  // a model to think with
    config.machine = "window-test";
    write_text(home / ".velto/app.json", dump_pretty(config_to_json(config)));

    auto started = DesktopSession::start(
        install / "velto", home.path(),
        {{"FAKE_AGENT_SCENARIO", (home / "scenario.json").string()},
         {"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))}});
    ASSERT_TRUE(started.ok()) << started.error();
    auto& desktop = **started;

    ASSERT_TRUE(desktop.find("section[data-screen=welcome]").ok());
    auto buttons = desktop.find_all("section[data-screen=welcome] button");
    ASSERT_EQ(buttons.size(), 2u);
    ASSERT_TRUE(desktop.click(buttons[0]).ok());
    ASSERT_TRUE(desktop.find("section[data-screen=conversation]").ok());

    auto box = desktop.find("textarea");
    ASSERT_TRUE(box.ok()) << box.error();
    ASSERT_TRUE(desktop.type(*box, "say hello\uE007").ok());
    auto mine = desktop.wait_for_text("[data-role=user]", "say hello");
    ASSERT_TRUE(mine.ok()) << mine.error();
    EXPECT_EQ(*mine, "say hello");
    // The Markdown stack loads with the first agent message, so the rendered form comes last.
    auto bold = desktop.find("[data-role=agent] strong", std::chrono::seconds(30));
    ASSERT_TRUE(bold.ok()) << "the reply is rendered as Markdown: " << bold.error();
    auto reply = desktop.wait_for_text("[data-role=agent]", "Hello from the agent", std::chrono::seconds(30));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "Hello from the agent");
    auto strong = desktop.text(*bold);
    ASSERT_TRUE(strong.ok()) << strong.error();
    EXPECT_EQ(*strong, "from");

    auto alive = desktop.find_all("section[data-screen=conversation]");
    ASSERT_FALSE(alive.empty()) << "the window went away after the reply";
    auto off = desktop.find("button[aria-label=\"Turn off\"]");
    ASSERT_TRUE(off.ok()) << off.error();
    ASSERT_TRUE(desktop.click(*off).ok());
    EXPECT_TRUE(desktop.find("section[data-screen=welcome]").ok());
}

}  // namespace
}  // namespace velto::test
