/*
 * Tests how the Dispatcher finds a command by its exact name, checks the arguments against their
 * declared kinds, and then either runs it or returns an error. The fixture registers two small
 * commands, one taking a text and one taking any value, which share a run counter. That counter
 * shows whether a refused call got as far as a command.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "tests/support/recording_app.h"

using namespace velto;

namespace {
struct Fixture {
    test::RecordingApp app;
    SharedState state{Config{}};
    Dispatcher dispatcher{app, state};
    int runs = 0;
    Fixture() {
        // The handlers hold this, so a copied Fixture would still count into the original.
        dispatcher.add("echo", {{"text", ArgKind::Text}}, [this](AppHandle&, SharedState&, const CommandArgs& args) {
            ++runs;
            return answer(Json{{"got", args.text("text")}});
        });
        dispatcher.add("anything", {{"cfg", ArgKind::Any}}, [this](AppHandle&, SharedState&, const CommandArgs& args) {
            ++runs;
            return answer(args.value("cfg"));
        });
    }
};
}  // namespace

TEST(Dispatcher, runs_a_known_command_with_its_arguments) {
    Fixture f;
    // An argument that was not declared is ignored, not refused.
    auto out = f.dispatcher.dispatch("echo", Json{{"text", "hi"}, {"extra", 1}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"({"got":"hi"})");
    // Null is a value like any other for an Any argument; only leaving cfg out is an error.
    EXPECT_EQ(*f.dispatcher.dispatch("anything", Json{{"cfg", nullptr}}), "null");
}

TEST(Dispatcher, bridge_errors_name_the_problem_and_the_command_does_not_run) {
    Fixture f;
    struct Case {
        std::string name;
        Json args;
        std::string fragment;
    } cases[] = {
        {"no_such_command", Json::object(), "not found"},
        {"Echo", Json::object(), "not found"},
        {"echo", Json::object(), "text"},
        {"echo", Json{{"text", 5}}, "text"},
        {"echo", Json{{"text", nullptr}}, "text"},
        {"echo", nullptr, "text"},
        {"anything", Json::object(), "cfg"},
    };
    for (auto& c : cases) {
        auto out = f.dispatcher.dispatch(c.name, c.args);
        ASSERT_FALSE(out) << c.name << " " << c.args;
        EXPECT_NE(out.error().find(c.fragment), std::string::npos) << out.error();
    }
    // One check covers all the rows, since they share the fixture.
    EXPECT_EQ(f.runs, 0);
}
