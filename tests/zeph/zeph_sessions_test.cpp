// zeph keeps each session's conversation in HOME/.zeph/sessions and loads it again in a later
// process: the turns are replayed to the client, and the next prompt reaches the model with them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/support/scoped_env.h"
#include "tests/zeph/zeph_fixture.h"
#include "zeph/session_store.h"

namespace velto::test {
namespace {

class ZephSessions : public ZephFixture {
protected:
    std::filesystem::path session_file(const std::string& id) const {
        return home.path() / ".zeph" / "sessions" / (id + ".jsonl");
    }
    // A fresh zeph in the same home, initialized; the answer to "session/load" of `id` and the
    // updates that came before it.
    std::vector<Json> load_in_new_zeph(const std::string& id) {
        if (zeph) {
            EXPECT_EQ(zeph->finish(), 0);
        }
        zeph = std::make_unique<ZephChild>(home.path(), ws);
        const auto init = zeph->until_answer(zeph->request("initialize", {{"protocolVersion", 1}}));
        EXPECT_EQ(init.at(0)["result"]["agentCapabilities"]["loadSession"], true);
        return zeph->until_answer(
            zeph->request("session/load", {{"sessionId", id}, {"cwd", ws.string()}, {"mcpServers", Json::array()}}));
    }
    static std::vector<std::string> user_texts(const Json& body) {
        std::vector<std::string> out;
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "user") out.push_back(m.value("content", ""));
        return out;
    }
};

TEST_F(ZephSessions, a_loaded_session_replays_its_turns_and_the_next_prompt_reaches_the_model_with_them) {
    gateway.push(answer({"Pong ", "one."}));
    gateway.push(answer({"Pong two."}));
    start();
    ASSERT_FALSE(turn("ping one").empty());
    ASSERT_FALSE(turn("ping two").empty());
    struct stat st {};
    ASSERT_EQ(::stat(session_file(session).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the session is the owner's alone";
    ASSERT_EQ(::stat(session_file(session).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const auto loaded = load_in_new_zeph(session);
    ASSERT_FALSE(loaded.empty());
    EXPECT_TRUE(loaded.back().contains("result")) << dump_compact(loaded.back());
    std::vector<std::string> replay;
    for (const auto& m : loaded)
        if (m.contains("method")) {
            const Json& u = m["params"]["update"];
            replay.push_back(u["sessionUpdate"].get<std::string>() + ":" + u["content"]["text"].get<std::string>());
        }
    EXPECT_EQ(replay, (std::vector<std::string>{"user_message_chunk:ping one", "agent_message_chunk:Pong one.",
                                                "user_message_chunk:ping two", "agent_message_chunk:Pong two."}));

    gateway.push(answer({"Pong three."}));
    const auto third = turn("ping three");
    ASSERT_FALSE(third.empty());
    EXPECT_TRUE(third.back().contains("result")) << dump_compact(third.back());
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(user_texts(requests[2].body), (std::vector<std::string>{"ping one", "ping two", "ping three"}));
    EXPECT_EQ(requests[2].body["messages"][0]["role"], "system");
    EXPECT_EQ(zeph->finish(), 0);
}

TEST_F(ZephSessions, an_unknown_a_foreign_a_linked_or_a_torn_session_is_refused_or_read_as_far_as_it_reads) {
    start();
    // Never kept, and names zeph never gives (a path among them): not found, nothing read.
    for (const std::string id : {"zeph-0000000000000000", "../settings", "zeph-../../x"}) {
        const auto refused = load_in_new_zeph(id);
        ASSERT_EQ(refused.size(), 1u) << id;
        EXPECT_EQ(refused[0]["error"]["code"], -32002) << id;
    }
    // A torn last record is skipped; the whole ones before it load.
    const std::string id = "zeph-00000000000000ab";
    write_text(
        session_file(id),
        dump_compact(Json{
            {"messages", {{{"role", "user"}, {"content", "kept"}}, {{"role", "assistant"}, {"content", "yes"}}}}}) +
            "\n{\"messages\":[{\"role\":\"user\",\"con");
    ::chmod(session_file(id).parent_path().c_str(), 0700);
    const auto torn = load_in_new_zeph(id);
    ASSERT_EQ(torn.size(), 3u);
    EXPECT_EQ(torn[0]["params"]["update"]["content"]["text"], "kept");
    EXPECT_TRUE(torn[2].contains("result"));

    // The sessions folder swapped for a link to another one: nothing is read through it.
    const auto elsewhere = root.path() / "elsewhere";
    std::filesystem::rename(session_file(id).parent_path(), elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, session_file(id).parent_path());
    const auto linked = load_in_new_zeph(id);
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_EQ(linked[0]["error"]["code"], -32002);
    EXPECT_EQ(zeph->finish(), 0);
}

TEST_F(ZephSessions, a_session_keeps_its_newest_turns_within_the_bound) {
    ScopedEnv scoped("HOME", home.path().string());
    const std::string id = "zeph-00000000000000cd";
    auto user = [](const std::string& text) { return Json{{"role", "user"}, {"content", text}}; };
    // More turns than the bound, as an earlier zeph would never leave them, then one more.
    std::string many;
    for (std::size_t i = 0; i < zeph::kKeptTurns + 30; ++i)
        many += dump_compact(Json{{"messages", Json::array({user(std::to_string(i))})}}) + "\n";
    write_text(session_file(id), many);
    ::chmod(session_file(id).parent_path().c_str(), 0700);
    ::chmod(session_file(id).c_str(), 0600);
    ASSERT_TRUE(zeph::keep_turn(id, Json::array({user("newest")})));
    auto turns = zeph::kept_turns(id);
    ASSERT_TRUE(turns);
    ASSERT_EQ(turns->size(), zeph::kKeptTurns);
    EXPECT_EQ((*turns).back()[0]["content"], "newest");

    // Large turns: each message kept cut, and the file within its size at whole turns.
    std::filesystem::remove(session_file(id));
    const std::string words(zeph::kKeptMessageBytes + 5000, 'w');
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(zeph::keep_turn(
            id, Json::array({user(std::to_string(i) + words), user(words), user(words), user(words), user(words)})));
    struct stat st {};
    ASSERT_EQ(::stat(session_file(id).c_str(), &st), 0);
    EXPECT_LE(static_cast<std::size_t>(st.st_size), zeph::kKeptBytes);
    turns = zeph::kept_turns(id);
    ASSERT_TRUE(turns);
    EXPECT_LT(turns->size(), 8u);
    EXPECT_EQ((*turns).back()[0]["content"].get<std::string>().size(), zeph::kKeptMessageBytes);
    EXPECT_EQ((*turns).back()[0]["content"].get<std::string>().substr(0, 2), "7w");
}

TEST_F(ZephSessions, a_linked_sessions_folder_is_never_written_through_and_only_session_files_are_pruned) {
    ScopedEnv scoped("HOME", home.path().string());
    const auto user = Json::array({Json{{"role", "user"}, {"content", "hello"}}});
    // Someone else's folder behind a link in the sessions folder's place.
    TempDir elsewhere;
    std::filesystem::create_directories(home.path() / ".zeph");
    std::filesystem::create_directory_symlink(elsewhere.path(), home.path() / ".zeph" / "sessions");
    EXPECT_FALSE(zeph::keep_turn("zeph-00000000000000ab", user));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // In zeph's own folder, more sessions than are kept: only session files go, oldest first.
    std::filesystem::remove(home.path() / ".zeph" / "sessions");
    write_text(session_file("zeph-00000000000000ab").parent_path() / "notes.jsonl", "{}\n");
    for (std::size_t i = 0; i <= zeph::kKeptSessions + 5; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "zeph-%016zx", i + 1);
        ASSERT_TRUE(zeph::keep_turn(id, user));
    }
    EXPECT_TRUE(std::filesystem::exists(session_file("zeph-00000000000000ab").parent_path() / "notes.jsonl"));
}

}  // namespace
}  // namespace velto::test
