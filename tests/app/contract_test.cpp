// The page contract from the native side: the command table is the declared one, the bridge
// judges arguments by their declared types, and every command run through the real dispatcher
// answers as declared, each declared kind of answer seen at least once. (Every event any test
// sends is judged by the recording application handle.)
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "app/command_table.h"
#include "app/dispatcher.h"
#include "common/clock.h"
#include "core/page_contract.h"
#include "snapshots/snapshot.h"
#include "state/app_state.h"
#include "state/conversation.h"
#include "supervisor/chat_queue.h"
#include "tests/supervisor/loop_fixture.h"
#include "tests/support/page_contract_check.h"

using namespace velto;
using namespace velto::test;
namespace fs = std::filesystem;

namespace {

// Runs commands through the real dispatcher on the app and state of LoopFixture and holds each
// reply against its declared type. What call collects in seen lets a test ask at the end which
// kinds of answer never came.
class Contract : public LoopFixture {
protected:
    Dispatcher dispatcher{app, state};
    // For each command, which alternatives of its answer came (all of it when it has none).
    std::map<std::string, std::set<std::size_t>> seen;

    void SetUp() override {
        // The override replaces the base version, so without this call the fixture's own
        // preparation would be left out.
        LoopFixture::SetUp();
        register_all_commands(dispatcher);
    }

    // Returns nothing because ASSERT_TRUE needs a void function. A failed assertion leaves only
    // this function, so the caller goes on with its next step. A reply that reports an error in
    // its declared form passes; a refusal by the dispatcher does not.
    void call(const std::string& name, Json args = Json::object()) {
        auto out = dispatcher.dispatch(name, args);
        ASSERT_TRUE(out) << name << ": " << out.error();
        const Json reply = Json::parse(*out);
        const Json& type = page_contract().at("commands").at(name).at("reply");
        EXPECT_EQ(reply_misfit(name, reply), "") << name << " " << args;
        // Index 0 is recorded when no alternative is given back, which suits a type that declares
        // none: it counts as having a single kind of answer.
        seen[name].insert(fitting_alternative(type, reply).value_or(0));
    }
};

std::set<std::string> declared_commands() {
    std::set<std::string> out;
    for (auto name : contract::kCommandNames) out.emplace(name);
    return out;
}

}  // namespace

TEST_F(Contract, the_command_table_is_the_declared_one) {
    const auto registered = dispatcher.names();
    // Three lists have to agree: the registered commands, the names in the contract header and
    // those in the contract file. Both others are compared with the header's names, as sets, so
    // the order is free but a command missing from one list fails.
    EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), declared_commands());
    std::set<std::string> in_file;
    for (const auto& [name, command] : page_contract().at("commands").items()) in_file.insert(name);
    EXPECT_EQ(in_file, declared_commands());
}

TEST_F(Contract, an_argument_missing_or_not_of_its_declared_type_fails_the_call_before_the_command_runs) {
    for (const contract::CommandDecl& command : contract::kCommands) {
        const std::string name(command.name);
        for (std::size_t i = 0; i < command.arg_count; ++i) {
            const contract::ArgDecl& arg = command.args[i];
            // Any accepts a value of every type, so no wrong one can be built for it.
            if (arg.type == contract::ArgType::Any) continue;
            // Every other argument well formed, so only this one is wrong.
            Json args = Json::object();
            for (std::size_t j = 0; j < command.arg_count; ++j)
                args[std::string(command.args[j].name)] =
                    command.args[j].type == contract::ArgType::Boolean ? Json(false) : Json("x");
            // A text argument gets a boolean, the others get the text "true", which reads like a
            // boolean but must not be converted into one.
            const Json wrong = arg.type == contract::ArgType::Text ? Json(true) : Json("true");
            // Null is only a marker here: it means that the argument is left out, not that it is
            // sent as null.
            for (const Json& given : {Json(nullptr), wrong}) {
                // A fresh copy for each try, so that an argument erased in the first is back for
                // the second.
                Json bad = args;
                if (given.is_null()) bad.erase(std::string(arg.name));
                else bad[std::string(arg.name)] = given;
                auto out = dispatcher.dispatch(name, bad);
                ASSERT_FALSE(out) << name << " ran with " << bad;
                // The error has to name the argument at fault, not merely say that the call
                // failed.
                EXPECT_NE(out.error().find(std::string(arg.name)), std::string::npos) << out.error();
            }
        }
    }
    // A further sign that no command got to run: not one event was sent in all these calls.
    EXPECT_TRUE(app.events().empty());
}

TEST_F(Contract, every_command_answers_as_declared_in_each_of_its_declared_kinds_of_answer) {
    // Read before the steps run, since set_workspace further down can change the configured
    // folder.
    const fs::path ws = state.config->get().workspace;
    const fs::path plain = scratch / "plain";
    fs::create_directories(plain);
    // One call with what has to be prepared for it. The steps share one fixture and run in order,
    // each starting from what the earlier ones left, so moving one can change which kind of answer
    // another gives.
    struct Step {
        std::string command;
        Json args = Json::object();
        // Does nothing unless given. The loop calls it without a check, and an empty std::function
        // would throw.
        std::function<void()> before = [] {};
    };
    const std::vector<Step> steps = {
        {"get_config"},
        {"save_config", {{"cfg", Json::object()}}},
        // A settings file that cannot be replaced: the save fails and says so.
        {"save_config",
         {{"cfg", {{"domain", "acme.test"}}}},
         [&] {
             // The file has to go first, as no folder can be made where a file stands. A folder
             // that holds something cannot be replaced by a file, whatever rights the test runs
             // with; taking away write permission would not stop root.
             fs::remove(home.velto() / "app.json");
             fs::create_directories(home.velto() / "app.json" / "in-the-way");
         }},
        {"set_mode", {{"mode", "sideways"}}, [&] { fs::remove_all(home.velto() / "app.json"); }},
        {"set_mode", {{"mode", "background"}}},
        {"start_backend"},
        {"backend_status"},
        {"stop_backend"},
        {"start_backend"},
        {"stop_backend"},
        {"send_message", {{"text", "hello"}}},
        {"send_message", {{"text", " \n"}}},
        {"stop_chat_turn"},
        {"new_conversation"},
        // A conversation file that cannot be replaced: the clear fails and says so.
        {"new_conversation", Json::object(),
         [&] {
             // The same obstacle as for app.json above. It stays in place until the next step
             // clears it.
             fs::remove(home.velto() / "conversation.jsonl");
             fs::create_directories(home.velto() / "conversation.jsonl" / "in-the-way");
         }},
        {"get_conversation", Json::object(),
         [&] {
             // A plain remove fails on a folder that is not empty. The way must be free before the
             // records below can be written.
             fs::remove_all(home.velto() / "conversation.jsonl");
             ConversationRecord turn{
                 .kind = ConversationRecord::Kind::Turn,
                 .at = now_epoch(),
                 .user = "hello",
                 .parts = Json::array({{{"text", "Hi."}}, {{"step", {{"id", "c1"}, {"title", "Read a.txt"}}}}}),
                 .usage = {{"cents", 0.5}}};
             // With a text part, a step part, usage and a note, the reply check meets far more of
             // the declared shape than an empty conversation would show it. A failed assertion
             // leaves only this lambda; the command still runs.
             ASSERT_TRUE(app.activity().conversation.record(turn));
             ASSERT_TRUE(app.activity().conversation.record(
                 {.kind = ConversationRecord::Kind::Note, .at = now_epoch(), .sentence = "starts fresh"}));
         }},
        {"test_agent", {{"agent", {{"program", fake_agent_path().string()}, {"args", {"acp"}}}}}},
        {"test_agent", {{"agent", {{"program", "/no/such/agent"}}}}},
        {"copy_failed_prompt"},
        {"copy_failed_prompt", Json::object(), [&] { state.failed_prompt->set("the prompt nobody took"); }},
        {"reset_preview"},
        {"force_reset"},
        {"undo_reset"},
        {"reset_preview", Json::object(),
         [&] {
             // The snapshot comes first, so that new.md counts as a change since then. Written
             // earlier, it would be part of the snapshot and the reset would have nothing to do
             // about it.
             ASSERT_TRUE(snapshot_workspace(ws.string(), app.timing()));
             write_text(ws / "new.md", "since the snapshot");
         }},
        {"force_reset"},
        {"undo_reset"},
        {"force_reset", Json::object(), [&] { ASSERT_TRUE(snapshot_workspace(ws.string(), app.timing())); }},
        {"view_manual"},
        {"begin_link"},
        {"open_account"},
        {"get_settings"},
        {"save_settings", {{"settings", {{"model", "small-model"}}}}},
        {"save_settings", {{"settings", {{"endpoint_url", "no address"}}}}},
        {"choose_folder", Json::object(), [&] { app.script_folder_choice(plain); }},
        {"choose_folder", Json::object(), [&] { app.script_folder_choice(std::nullopt); }},
        {"set_workspace", {{"path", "relative/folder"}, {"init", false}}},
        {"set_workspace", {{"path", plain.string()}, {"init", false}}},
        {"set_workspace", {{"path", plain.string()}, {"init", true}}},
        {"copy_text", {{"text", "http://127.0.0.1/link"}}},
        {"copy_text", {{"text", "http://127.0.0.1/link"}}, [&] { app.recording_desktop().clipboard_works = false; }},
        // After the resets above: a reset standing alone, and a task with its outcome.
        {"get_history", Json::object(),
         [&] {
             save_app_state(AppState{.last_outcome = RunOutcome{"background", "haiku", true, "wrote it", now_epoch()}});
         }},
    };
    for (const Step& step : steps) {
        step.before();
        call(step.command, step.args);
    }
    // The link attempt ends (the test server knows no link) before the fixture goes.
    EXPECT_TRUE(app.wait_for_event([](const RecordedEvent& e) { return e.name == "velto-link-state"; }));
    (void)state.chat.take_all();

    // Goes by the contract and not by the steps, so a command that is declared but has no step
    // here fails the test.
    for (const auto& [name, command] : page_contract().at("commands").items()) {
        const Json& reply = command.at("reply");
        // A type without one_of has one kind, which matches the index 0 that call records. With
        // three alternatives, the indexes 0, 1 and 2 must all have come.
        const std::size_t kinds = reply.is_object() && reply.contains("one_of") ? reply.at("one_of").size() : 1;
        // Looking up a command that was never called makes an empty set, so it is reported as a
        // missing answer instead of throwing.
        for (std::size_t kind = 0; kind < kinds; ++kind)
            EXPECT_TRUE(seen[name].contains(kind))
                << name << " never gave its answer number " << kind << " of " << reply;
    }
}

TEST(ContractCheck, a_word_read_while_running_is_the_declared_one_or_nothing) {
    EXPECT_EQ(Severity::read("ok")->view(), "ok");
    // The empty text is itself a declared severity: reading it gives a word whose view is empty,
    // whereas the unknown "warn" gives nothing at all.
    EXPECT_EQ(Severity::read("")->view(), "");
    EXPECT_FALSE(Severity::read("warn"));
    // Upper and lower case count: NEEDS-YOU is declared, this spelling is not.
    EXPECT_FALSE(StatusState::read("needs-you"));
    std::string runtime = "NEEDS-YOU";
    auto state = StatusState::read(runtime);
    // Clearing the text ends it at its first character, so a view that still pointed into it would
    // no longer compare equal to NEEDS-YOU.
    runtime.clear();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->view(), "NEEDS-YOU") << "the word lives in the declaration, not in the text it was read from";
}

TEST(ContractCheck, catches_what_the_page_would_not_understand) {
    const Json good = {{"state", "IDLE"}, {"line", "ready"}, {"severity", ""}};
    EXPECT_EQ(event_misfit("velto-status", good), "");
    // The severity may be left out, unlike the line, whose absence is among the wrong cases below.
    EXPECT_EQ(event_misfit("velto-status", {{"state", "WORKING"}, {"line", "working: Read"}}), "");
    EXPECT_EQ(event_misfit("velto-gate", {{"needs", "payment"}}), "") << "the server may name other gates";
    // Among these are a misspelt state, a missing line, an unknown severity, a number where a text
    // belongs, a null payload and an event that is not declared.
    const std::vector<std::pair<std::string, Json>> wrong = {
        {"velto-status", {{"state", "IDEL"}, {"line", "ready"}}},
        {"velto-status", {{"state", "IDLE"}}},
        {"velto-status", {{"state", "IDLE"}, {"line", "x"}, {"severity", "warn"}}},
        {"velto-status", {{"state", "IDLE"}, {"line", "x"}, {"copy", true}}},
        {"velto-status", {{"state", "IDLE"}, {"line", 5}}},
        {"velto-link-state", {{"state", "error"}}},
        {"velto-link-state", {{"state", "waiting"}, {"url", "http://x"}, {"opened", "yes"}}},
        {"velto-chat-clear", {{"text", ""}}},
        {"velto-chat-chunk", nullptr},
        {"velto-nothing", Json::object()},
    };
    for (const auto& [event, payload] : wrong) EXPECT_NE(event_misfit(event, payload), "") << event << " " << payload;
    // A bare ok does not fit here, although it is the full answer of other commands such as
    // save_settings.
    EXPECT_NE(reply_misfit("set_mode", {{"ok", true}}), "");
    // A member nobody declared, in an answer and in a payload: the page would drop it unseen.
    const std::string extra = reply_misfit("force_reset", {{"ok", true}, {"undo", true}, {"not_covered", {"a"}}});
    EXPECT_NE(extra.find("force_reset has the undeclared member \"not_covered\""), std::string::npos) << extra;
    EXPECT_EQ(event_misfit("velto-chat-chunk", {{"text", "hi"}, {"html", "<b>hi</b>"}}),
              "velto-chat-chunk has the undeclared member \"html\"");
    EXPECT_NE(reply_misfit("save_config", nullptr), "") << "a success is ok, never null";
    EXPECT_NE(reply_misfit("copy_text", true), "") << "nor a bare boolean";
    // The misfit is the 1 in paths. It stands second, so a check of the first entry alone would
    // miss it.
    EXPECT_NE(reply_misfit("reset_preview", {{"ok", true}, {"paths", {"a", 1}}, {"snapshot", "s"}, {"total", 1}}), "");
    // An unknown command is reported as a misfit too, so a misspelt name in a test cannot pass
    // unnoticed.
    EXPECT_NE(reply_misfit("no_such_command", nullptr), "");
}
