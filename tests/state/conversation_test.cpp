// The conversation kept in HOME/.velto: its records read back as written, bounded, a torn record
// skipped, and a turn of a conversation that New conversation ended not added to the next.
#include <gtest/gtest.h>

#include "state/conversation.h"
#include "tests/support/temp_dir.h"

namespace velto::test {
namespace {

// The step's detail contains a newline. Records are kept one to a line, so it has to be escaped on
// writing for the record to stay whole.
Json parts() {
    const Json step = {{"id", "c1"},
                       {"title", "Edit a.txt"},
                       {"kind", "edit"},
                       {"status", "completed"},
                       {"detail", "a.txt\n+hi"},
                       {"detail_kind", "diff"}};
    Json out = Json::array();
    out.push_back({{"text", "Sure: "}});
    out.push_back({{"step", step}});
    out.push_back({{"text", "done."}});
    return out;
}

// Everything but the user's words and the session is fixed, so two turns built from the same
// arguments give equal JSON and tests can tell records apart by their user text.
ConversationRecord turn(const std::string& user, std::optional<AgentSession> session = std::nullopt) {
    return {.kind = ConversationRecord::Kind::Turn,
            .at = 1700000000,
            .user = user,
            .parts = parts(),
            .usage = {{"cents", 1.5}, {"tokens", 27}},
            .session = std::move(session)};
}

TEST(KeptConversation, records_read_back_as_written_and_the_last_session_is_the_newest_turns) {
    TempHome home;
    ConversationFile file;
    const AgentSession first{"s-1", "zeph", "/ws"};
    ASSERT_TRUE(file.record(turn("one", first)));
    ConversationRecord failed = turn("two", AgentSession{"s-2", "zeph", "/ws"});
    failed.outcome = conversation_outcome::kFailed;
    failed.sentence = "the chat hit a snag: the gateway said no";
    ASSERT_TRUE(file.record(failed));
    // A note has no session, so it separates the newest record from the newest record that carries
    // a session.
    ASSERT_TRUE(file.record({.kind = ConversationRecord::Kind::Note, .at = 1, .sentence = "starts fresh"}));

    const auto read = file.read();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(conversation_json(read[0]), conversation_json(turn("one", first)));
    EXPECT_EQ(read[1].outcome, "failed");
    EXPECT_EQ(read[1].sentence, "the chat hit a snag: the gateway said no");
    EXPECT_EQ(read[2].kind, ConversationRecord::Kind::Note);
    // The search passes over the note and stops at the second turn, although that turn failed: a
    // failed turn still hands on its session.
    EXPECT_EQ(last_session(read), (AgentSession{"s-2", "zeph", "/ws"}));
    // Just the last record decides: with the note at the end the answer is false, and without it
    // the failed turn counts as a turn.
    EXPECT_FALSE(ends_with_turn(read));
    EXPECT_TRUE(ends_with_turn({read[0], read[1]}));
}

TEST(KeptConversation, keeps_the_newest_records_within_the_bounds_and_skips_a_torn_one) {
    TempHome home;
    ConversationFile file;
    // A full conversation as an earlier run left it, then five more turns.
    std::string full;
    // Builds the file format by hand, one compact JSON record and a newline per turn, with users
    // "0" up to kConversationRecords - 1.
    for (std::size_t i = 0; i < kConversationRecords; ++i)
        full += dump_compact(conversation_json(turn(std::to_string(i)))) + "\n";
    write_text(conversation_path(), full);
    std::filesystem::permissions(conversation_path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (std::size_t i = kConversationRecords; i < kConversationRecords + 5; ++i)
        ASSERT_TRUE(file.record(turn(std::to_string(i))));
    auto read = file.read();
    ASSERT_EQ(read.size(), kConversationRecords);
    // Five turns on top of a full file push out the five oldest, "0" to "4", so "5" is now first
    // and the last is kConversationRecords + 4.
    EXPECT_EQ(read.front().user, "5");
    EXPECT_EQ(read.back().user, std::to_string(kConversationRecords + 4));

    // A turn's words past their bound are cut; the file stays within its size at whole turns.
    std::filesystem::remove(conversation_path());
    const std::string long_words(kConversationTextBytes + 100, 'y');
    // This many texts of the greatest length would fill the file's size limit by themselves,
    // before parts and JSON are counted. The loop writes one turn more, so older turns have to go.
    const std::size_t fit = kConversationBytes / kConversationTextBytes;
    for (std::size_t i = 0; i <= fit; ++i) ASSERT_TRUE(file.record(turn(std::to_string(i) + long_words)));
    EXPECT_LE(std::filesystem::file_size(conversation_path()), kConversationBytes);
    read = file.read();
    ASSERT_FALSE(read.empty());
    EXPECT_LT(read.size(), fit + 1);
    EXPECT_EQ(read.back().user.size(), kConversationTextBytes);
    // The cut takes the end of the text and leaves the number at its start. Two characters are
    // compared, which fits as long as the count above has a single digit.
    EXPECT_EQ(read.back().user.substr(0, 2), std::to_string(fit) + "y");

    // A crash tore the last line: the turns before it still read.
    std::filesystem::remove(conversation_path());
    ASSERT_TRUE(file.record(turn("whole")));
    // The added line stops inside a string and has no newline, as when a write is cut short; it
    // must not cost the whole turn before it.
    write_text(conversation_path(), read_text(conversation_path()) + "{\"kind\":\"turn\",\"user\":\"to");
    read = file.read();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].user, "whole");
}

TEST(KeptConversation, new_conversation_clears_it_and_a_late_turn_of_the_one_before_is_not_added) {
    TempHome home;
    ConversationFile file;
    ASSERT_TRUE(file.record(turn("before")));
    // Taken while the first conversation is still open, this value ties a later record to it.
    // Clearing makes it out of date.
    const std::uint64_t under_way = file.current();
    ASSERT_TRUE(file.clear());
    EXPECT_TRUE(file.read().empty());
    // Two answers come back: the outer one says that nothing went wrong, and the inner false says
    // that the turn was not added. A caller has to look at both to know whether the turn was kept.
    auto late = file.record(turn("late"), under_way);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    // With the value fetched again after the clear, the turn belongs to the open conversation and
    // is added.
    ASSERT_TRUE(file.record(turn("after"), file.current()));
    const auto read = file.read();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].user, "after");
}

}  // namespace
}  // namespace velto::test
