// The agent setting through the dispatcher: what the page sees of it, saving it, and the Test button
// against a real agent process.
#include <gtest/gtest.h>

#include <fstream>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "tests/fakes/fake_agent/fake_agent.h"
#include "tests/fakes/test_server/test_server.h"
#include "tests/support/recording_app.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"

using namespace velto;

namespace {

// Drives the agent setting by command name, as the page does. The dispatcher is built from app and
// state, so both have to be declared before it.
class AgentSetting : public ::testing::Test {
protected:
    test::TempHome home;
    test::TempDir dir;
    test::RecordingApp app;
    SharedState state{Config{}};
    Dispatcher dispatcher{app, state};

    void SetUp() override {
        register_all_commands(dispatcher);
        app.resources = dir.path();
        // The link bears the name that the search for the bundled program looks for in the
        // resource folder, so the default setting starts the fake agent here.
        std::filesystem::create_symlink(test::fake_agent_path(), dir / "zeph");
        (void)test::use_fake_scenario(dir.path());
    }
    // A failed dispatch is reported and gives a null Json, so the test goes on. A command that
    // refuses its input is still a successful dispatch: the refusal comes back in the reply as ok
    // false with an error.
    Json call(const std::string& name, Json args = Json::object()) {
        auto out = dispatcher.dispatch(name, args);
        EXPECT_TRUE(out) << out.error();
        return out ? Json::parse(*out) : Json();
    }
    Json save_agent(Json agent) { return call("save_settings", {{"settings", {{"agent", std::move(agent)}}}}); }
};

}  // namespace

TEST_F(AgentSetting, the_users_command_line_is_saved_and_shown_with_its_variables_masked) {
    const std::string program = test::fake_agent_path().string();
    // The program is sent with a blank on either side. The stored value compared below has
    // neither, so the save has to trim it.
    EXPECT_EQ(
        save_agent(
            {{"program", " " + program + " "}, {"args", {"acp"}}, {"env", {{"OPENAI_API_KEY", "sk-secret-12345678"}}}}),
        (Json{{"ok", true}}));
    EXPECT_EQ(state.config->get().agent, (AgentCommand{program, {"acp"}, {{"OPENAI_API_KEY", "sk-secret-12345678"}}}));
    // Read back from the saved file too: a save that changed only the memory would fail here.
    EXPECT_EQ(test::saved_config().agent, state.config->get().agent);
    const Json shown = call("get_settings")["agent"];
    // A variable is shown with a hint in place of its value. The escape takes exactly four hex
    // digits, so the hint is an ellipsis followed by 5678, the last four characters of the key.
    EXPECT_EQ(shown, (Json{{"args", {"acp"}},
                           {"env", {{{"hint", "\u20265678"}, {"name", "OPENAI_API_KEY"}}}},
                           {"program", program}}));
    // Searches the whole reply, so the value must not turn up in any other member either.
    EXPECT_EQ(dump_compact(call("get_settings")).find("secret"), std::string::npos);

    // A variable sent back as null keeps its value; one left out goes; a new one comes.
    EXPECT_EQ(
        save_agent({{"program", program}, {"args", {"acp"}}, {"env", {{"OPENAI_API_KEY", nullptr}, {"MORE", "1"}}}}),
        (Json{{"ok", true}}));
    // The key sent as null still has the value of the first save. The list is expected in the
    // order of the names, which puts MORE first although it was sent second.
    EXPECT_EQ(state.config->get().agent.env, (std::vector<std::pair<std::string, std::string>>{
                                                 {"MORE", "1"}, {"OPENAI_API_KEY", "sk-secret-12345678"}}));
    // Back to zeph: an empty program, which takes no arguments or variables.
    EXPECT_EQ(save_agent({{"program", ""}, {"args", {"x"}}}), (Json{{"ok", true}}));
    EXPECT_TRUE(state.config->get().agent.is_zeph());
    // The argument x came with the empty program; it is dropped, not refused.
    EXPECT_TRUE(state.config->get().agent.args.empty());
}

TEST_F(AgentSetting, a_setting_that_cannot_start_an_agent_is_refused_with_a_sentence_and_nothing_changes) {
    const std::string program = test::fake_agent_path().string();
    // The rows about arguments and variables name a program that can be run, so only the part
    // under test is wrong. NEW is refused because null means "keep the stored value" and nothing
    // is stored under that name.
    struct Case {
        Json agent;
        std::string error;
    } cases[] = {
        {{{"program", "relative/agent"}},
         "the agent's program must be a full path, starting with /, or a program name"},
        {{{"program", "/no/such/agent"}}, "there is no program at /no/such/agent that can be run"},
        {{{"program", "no-such-agent-anywhere"}}, "no program named no-such-agent-anywhere was found on PATH"},
        {{{"program", "a\nb"}}, "the agent's program must be one line"},
        {{{"program", program}, {"args", "acp"}}, "the agent's arguments must be a list of at most 64 texts"},
        {{{"program", program}, {"env", {{"BAD NAME", "x"}}}},
         "\"BAD NAME\" is not a variable name (letters, digits and _)"},
        {{{"program", program}, {"env", {{"NEW", nullptr}}}}, "the variable NEW has no value"},
        {{{"program", program}, {"env", {{"K", 1}}}}, "the variable K must have a text value"},
        {"zeph", "the agent setting must be a JSON object"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(save_agent(c.agent), (Json{{"error", c.error}, {"ok", false}})) << c.agent;
        // Looked at after each row, so a refused setting must leave no part of itself in memory.
        EXPECT_TRUE(state.config->get().agent.is_zeph());
    }
    // No save succeeded in this test, so there must be no settings file at all: a refusal has to
    // come before anything is written.
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

TEST_F(AgentSetting, test_names_the_agent_and_its_version_or_says_in_one_sentence_why_it_cannot) {
    // The built-in zeph (here the fake in its place) with its answer to "initialize".
    (void)test::use_fake_scenario(
        dir.path(), {{"on",
                      {{"initialize",
                        {{{"do", "answer"},
                          {"result",
                           {{"agentInfo", {{"name", "zeph"}, {"title", "zeph\n<b>"}, {"version", "1.4.5"}}},
                            {"protocolVersion", 1}}}}}}}}});
    // A null agent means the saved setting, which is still the default. The title is taken before
    // the name, and its line break becomes a blank so that the answer stays one line; "zeph\n<b>"
    // with version 1.4.5 gives "zeph <b> 1.4.5".
    EXPECT_EQ(call("test_agent", {{"agent", nullptr}}), (Json{{"line", "zeph <b> 1.4.5 answers and is ready"},
                                                              {"name", "zeph <b>"},
                                                              {"ok", true},
                                                              {"version", "1.4.5"}}));
    // The user's command line as the form has it, unsaved; an agent that names nothing is called by its file.
    (void)test::use_fake_scenario(dir.path());
    EXPECT_EQ(
        call("test_agent", {{"agent", {{"program", test::fake_agent_path().string()}, {"args", {"acp"}}}}})["line"],
        "fake_agent answers and is ready");
    EXPECT_TRUE(state.config->get().agent.is_zeph()) << "a test saves nothing";
    // One that never answers, and one that is not there.
    Timing t = test::fast_timing();
    // The silent agent below uses up this whole limit, so it is cut to 300 ms to keep the test
    // quick.
    t.init_limit = std::chrono::milliseconds(300);
    app.set_timing(t);
    (void)test::use_fake_scenario(dir.path(), {{"on", {{"initialize", Json::array()}}}});
    // The scenario has an empty list of steps for "initialize", so the fake stays silent and the
    // limit ends the attempt. With no answer to take a name from, the sentence uses the program's
    // file name.
    EXPECT_EQ(call("test_agent", {{"agent", {{"program", test::fake_agent_path().string()}, {"args", {"acp"}}}}}),
              (Json{{"error", "the agent did not answer: fake_agent 'initialize' timed out"}, {"ok", false}}));
    // The same sentence that saving this path gives.
    EXPECT_EQ(call("test_agent", {{"agent", {{"program", "/no/such/agent"}}}})["error"],
              "there is no program at /no/such/agent that can be run");
}

TEST_F(AgentSetting, test_asks_the_model_server_for_its_models_and_says_what_came_back) {
    test::TestServer server;
    const std::string gateway = server.base_url() + "/v1";
    // The address and the model come from zeph's own settings file in the temporary home, not from
    // this app's config. Each call replaces the file, so the next test_agent sees the new address.
    const auto use_gateway = [&](const std::string& url) {
        test::write_text(home.path() / ".zeph" / "settings.json",
                         Json{{"gateway_url", url}, {"model", "llama3.2"}}.dump());
    };
    const std::string ready = "zeph answers and is ready";
    // A row fills either line or error; an empty error marks the row as one that succeeds.
    struct Case {
        const char* name;
        test::Reply models;
        std::string line;   // what follows "zeph answers and is ready; " when it succeeds
        std::string error;  // else what follows "zeph answers, but "
    };
    // The second row also shows that a model's id is put on one line: "phi\n3" is listed as "phi
    // 3".
    const Case cases[] = {
        {"the model is there", test::json_reply(Json{{"data", {{{"id", "qwen"}}, {{"id", "llama3.2"}}}}}),
         "the model server at " + gateway + " answered and has llama3.2", ""},
        {"the model is missing", test::json_reply(Json{{"data", {{{"id", "qwen"}}, {{"id", "phi\n3"}}}}}), "",
         "the model server at " + gateway + " answered, but has no model llama3.2 (it has qwen, phi 3)"},
        {"no such path", test::json_reply(Json{{"error", "not found"}}, 404), "",
         "the model server at " + gateway + " answered HTTP 404 to a request for its models"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/v1/models", c.models);
        // Saved with a slash at the end, while the route and the expected sentences have none. The
        // request must go to /v1/models and not to /v1//models.
        use_gateway(gateway + "/");
        const Json got = call("test_agent", {{"agent", nullptr}});
        if (c.error.empty()) {
            EXPECT_EQ(got["line"], ready + "; " + c.line) << got;
        } else {
            EXPECT_EQ(got, (Json{{"error", "zeph answers, but " + c.error}, {"ok", false}}));
        }
    }
    // A model server that is down: said at once, not as a failed task later.
    const std::string down = "http://127.0.0.1:1/v1";
    // Nothing normally listens on port 1 of the loopback address, so the connection is refused
    // without waiting for a time limit.
    use_gateway(down);
    const Json got = call("test_agent", {{"agent", nullptr}});
    EXPECT_EQ(got["ok"], false);
    // Only the start is compared, since the rest is the reason the connection failed, which the
    // test leaves open.
    EXPECT_TRUE(got["error"].get<std::string>().starts_with("zeph answers, but the model server at " + down +
                                                            " did not answer: "))
        << got;
}

TEST_F(AgentSetting, a_relative_program_in_a_hand_edited_setting_never_starts_a_file_of_the_workspace) {
    test::TempDir workspace;
    std::filesystem::create_directories(workspace / "bin");
    // The script creates this file when it runs. The error reply alone would not prove that
    // nothing was started; the absence of this file does.
    const auto marker = workspace / "ran";
    {
        // The enclosing block closes the stream, so the script is completely written before
        // anything could start it.
        std::ofstream script(workspace / "bin" / "agent");
        script << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    }
    // Without the right to execute, the start would fail anyway and the test would prove nothing.
    std::filesystem::permissions(workspace / "bin" / "agent", std::filesystem::perms::owner_all);
    // Put straight into the config, because save_settings refuses a relative program. The
    // workspace is the script's folder, so "bin/agent" would lead to the script if it were
    // resolved from there.
    state.config->with([&](Config& c) {
        c.workspace = workspace.path().string();
        c.agent = {"bin/agent", {}, {}};
    });
    EXPECT_EQ(
        call("test_agent", {{"agent", nullptr}}),
        (Json{
            {"error",
             "the agent cannot be found: the agent's program must be a full path, starting with /, or a program name"},
            {"ok", false}}));
    EXPECT_FALSE(std::filesystem::exists(marker));
}
