// What no agent output can do to the app: crafted lines (nested deep, floods, huge lines) against
// the real client and the fake agent, and stop requests that end a call or a turn at once.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "agent/agent_client.h"
#include "agent/agent_limits.h"
#include "agent/agent_output_reader.h"
#include "agent_wire/line_framing.h"
#include "common/utf8.h"
#include "tests/agent/agent_test_support.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using test::act;
using test::fake_agent_path;
using test::line;
using test::wait_until;

// Gives a JSON text that is nothing but depth: nested(2) is "[[]]", and nested(n) is 2 * n bytes
// long.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class AgentLimits : public test::AgentFixture {
protected:
    // Hands timing over as it is at the call, so a test that changes it must do so first. Without
    // a stop token the client gets a null one.
    Result<AgentClient> start(std::shared_ptr<const CancelToken> stop = nullptr) {
        return AgentClient::start(fake_agent_path(), ws, "", slot, timing, std::move(stop));
    }
};

TEST_F(AgentLimits, crafted_turns_fail_with_a_sentence_or_keep_what_they_may) {
    const std::string too_deep = "zeph acp sent a message nested deeper than 512 levels";
    const std::string deep = nested(100000);
    // 500 leaves room for the levels around it: as the error of an answer it sits in one object,
    // 501 levels in all, still within 512.
    const std::string allowed = nested(500);
    // The prompt is the agent's third request: id 3.
    struct Case {
        const char* name;
        // What the fake agent does, in order, when session/prompt reaches it.
        Json actions;
        std::string error;         // empty: the turn succeeds
        std::size_t kept = 0;      // the reply text kept
        std::size_t streamed = 0;  // the bytes handed to on_text
    };
    // The flood tells the two counters apart: 45 chunks of 120000 bytes stream 5400000 bytes,
    // while the kept text stops at kMaxReplyBytes. The 500 deep error is 1000 bytes of brackets,
    // of which the sentence shows the first 200.
    const std::vector<Case> cases = {
        {"an answer whose error nests 100000 deep",
         {line(R"({"error":)" + deep + R"(,"id":3,"jsonrpc":"2.0"})")},
         too_deep},
        {"an answer whose usage nests 100000 deep",
         {line(R"({"id":3,"jsonrpc":"2.0","result":{"stopReason":"end_turn","usage":)" + deep + "}}")},
         too_deep},
        {"a request whose id nests 100000 deep",
         {line(R"({"id":)" + deep + R"(,"jsonrpc":"2.0","method":"fs/read_text_file","params":{}})"), act("answer")},
         too_deep},
        {"an update nested 100000 deep",
         {line(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)" + deep + "}}"), act("answer")},
         too_deep},
        {"an error nested 500 deep is shown cut",
         {line(R"({"error":)" + allowed + R"(,"id":3,"jsonrpc":"2.0"})")},
         "zeph prompt error: " + std::string(200, '[')},
        {"a request whose id nests 500 deep is refused and the turn goes on",
         {line(R"({"id":)" + allowed + R"(,"jsonrpc":"2.0","method":"fs/read_text_file","params":{}})"),
          // Waiting for the answer to a later request, the fake has read (and recorded) this one's.
          act("request", {{"id", 7}, {"method", "x/unknown"}, {"wait_ms", 30000}}), act("chunk", {{"text", "fine"}}),
          act("answer")},
         "",
         4,
         4},
        {"a flood of 5 MB keeps 4 MiB and streams it all",
         {act("chunks", {{"count", 45}, {"text", std::string(120000, 'f')}, {"batch", true}}), act("answer")},
         "",
         kMaxReplyBytes,
         45u * 120000},
        {"a line longer than the line bound is dropped and the turn goes on",
         {act("bulk", {{"count", kMaxAgentLine + 1}}), act("chunk", {{"text", "after"}}), act("answer")},
         "",
         5,
         5},
    };
    // Each case writes its scenario before it starts a client of its own. A new client also keeps
    // the prompt at id 3, which the crafted answers have written into them; a second prompt on the
    // same client would no longer match.
    for (const auto& c : cases) {
        scenario({{"on", {{"session/prompt", c.actions}}}});
        auto client = start();
        ASSERT_TRUE(client.ok()) << c.name << ": " << client.error();
        ASSERT_TRUE(client->new_session(ws).ok()) << c.name;
        std::size_t streamed = 0;
        auto result = client->prompt_stream(
            "go", [&](const std::string& t) { streamed += t.size(); }, [](const std::string&) {});
        // A failing case is compared by its sentence alone; kept and streamed count only for turns
        // that succeed.
        if (!c.error.empty()) {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        EXPECT_EQ(result->text.size(), c.kept) << c.name;
        EXPECT_EQ(streamed, c.streamed) << c.name;
    }
    // The refused id was answered without echoing it.
    bool refused = false;
    // One matching line is enough. The whole text is compared, so the order of the keys matters
    // too, and the null stands where the 500 deep id would have been.
    for (const auto& l : received())
        refused |= l == R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})";
    EXPECT_TRUE(refused);
}

TEST_F(AgentLimits, the_kept_reply_is_cut_on_a_character_boundary) {
    // 6 MB in chunks of "aé" (3 bytes): the bound falls inside a character.
    std::string text;
    // One chunk is 50000 * 3 = 150000 bytes, and 40 of them make 6000000.
    for (int i = 0; i < 50000; ++i) text += "a\xC3\xA9";
    scenario(
        {{"on",
          {{"session/prompt", {act("chunks", {{"count", 40}, {"text", text}, {"batch", true}}), act("answer")}}}}});
    auto client = start();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client->new_session(ws).ok());
    auto result = client->prompt_stream(
        "go", [](const std::string&) {}, [](const std::string&) {});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_LE(result->text.size(), kMaxReplyBytes);
    // The longest character here has two bytes, so going back to a boundary costs at most one
    // byte.
    EXPECT_GE(result->text.size(), kMaxReplyBytes - 1);
    EXPECT_TRUE(is_valid_utf8(result->text));
}

TEST_F(AgentLimits, a_flood_between_turns_waits_in_the_agent_and_reaches_the_next_turn_whole) {
    // Right after opening the session the agent writes 8 MB nobody reads yet, more than is read
    // ahead.
    const long long flood = 80;
    // The answer to session/new goes out before the flood, so new_session can return while the 80
    // * 100000 bytes are still on their way. They are then handed to the prompt that follows,
    // ahead of its own reply.
    scenario(
        {{"on",
          {{"session/new",
            {act("answer"), act("chunks", {{"count", flood}, {"text", std::string(100000, 'b')}, {"batch", true}})}},
           {"session/prompt", {act("chunk", {{"text", "reply"}}), act("answer")}}}}});
    auto client = start();
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client->new_session(ws).ok());
    long long chunks = 0;
    std::string last;
    auto result = client->prompt_stream(
        "go",
        [&](const std::string& t) {
            // Chunks are counted by calls, 80 + 1 = 81, and the last text shows that the order
            // held.
            ++chunks;
            last = t;
        },
        [](const std::string&) {});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(chunks, flood + 1) << "nothing was dropped";
    EXPECT_EQ(last, "reply");
}

TEST_F(AgentLimits, a_stop_request_ends_a_turn_at_once_and_kills_the_agent) {
    // With an hour for both limits, neither can end the turn within the 20 seconds waited below;
    // only the stop request can.
    timing.turn_budget = std::chrono::hours(1);
    timing.turn_slice = std::chrono::hours(1);
    scenario({{"on", {{"session/prompt", {act("chunk", {{"text", "thinking"}}), act("hang")}}}}});
    auto stop = std::make_shared<CancelToken>();
    auto client = start(stop);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client->new_session(ws).ok());
    const long pid = recorded_pid();
    // prompt_stream blocks, so it runs on a thread of its own. The future waits for that thread
    // when destroyed, and it is declared after client, so the thread is done with the client
    // before the client goes, even if an assertion returns early.
    auto turn = std::async(std::launch::async, [&] {
        return client->prompt_stream(
            "go", [](const std::string&) {}, [](const std::string&) {});
    });
    // Cancelling only once the agent hangs makes sure the stop meets a turn under way.
    ASSERT_TRUE(wait_until([&] { return record().hanging; }));
    stop->cancel();
    ASSERT_EQ(turn.wait_for(20s), std::future_status::ready) << "the turn did not see the stop";
    auto result = turn.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "stopped before it finished");
    // An ok result without a value counts as still running, so the exit is polled for.
    EXPECT_TRUE(wait_until([&] {
        auto exited = client->try_exit();
        return exited.ok() && exited->has_value();
    })) << "the agent "
        << pid << " still runs";

    // A stop made before the agent's id reached the slot ends its start.
    auto late = start(stop);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "stopped before it finished");
    // Both starts were given this same slot, so it must hold neither agent's id by now.
    EXPECT_FALSE(slot->get().has_value());
}

TEST(LineQueue, a_full_queue_makes_the_reader_wait_so_the_writer_blocks_and_nothing_is_dropped) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // Only the write end is made non-blocking. A full pipe then gives EAGAIN instead of blocking
    // this thread, which is also the one that empties the queue later.
    ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, O_NONBLOCK), 0);
    const std::size_t bound = 64 << 10;
    auto queue = std::make_shared<LineQueue>(bound);
    auto reader = AgentOutputReader::start(std::move(read_end), queue);
    ASSERT_TRUE(reader.ok()) << reader.error();

    // Write numbered lines until the pipe stays full: the reader has stopped reading.
    const std::string pad(200, 'p');
    std::string pending;
    long complete = 0;     // lines written whole
    bool partial = false;  // some of the next line went out too
    // Writes until the pipe takes no more, and returns true only if that was for lack of room.
    // What did not go out stays in pending for the next call, so repeated calls continue the same
    // line and the numbering has no gaps.
    auto pipe_full = [&] {
        for (;;) {
            if (pending.empty()) {
                pending = std::to_string(complete) + pad + "\n";
                partial = false;
            }
            const ssize_t n = ::write(write_end.get(), pending.data(), pending.size());
            if (n <= 0) return errno == EAGAIN;
            pending.erase(0, static_cast<std::size_t>(n));
            partial = !pending.empty();
            if (pending.empty()) ++complete;
        }
    };
    // A full pipe alone could mean a reader that is merely behind. The queue must also be within
    // 300 bytes of its bound, less room than that for a next line of 200 bytes plus its number.
    ASSERT_TRUE(wait_until([&] { return pipe_full() && queue->bytes() + 300 > bound; }));
    EXPECT_LE(queue->bytes(), bound);

    // Draining lets the reader go on; every line arrives, in order (a line cut short by the full
    // pipe comes last, as far as it went out).
    write_end.reset();
    long seen = 0;
    std::string got;
    for (;;) {
        // The write end is closed by now, so after the last line the queue reports Closed; a
        // timeout would end the loop too, but fail the check.
        const RecvStatus status = queue->pop_for(got, 10s);
        if (status != RecvStatus::Value) {
            EXPECT_EQ(status, RecvStatus::Closed);
            break;
        }
        // A line that went out in part is counted but not compared.
        if (seen < complete) {
            EXPECT_EQ(got, std::to_string(seen) + pad);
        }
        ++seen;
    }
    EXPECT_EQ(seen, complete + (partial ? 1 : 0));
}

TEST(LineQueue, stopping_the_reader_frees_it_from_a_wait_for_room) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // With a bound of one byte, "a" fills the queue and "b" has to wait.
    auto queue = std::make_shared<LineQueue>(1);
    auto reader = AgentOutputReader::start(std::move(read_end), queue);
    ASSERT_TRUE(reader.ok());
    ASSERT_EQ(::write(write_end.get(), "a\nb\n", 4), 4);
    ASSERT_TRUE(wait_until([&] { return queue->bytes() > 0; }));
    // The write end is still open, so the end of input cannot release the reader. A failure would
    // show as a hang here, not as a failed check.
    reader->stop();  // returns: the reader was waiting for room and is freed
    SUCCEED();
}

TEST(ReadAgentLine, a_text_nested_too_deeply_is_refused_not_taken_for_noise) {
    using Kind = rpc::ReadLine::Kind;
    // 513 and 512 are the two sides of the limit. Both texts are well-formed, so depth alone
    // decides.
    EXPECT_EQ(rpc::read_line(nested(513)).kind, Kind::TooDeep);
    EXPECT_EQ(rpc::read_line("  " + nested(100000) + " ").kind, Kind::TooDeep);
    EXPECT_EQ(rpc::read_line(nested(512)).kind, Kind::Message);
    EXPECT_EQ(rpc::read_line("[[[ not json").kind, Kind::Malformed);
    // Brackets inside a string open no levels; this is a single JSON string.
    EXPECT_EQ(rpc::read_line(R"("[[[[[[")").kind, Kind::Message);
}

}  // namespace
}  // namespace velto
