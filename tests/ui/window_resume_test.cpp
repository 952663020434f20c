// The conversation survives a restart of the real program: the same messages on screen when the
// window opens again, and zeph, which loads its session, answers the next message knowing the
// earlier turns (the scripted gateway records what the model was asked).
#include <gtest/gtest.h>

#include "state/config.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/process_ended.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/ui/webdriver/desktop_session.h"
#include "tests/zeph/scripted_gateway.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

class RealWindowResume : public ::testing::Test {
protected:
    void SetUp() override {
        server_.route("POST", "/plan", json_reply({{"type", "idle"}}));
        server_.route("POST", "/log", json_reply(Json::object()));
        std::filesystem::copy_file(VELTO_BINARY, install_ / "velto");
        std::filesystem::copy_file(ZEPH_PROGRAM, install_ / "zeph");
        write_text(bin_ / "caffeinate", "#!/bin/sh\nexec sleep 1000\n");
        std::filesystem::permissions(bin_ / "caffeinate", std::filesystem::perms::owner_all);
        Config config;
        config.endpoint_url = server_.base_url();
        config.token = "resume-token";
        config.gateway_key = "resume-gateway-key";
        config.machine = "resume-test";
        write_text(home_ / ".velto/app.json", dump_pretty(config_to_json(config)));
        // The app adds its permission policy when the agent is switched on.
        write_text(home_ / ".zeph/settings.json",
                   dump_pretty(Json{{"gateway_url", gateway_.base_url()}, {"model", "test-model"}}));
        for (const char* dir : {".velto", ".zeph"})
            std::filesystem::permissions(home_ / dir, std::filesystem::perms::owner_all);
    }

    void open_window() {
        auto started = DesktopSession::start(
            install_ / "velto", home_.path(),
            {{"PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH"))}, {"AI_GATEWAY_API_KEY", ""}});
        ASSERT_TRUE(started.ok()) << started.error();
        desktop_ = std::move(*started);
    }

    void work_with_me() {
        auto button = desktop_->find_button("section[data-screen=welcome]", "Work with me");
        ASSERT_TRUE(button.ok()) << button.error();
        ASSERT_TRUE(desktop_->click(*button).ok());
        auto shown = desktop_->find("section[data-screen=conversation]");
        if (!shown.ok()) (void)desktop_->screenshot(std::filesystem::path(VELTO_ARTIFACTS) / "window-resume.png");
        ASSERT_TRUE(shown.ok()) << shown.error() << "\n" << transcript();
    }

    void say(const std::string& text, const std::string& reply) {
        auto box = desktop_->find("textarea");
        ASSERT_TRUE(box.ok()) << box.error();
        ASSERT_TRUE(desktop_->type(*box, text + "\uE007").ok());
        auto answered = desktop_->wait_for_text("[data-role=agent]:last-of-type", reply, 60s);
        ASSERT_TRUE(answered.ok()) << answered.error();
    }

    // Every answer and event the page received, as the bridge kept them in builds made for WebDriver.
    std::string transcript() {
        auto kept = desktop_->run_async("done(JSON.stringify(window.__veltoTranscript || null));");
        return kept.ok() && kept->is_string() ? kept->get<std::string>() : std::string("no transcript");
    }

    // Every entry of the conversation on screen, as its text.
    std::vector<std::string> entries() {
        std::vector<std::string> all;
        for (const auto& entry : desktop_->find_all("[data-role=user], [data-role=agent], [data-role=system]")) {
            auto shown = desktop_->text(entry);
            all.push_back(shown.ok() ? *shown : shown.error());
        }
        return all;
    }

    // Ends the program as the desktop going away does, and waits until it is gone, so that the
    // next start is a start and not a second copy handing over to the first.
    void close_window() {
        std::vector<pid_t> running;
        std::error_code ec;
        const auto exe = std::filesystem::canonical(install_ / "velto", ec);
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code link_ec;
            if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) == exe) running.push_back(std::stoi(name));
        }
        ASSERT_FALSE(running.empty()) << "the program was not running";
        desktop_.reset();
        for (pid_t pid : running)
            ASSERT_TRUE(wait_until([&] { return process_ended(pid); }, 30s)) << "the program did not end";
    }

    bool kept_holds(const std::string& words) {
        std::error_code ec;
        const auto path = home_ / ".velto/conversation.jsonl";
        return std::filesystem::is_regular_file(path, ec) && read_text(path).find(words) != std::string::npos;
    }

    TempDir home_;
    TempDir install_;
    TempDir bin_;
    TestServer server_;
    ScriptedGateway gateway_;
    std::unique_ptr<DesktopSession> desktop_;
};

TEST_F(RealWindowResume, after_a_restart_the_conversation_shows_again_and_zeph_answers_knowing_it) {
    gateway_.push(answer({"The sky ", "is **blue**."}));
    gateway_.push(answer({"Still blue."}));

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(work_with_me());
    ASSERT_NO_FATAL_FAILURE(say("what colour is the sky?", "The sky is blue."));
    ASSERT_TRUE(wait_until([&] { return kept_holds("The sky "); }, 30s)) << "the turn was not kept as it ended";
    ASSERT_NO_FATAL_FAILURE(close_window());  // the program ends, its agent with it

    ASSERT_NO_FATAL_FAILURE(open_window());
    // The window opens with the conversation, before the agent is switched on.
    auto mine =
        desktop_->wait_for_text("section[data-screen=welcome] [data-role=user]", "what colour is the sky?", 30s);
    ASSERT_TRUE(mine.ok()) << mine.error();
    auto reply = desktop_->wait_for_text("section[data-screen=welcome] [data-role=agent]", "The sky is blue.", 30s);
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_NO_FATAL_FAILURE(work_with_me());
    ASSERT_NO_FATAL_FAILURE(say("and now?", "Still blue."));
    // Shown once each, with what each cost: the agent's replay of the old turn is not shown again,
    // and no fresh start.
    EXPECT_EQ(entries(), (std::vector<std::string>{"what colour is the sky?", "The sky is blue. 10 tokens", "and now?",
                                                   "Still blue. 10 tokens"}));

    const auto asked = gateway_.requests();
    ASSERT_EQ(asked.size(), 2u);
    std::vector<std::string> history;
    for (const auto& m : asked[1].body["messages"])
        if (m.value("role", "") != "system")
            history.push_back(m.value("role", "") + ": " +
                              (m["content"].is_string() ? m["content"].get<std::string>() : ""));
    EXPECT_EQ(history, (std::vector<std::string>{"user: what colour is the sky?", "assistant: The sky is **blue**.",
                                                 "user: and now?"}));
}

}  // namespace
}  // namespace velto::test
