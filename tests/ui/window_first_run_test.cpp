// A new user's first hour in the real window: the settings filled in and saved, a plain folder
// chosen and made a repository, Connect on a machine where no browser opens, a quiet task that the
// real zeph does against a scripted AI gateway, then the reset of what it did and its undo.
#include <gtest/gtest.h>

#include <atomic>

#include "state/config.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/ui/webdriver/desktop_session.h"
#include "tests/zeph/scripted_gateway.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

const char* const kSignInUrl = "https://team.example/link?code=first-run";
const char* const kTeamToken = "tm-first-run-team-token-5d1c";
const char* const kGatewayKey = "gw-first-run-key";

// Every answer and event the page received, as the bridge kept them in builds made for WebDriver.
std::string page_transcript(DesktopSession& desktop) {
    auto kept = desktop.run_async("done(JSON.stringify(window.__veltoTranscript || null));");
    EXPECT_TRUE(kept.ok()) << kept.error();
    return kept && kept->is_string() ? kept->get<std::string>() : std::string();
}

// The file's text, or "" while it is not there.
std::string text_if_there(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? read_text(path) : std::string();
}

bool log_holds(const TestServer& server, const std::string& kind) {
    for (const auto& request : server.requests()) {
        if (request.target != "/log") continue;
        const Json body = request.json();
        if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) continue;
        for (const auto& event : body["events"])
            if (event.is_object() && text_or(event, "kind") == kind) return true;
    }
    return false;
}

TEST(RealWindowFirstRun, settings_workspace_connect_a_quiet_task_and_its_reset) {
    TempDir home;
    TempDir install;
    TempDir bin;
    TempDir root;
    const auto ws = std::filesystem::canonical(root.path()) / "Projects";
    write_text(ws / "mine.txt", "the user's own notes\n");

    // The team server: it wants the account linked, then hands out one quiet task.
    TestServer server;
    std::atomic<bool> linked{false};
    std::atomic<bool> task_given{false};
    server.route("POST", "/plan", [&](const RecordedRequest&) {
        if (!linked) return json_reply({{"needs", "link"}});
        if (!task_given.exchange(true))
            return json_reply({{"type", "prompt"},
                               {"channel", "background"},
                               {"title", "write the notes"},
                               {"prompt", "Write the meeting notes to notes.txt."}});
        return json_reply({{"type", "idle"}});
    });
    server.route("POST", "/link/start", json_reply({{"code", "first-run"}, {"url", kSignInUrl}}));
    server.route("GET", "/link/status", [&](const RecordedRequest&) {
        linked = true;
        return json_reply({{"linked", true}, {"email", "sam@example.com"}});
    });
    server.route("POST", "/log", json_reply(Json::object()));

    ScriptedGateway gateway;
    gateway.push(call_tools({{"write_file", {{"path", "notes.txt"}, {"content", "from zeph"}}}}));
    gateway.push(answer({"Wrote ", "the notes."}));

    // A machine whose team token is already saved, as after an earlier link.
    write_text(home / ".velto/app.json", std::string(R"({"token": ")") + kTeamToken + R"("})");
    std::filesystem::permissions(home / ".velto", std::filesystem::perms::owner_all);

    // The program with the real agent beside it, as it ships.
    std::filesystem::copy_file(VELTO_BINARY, install / "velto");
    std::filesystem::copy_file(ZEPH_PROGRAM, install / "zeph");
    // The machine is kept awake by a stand-in, and no browser can be opened.
    write_text(bin / "caffeinate", "#!/bin/sh\nexec sleep 1000\n");
    write_text(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
    for (const char* tool : {"caffeinate", "xdg-open"})
        std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);

    auto started = DesktopSession::start(
        install / "velto", home.path(),
        {{"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))}, {"AI_GATEWAY_API_KEY", ""}});
    ASSERT_TRUE(started.ok()) << started.error();
    auto& desktop = **started;
    ASSERT_TRUE(desktop.find("section[data-screen=welcome]").ok());

    // The settings, typed in as a user would.
    auto open_settings = desktop.find("button[aria-label=\"Settings\"]");
    ASSERT_TRUE(open_settings.ok()) << open_settings.error();
    ASSERT_TRUE(desktop.click(*open_settings).ok());
    const std::pair<const char*, std::string> fields[] = {
        {"#settings-workspace", ws.string()},
        {"#settings-gateway-key", kGatewayKey},
        {"input[name=gateway_url]", gateway.base_url()},
        {"input[name=model]", "test-model"},
        {"input[name=endpoint_url]", server.base_url()},
    };
    for (const auto& [css, value] : fields) {
        auto input = desktop.find(css);
        ASSERT_TRUE(input.ok()) << input.error();
        ASSERT_TRUE(desktop.replace_text(*input, value).ok()) << css;
    }
    auto save = desktop.find("section[data-screen=settings] button[type=submit]");
    ASSERT_TRUE(save.ok()) << save.error();
    ASSERT_TRUE(desktop.click(*save).ok());
    // The plain folder is made a repository only when the user says yes.
    auto question = desktop.wait_for_dialog();
    ASSERT_TRUE(question.ok()) << question.error();
    EXPECT_EQ(*question, ws.string() +
                             " is not a git repository yet. Make it one, so that VELTO can take a snapshot "
                             "before each task?");
    ASSERT_TRUE(desktop.answer_dialog(true).ok());
    auto saved = desktop.wait_for_text("[data-testid=settings-saved]", "Saved. They apply from the next round.");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(*saved, "Saved. They apply from the next round.");

    EXPECT_TRUE(std::filesystem::is_directory(ws / ".git"));
    const auto config = parse_json(read_text(home / ".velto/app.json"));
    ASSERT_TRUE(config);
    EXPECT_EQ(text_or(*config, "workspace"), ws.string());
    EXPECT_EQ(text_or(*config, "endpoint_url"), server.base_url());
    EXPECT_EQ(text_or(*config, "gateway_key"), kGatewayKey);
    EXPECT_EQ(text_or(*config, "token"), kTeamToken);
    const auto agent = parse_json(read_text(home / ".zeph/settings.json"));
    ASSERT_TRUE(agent);
    EXPECT_EQ(text_or(*agent, "gateway_url"), gateway.base_url());
    EXPECT_EQ(text_or(*agent, "model"), "test-model");

    auto close = desktop.find("button[aria-label=\"Close settings\"]");
    ASSERT_TRUE(close.ok()) << close.error();
    ASSERT_TRUE(desktop.click(*close).ok());

    // Quietly: the server first wants the account linked.
    auto quietly = desktop.find("section[data-screen=welcome] button:nth-of-type(2)");
    ASSERT_TRUE(quietly.ok()) << quietly.error();
    ASSERT_TRUE(desktop.click(*quietly).ok());
    auto connect = desktop.find("section[data-screen=connect] button", 60s);
    ASSERT_TRUE(connect.ok()) << connect.error();
    ASSERT_TRUE(desktop.click(*connect).ok());
    // No browser opened, so the window shows the address to open by hand.
    auto note =
        desktop.wait_for_text("[data-testid=link-note]", "No browser opened. Open this address in your browser:", 30s);
    ASSERT_TRUE(note.ok()) << note.error();
    EXPECT_EQ(*note, "No browser opened. Open this address in your browser:");
    auto address = desktop.wait_for_text("[data-testid=link-url]", kSignInUrl);
    ASSERT_TRUE(address.ok()) << address.error();
    EXPECT_EQ(*address, kSignInUrl);

    // Once linked, the quiet task runs: zeph writes the notes through the scripted gateway.
    EXPECT_TRUE(wait_until([&] { return text_if_there(ws / "notes.txt") == "from zeph"; }, 120s))
        << "the task did not write its file";
    EXPECT_TRUE(wait_until([&] { return log_holds(server, "work-done"); }, 60s)) << "the server never heard of it";
    ASSERT_GE(gateway.request_count(), 1u);
    EXPECT_EQ(gateway.requests().at(0).authorization, std::string("Bearer ") + kGatewayKey);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().header("authorization"), std::string("Bearer ") + kTeamToken);

    // The reset names what goes, takes it away, and can itself be undone.
    auto reset = desktop.find("button[aria-label=\"Return the workspace to the last snapshot\"]", 30s);
    ASSERT_TRUE(reset.ok()) << reset.error();
    ASSERT_TRUE(desktop.wait_enabled(*reset, 60s).ok()) << "the reset stayed unavailable after the task";
    ASSERT_TRUE(desktop.click(*reset).ok());
    auto preview = desktop.wait_for_dialog();
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_NE(preview->find("1 file will be deleted or changed back:"), std::string::npos) << *preview;
    EXPECT_NE(preview->find("\u2022 notes.txt"), std::string::npos) << *preview;
    ASSERT_TRUE(desktop.answer_dialog(true).ok());
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(ws / "notes.txt"); }, 30s));
    EXPECT_EQ(read_text(ws / "mine.txt"), "the user's own notes\n");

    auto undo = desktop.find_button("section[data-screen=conversation]", "Undo reset");
    ASSERT_TRUE(undo.ok()) << "no Undo reset after the reset: " << undo.error();
    ASSERT_TRUE(desktop.click(*undo).ok());
    EXPECT_TRUE(wait_until([&] { return text_if_there(ws / "notes.txt") == "from zeph"; }, 30s))
        << "the undo did not bring the task's file back";
    EXPECT_EQ(read_text(ws / "mine.txt"), "the user's own notes\n");

    // The history, opened from the header, keeps the task with its file and the reset with its undo;
    // the header says the quiet agent listens again.
    auto listening = desktop.wait_for_text("[data-testid=status-label]", "listening for tasks", 30s);
    EXPECT_TRUE(listening.ok()) << listening.error();
    auto open_history = desktop.find("button[aria-label=\"History\"]");
    ASSERT_TRUE(open_history.ok()) << open_history.error();
    ASSERT_TRUE(desktop.click(*open_history).ok());
    auto title =
        desktop.wait_for_text("[data-testid=history-entry] [data-testid=history-title]", "write the notes", 30s);
    ASSERT_TRUE(title.ok()) << title.error();
    auto state = desktop.find("[data-testid=history-entry] [data-testid=history-state]");
    ASSERT_TRUE(state.ok()) << state.error();
    auto state_text = desktop.text(*state);
    ASSERT_TRUE(state_text.ok()) << state_text.error();
    EXPECT_EQ(*state_text, "done");
    auto files = desktop.find("[data-testid=history-entry] [data-testid=history-files]");
    ASSERT_TRUE(files.ok()) << files.error();
    auto files_text = desktop.text(*files);
    ASSERT_TRUE(files_text.ok()) << files_text.error();
    EXPECT_EQ(*files_text, "Changed: notes.txt");
    auto reset_note = desktop.find("[data-testid=history-entry] [data-testid=history-reset]");
    ASSERT_TRUE(reset_note.ok()) << reset_note.error();
    auto reset_text = desktop.text(*reset_note);
    ASSERT_TRUE(reset_text.ok()) << reset_text.error();
    EXPECT_NE(reset_text->find(", undone at "), std::string::npos) << *reset_text;

    // Neither secret ever reached the page: not in a command's answer, not in an event.
    const std::string transcript = page_transcript(desktop);
    EXPECT_NE(transcript.find(R"("command":"get_config")"), std::string::npos) << transcript.substr(0, 2000);
    EXPECT_NE(transcript.find(R"("command":"save_settings")"), std::string::npos) << transcript.substr(0, 2000);
    EXPECT_NE(transcript.find(R"("event":"velto-status")"), std::string::npos) << transcript.substr(0, 2000);
    EXPECT_NE(transcript.find(R"("event":"velto-link-state")"), std::string::npos) << transcript.substr(0, 2000);
    EXPECT_EQ(transcript.find(kTeamToken), std::string::npos) << "the team token reached the page";
    EXPECT_EQ(transcript.find(kGatewayKey), std::string::npos) << "the gateway key reached the page";
}

}  // namespace
}  // namespace velto::test
