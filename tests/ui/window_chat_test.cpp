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

// The program as it ships, with the fake agent beside it answering a prompt with `prompt`'s
// actions, switched on with "Work with me" and showing the conversation.
class RealWindowChat : public ::testing::Test {
protected:
    void open(const Json& prompt) {
        server_.route("POST", "/plan", json_reply({{"type", "idle"}}));
        server_.route("POST", "/log", json_reply(Json::object()));
        std::filesystem::copy_file(VELTO_BINARY, install_ / "velto");
        std::filesystem::copy_file(fake_agent_path(), install_ / "zeph");
        // The machine is kept awake by a stand-in, so the test needs no session manager.
        write_text(bin_ / "caffeinate", "#!/bin/sh\nexec sleep 1000\n");
        std::filesystem::permissions(bin_ / "caffeinate", std::filesystem::perms::owner_all);
        write_text(home_ / "scenario.json", dump_compact(Json{{"on", {{"session/prompt", prompt}}}}));
        Config config;
        config.endpoint_url = server_.base_url();
        config.token = "window-token";
        config.gateway_key = "window-gateway-key";  // a model to think with
        config.machine = "window-test";
        write_text(home_ / ".velto/app.json", dump_pretty(config_to_json(config)));

        auto started = DesktopSession::start(install_ / "velto", home_.path(),
                                             {{"FAKE_AGENT_SCENARIO", (home_ / "scenario.json").string()},
                                              {"PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH"))}});
        ASSERT_TRUE(started.ok()) << started.error();
        desktop_ = std::move(*started);

        ASSERT_TRUE(desktop_->find("section[data-screen=welcome]").ok());
        auto buttons = desktop_->find_all("section[data-screen=welcome] button");
        ASSERT_EQ(buttons.size(), 2u);
        ASSERT_TRUE(desktop_->click(buttons[0]).ok());
        ASSERT_TRUE(desktop_->find("section[data-screen=conversation]").ok());
    }

    void say(const std::string& text) {
        auto box = desktop_->find("textarea");
        ASSERT_TRUE(box.ok()) << box.error();
        ASSERT_TRUE(desktop_->type(*box, text + "\uE007").ok());
        auto mine = desktop_->wait_for_text("[data-role=user]", text);
        ASSERT_TRUE(mine.ok()) << mine.error();
        EXPECT_EQ(*mine, text);
    }

    // Every entry of the conversation, as its text.
    std::vector<std::string> entries() {
        std::vector<std::string> all;
        for (const auto& entry : desktop_->find_all("[data-role]")) {
            auto shown = desktop_->text(entry);
            all.push_back(shown.ok() ? *shown : shown.error());
        }
        return all;
    }

    std::string visibility() {
        auto state = desktop_->run_async("done(document.visibilityState);");
        return state.ok() && state->is_string() ? state->get<std::string>() : "unknown";
    }

    TempDir home_;
    TempDir install_;
    TempDir bin_;
    TestServer server_;
    std::unique_ptr<DesktopSession> desktop_;
};

TEST_F(RealWindowChat, work_with_me_streams_the_reply_into_the_conversation_and_turns_off) {
    ASSERT_NO_FATAL_FAILURE(open(Json::array({{{"do", "chunk"}, {"text", "Hello **from** "}},
                                              {{"do", "chunk"}, {"text", "the agent"}},
                                              {{"do", "answer"}, {"result", {{"stopReason", "end_turn"}}}}})));
    ASSERT_NO_FATAL_FAILURE(say("say hello"));
    // The Markdown stack loads with the first agent message, so the rendered form comes last.
    auto bold = desktop_->find("[data-role=agent] strong", std::chrono::seconds(30));
    ASSERT_TRUE(bold.ok()) << "the reply is rendered as Markdown: " << bold.error();
    auto reply = desktop_->wait_for_text("[data-role=agent]", "Hello from the agent", std::chrono::seconds(30));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "Hello from the agent");
    // All of it is one reply: words that came early are not set apart as a message of their own.
    EXPECT_EQ(entries(), (std::vector<std::string>{"say hello", "Hello from the agent"}));
    auto strong = desktop_->text(*bold);
    ASSERT_TRUE(strong.ok()) << strong.error();
    EXPECT_EQ(*strong, "from");

    auto alive = desktop_->find_all("section[data-screen=conversation]");
    ASSERT_FALSE(alive.empty()) << "the window went away after the reply";
    auto off = desktop_->find("button[aria-label=\"Turn off\"]");
    ASSERT_TRUE(off.ok()) << off.error();
    ASSERT_TRUE(desktop_->click(*off).ok());
    EXPECT_TRUE(desktop_->find("section[data-screen=welcome]").ok());
}

// A minimised window gets no animation frames; what the agent says must still be on the page
// while it goes on working, not only once its turn ends.
TEST_F(RealWindowChat, a_reply_streams_into_a_minimised_window_while_the_turn_goes_on) {
    ASSERT_NO_FATAL_FAILURE(open(Json::array({{{"do", "sleep"}, {"ms", 2000}},
                                              {{"do", "chunk"}, {"text", "Hello **from** "}},
                                              {{"do", "sleep"}, {"ms", 8000}},
                                              {{"do", "chunk"}, {"text", "the agent"}},
                                              {{"do", "answer"}, {"result", {{"stopReason", "end_turn"}}}}})));
    ASSERT_NO_FATAL_FAILURE(say("say hello"));
    ASSERT_TRUE(desktop_->command("POST", "/window/minimize").ok());
    ASSERT_EQ(visibility(), "hidden");

    auto early = desktop_->wait_for_text("[data-role=agent]", "Hello from", std::chrono::seconds(6));
    ASSERT_TRUE(early.ok()) << early.error();
    EXPECT_EQ(*early, "Hello from") << "the first words waited for the turn's end";
    EXPECT_EQ(visibility(), "hidden");

    ASSERT_TRUE(desktop_->command("POST", "/window/maximize").ok());
    auto whole = desktop_->wait_for_text("[data-role=agent]", "Hello from the agent", std::chrono::seconds(30));
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(*whole, "Hello from the agent");
    EXPECT_EQ(entries(), (std::vector<std::string>{"say hello", "Hello from the agent"}));
}

}  // namespace
}  // namespace velto::test
