// The real program in a real window, driven through WebKitWebDriver on its own Xvfb display.
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/ui/webdriver/desktop_session.h"

namespace velto::test {
namespace {

// Gives each test its own home and its own running program. A fatal failure in SetUp makes gtest
// skip the test body, so the tests use desktop_ without checking it for null.
class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = DesktopSession::start(VELTO_BINARY, home_.path());
        ASSERT_TRUE(started.ok()) << started.error();
        desktop_ = std::move(*started);
    }
    // Ends the session while home_ still exists; it also runs after a failed SetUp, where
    // resetting an empty pointer does nothing.
    void TearDown() override { desktop_.reset(); }

    // Calls the page's bridge and returns the outcome as compact JSON, {"ok":...} when the promise
    // is fulfilled and {"error":...} when it is rejected. The name is quoted as JSON, but args_js
    // is pasted in as a JavaScript expression, which is how a caller can pass undefined.
    std::string invoke(const std::string& name, const std::string& args_js) {
        auto answer = desktop_->run_async("window.velto.invoke(" + dump_compact(Json(name)) + ", " + args_js +
                                          ").then((v) => done({ ok: v }), (e) => done({ error: String(e.message) }));");
        EXPECT_TRUE(answer.ok()) << answer.error();
        // When the script itself fails, the empty string also fails the caller's comparison.
        return answer ? dump_compact(*answer) : "";
    }

    TempDir home_;
    std::unique_ptr<DesktopSession> desktop_;
};

TEST_F(RealWindow, boots_to_the_welcome_screen_in_a_window_titled_VELTO) {
    auto welcome = desktop_->find("section[data-screen=welcome]");
    ASSERT_TRUE(welcome.ok()) << welcome.error();
    EXPECT_EQ(desktop_->wait_for_text("section[data-screen=welcome] h1", "VELTO").value(), "VELTO");
    auto buttons = desktop_->find_all("section[data-screen=welcome] button");
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(desktop_->text(buttons[0]).value(), "Work with me");
    EXPECT_EQ(desktop_->text(buttons[1]).value(), "Work quietly");

    auto title = desktop_->command("GET", "/title");
    ASSERT_TRUE(title.ok()) << title.error();
    EXPECT_EQ(*title, "VELTO");
    auto rect = desktop_->command("GET", "/window/rect");
    ASSERT_TRUE(rect.ok()) << rect.error();
    EXPECT_EQ((*rect)["width"], 380);
    EXPECT_EQ((*rect)["height"], 540);

    (void)desktop_->screenshot(std::filesystem::path(VELTO_ARTIFACTS) / "window-welcome.png");
}

TEST_F(RealWindow, the_bridge_answers_each_call_once_with_the_answer_or_the_bridge_error) {
    ASSERT_TRUE(desktop_->find("section[data-screen=welcome]").ok());
    const std::string config = invoke("get_config", "{}");
    EXPECT_NE(config.find("\"ok\":{"), std::string::npos) << config;
    EXPECT_NE(config.find("\"endpoint_url\""), std::string::npos) << config;
    EXPECT_EQ(invoke("no_such_command", "{}"), R"({"error":"command no_such_command not found"})");
    EXPECT_EQ(invoke("save_config", "{}"),
              R"({"error":"invalid args `cfg` for command `save_config`: missing required key cfg"})");
    // The outer ok only says that the call was answered; the command's own refusal is the ok:false
    // inside.
    EXPECT_EQ(invoke("copy_failed_prompt", "undefined"),
              R"({"ok":{"error":"there is no undelivered prompt to copy","ok":false}})");

    // Many calls at once: each settles exactly once, with its own answer.
    auto many = desktop_->run_async(
        "Promise.all(Array.from({ length: 20 }, (_, i) => window.velto.invoke(i % 2 ? 'view_manual' : 'nope' + i)"
        ".then(() => 'ok', (e) => e.message))).then(done);");
    ASSERT_TRUE(many.ok()) << many.error();
    ASSERT_EQ(many->size(), 20u);
    // Promise.all keeps the order of the calls, and each rejection is turned into its message so
    // that one cannot reject the whole. Odd numbers call view_manual and give "ok"; number 4 gives
    // "command nope4 not found".
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ((*many)[i], i % 2 ? "ok" : "command nope" + std::to_string(i) + " not found");
}

TEST_F(RealWindow, the_page_runs_no_inline_or_evaluated_script_and_stays_inside_the_app) {
    ASSERT_TRUE(desktop_->find("section[data-screen=welcome]").ok());
    // A working eval or Function would put "2" in its field, while a refused one throws. A refused
    // inline script throws nothing here, so it is judged by whether its flag is set 200 ms later.
    auto probe = desktop_->run_async(R"JS(
      const out = {};
      try { out.eval = String(eval('1 + 1')); } catch (e) { out.eval = 'blocked'; }
      try { out.fn = String(new Function('return 2')()); } catch (e) { out.fn = 'blocked'; }
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.appendChild(s);
      out.opened = window.open('velto://app/index.html') === null ? 'none' : 'opened';
      setTimeout(() => { out.inline = window.__inlineRan === true ? 'ran' : 'blocked'; done(out); }, 200);
    )JS");
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ((*probe)["eval"], "blocked");
    EXPECT_EQ((*probe)["fn"], "blocked");
    EXPECT_EQ((*probe)["inline"], "blocked");
    EXPECT_EQ((*probe)["opened"], "none");

    // A page script cannot take the window elsewhere.
    (void)desktop_->run_async("location.href = 'http://127.0.0.1:9/elsewhere'; setTimeout(() => done(1), 300);");
    // The script's own result is ignored, since leaving the page could cut it short; the address
    // is asked of the driver instead.
    auto url = desktop_->command("GET", "/url");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, "velto://app/index.html");
    EXPECT_TRUE(desktop_->find("section[data-screen=welcome]").ok());
}

}  // namespace
}  // namespace velto::test
