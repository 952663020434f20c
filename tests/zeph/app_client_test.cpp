// The app's own agent client driving our zeph: the same program the app ships, over the same pipes.
#include <gtest/gtest.h>

#include "agent/agent_client.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/zeph/scripted_gateway.h"
#include "tests/zeph/zeph_fixture.h"

using namespace velto;
using namespace velto::test;

TEST(AppClientWithZeph, a_streamed_turn_that_writes_a_file_reaches_the_callbacks_in_order) {
    TempHome home;
    TempDir root;
    const auto ws = std::filesystem::canonical(root.path());
    ScriptedGateway gateway;
    write_text(home.path() / ".zeph/settings.json", dump_pretty(Json{{"gateway_url", gateway.base_url()},
                                                                     {"permission_mode", "auto"},
                                                                     {"permission", permission_policy()}}));
    gateway.push(call_tools({{"write_file", {{"path", "notes.txt"}, {"content", "from zeph"}}}}));
    gateway.push(answer({"Wrote ", "the notes."}, 42, 0.0123));

    auto pid_slot = std::make_shared<PidSlot>();
    auto client = velto::AgentClient::start(ZEPH_PROGRAM, ws.string(), "test-key", pid_slot, fast_timing());
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE(pid_slot->get().has_value());
    ASSERT_TRUE(client->new_session(ws.string()));

    std::vector<std::string> seen;
    auto turn = client->prompt_stream(
        "write the notes", [&](const std::string& chunk) { seen.push_back("text:" + chunk); },
        [&](const std::string& title) { seen.push_back("tool:" + title); });
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->text, "Wrote the notes.");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].starts_with("tool:")) << seen[0];
    EXPECT_EQ(seen[1], "text:Wrote ");
    EXPECT_EQ(seen[2], "text:the notes.");
    EXPECT_DOUBLE_EQ(turn->usage["cost"]["amount"].get<double>(), 0.0123);
    EXPECT_EQ(read_text(ws / "notes.txt"), "from zeph");
    EXPECT_EQ(gateway.requests().at(0).authorization, "Bearer test-key");
}
