// zeph's one-shot mode: the answer on standard output, failures on standard error.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/process.h"
#include "tests/zeph/zeph_fixture.h"

namespace velto::test {
namespace {

// Runs zeph once per prompt and waits for it to exit, instead of talking to a long-lived child.
// Gateway, folders and settings come from ZephFixture.
class ZephAsk : public ZephFixture {
protected:
    // Blocks until the program exits, so the gateway replies it needs must be pushed before the
    // call.
    platform::ProcessOutput ask(const std::string& prompt, const std::string& key = "test-key") {
        platform::ProcessSpec spec;
        spec.program = zeph_program();
        spec.args = {"ask", prompt};
        spec.cwd = ws;
        spec.env = zeph_env(home.path(), key);
        auto out = platform::run_capture(spec);
        // ASSERT_TRUE would not compile in a function that returns a value. If the program could
        // not be run, the failure is recorded here and the caller gets status -1 with the reason
        // in err.
        EXPECT_TRUE(out.ok());
        return out ? *out : platform::ProcessOutput{-1, "", out.error()};
    }
};

TEST_F(ZephAsk, does_the_work_in_its_folder_and_prints_only_the_answer) {
    gateway.push(call_tools({{"write_file", {{"path", "report.md"}, {"content", "# Report\n"}}}}));
    gateway.push(answer({"Wrote ", "report.md."}));

    const auto out = ask("Write a report.");
    EXPECT_EQ(out.status, 0) << out.err;
    // The two pieces are joined and one newline is added; the tool call leaves no trace in the
    // output.
    EXPECT_EQ(out.out, "Wrote report.md.\n");
    EXPECT_EQ(read_text(ws / "report.md"), "# Report\n");
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body["messages"][1]["content"], "Write a report.");
    // The system message names the folder, which tells the model where it is working.
    EXPECT_NE(requests[0].body["messages"][0]["content"].get<std::string>().find(ws.string()), std::string::npos);
}

TEST_F(ZephAsk, failures_go_to_standard_error_with_a_non_zero_status_and_nothing_on_standard_output) {
    // stderr_start is compared as a prefix, because the message for an unreachable gateway goes on
    // with a reason that is not fixed here.
    struct Case {
        const char* name;
        std::string key;
        int status;  // of the scripted reply; 0 for none
        Json settings;
        std::string stderr_start;
    };
    const std::string url = gateway.base_url();  // http://127.0.0.1:<port>/v1
    const std::vector<Case> cases = {
        {"no key for a gateway that asks for one",
         "",
         401,
         {},
         "The AI gateway at " + url.substr(7, url.size() - 7 - 3) +
             " asks for a key and none is set (HTTP 401: overloaded): set the AI gateway key in VELTO's settings, "
             "or AI_GATEWAY_API_KEY.\n"},
        {"gateway error", "test-key", 503, {}, "The AI gateway failed (HTTP 503: overloaded); try again later.\n"},
        {"nobody listening",
         "test-key",
         0,
         {{"gateway_url", "http://127.0.0.1:9/v1"}},
         "zeph could not reach the AI gateway at 127.0.0.1:9: "},
        {"key in clear over a network",
         "test-key",
         0,
         {{"gateway_url", "http://gw.example/v1"}},
         "The AI gateway address \"http://gw.example/v1\" is not usable with a key: it must be an https:// address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(c.settings);
        // The last two cases must fail without reaching the scripted gateway, so no reply is
        // queued for them.
        if (c.status) {
            ScriptedReply r;
            r.status = c.status;
            r.raw = R"({"error":{"message":"overloaded"}})";
            gateway.push(r);
        }
        const auto out = ask("Hello?", c.key);
        EXPECT_NE(out.status, 0);
        EXPECT_EQ(out.out, "");
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(out.err.rfind(c.stderr_start, 0), 0u) << out.err;
        // Exactly one newline: the failure is a single line with no further diagnostics around it.
        EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
    }
    // One request for the 401 and one for the 503, so neither was retried.
    EXPECT_EQ(gateway.request_count(), 2u);
}

TEST_F(ZephAsk, a_local_model_server_needs_no_key_and_gets_the_model_the_settings_name) {
    // The scripted gateway stands in for a server such as http://127.0.0.1:11434/v1.
    write_settings({{"model", "llama3.2"}});
    gateway.push(answer({"Local ", "hello."}));
    const auto out = ask("Hello?", "");
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "Local hello.\n");
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].authorization, "");
    // zeph_env also sets ZEPH_MODEL, so this shows that the settings take precedence over it.
    EXPECT_EQ(requests[0].body["model"], "llama3.2");
}

TEST_F(ZephAsk, a_gateway_that_quotes_the_key_back_never_gets_it_into_zephs_words) {
    // The key comes back by two routes, in the body of a refused request and in an error event
    // after the stream has begun. In both the message must show [hidden] in its place.
    const std::string key = "sk-quoted-back-5e6f7a8b";
    ScriptedReply refused;
    refused.status = 401;
    refused.raw = R"({"error":{"message":"invalid key )" + key + R"("}})";
    gateway.push(refused);
    ScriptedReply mid_stream;
    mid_stream.events = {text_event("Hi"), R"({"error":{"message":"the key )" + key + R"( ran out"}})"};
    gateway.push(mid_stream);
    // The sentences follow the order in which the replies were pushed, one run for each.
    for (const char* expected : {"The AI gateway refused the key (HTTP 401: invalid key [hidden]).\n",
                                 "The AI gateway reported an error while answering: the key [hidden] ran out.\n"}) {
        const auto out = ask("Hello?", key);
        EXPECT_NE(out.status, 0);
        EXPECT_EQ(out.err, expected);
        // Standard output is searched, not required to be empty: the second reply sends some text
        // before its error.
        EXPECT_EQ(out.out.find(key), std::string::npos);
    }
    EXPECT_EQ(gateway.request_count(), 2u);
}

TEST_F(ZephAsk, without_a_prompt_it_shows_its_usage) {
    platform::ProcessSpec spec;
    spec.program = zeph_program();
    // The prompt is left out, so zeph must stop at its arguments; no reply is queued because no
    // request is expected.
    spec.args = {"ask"};
    spec.env = zeph_env(home.path());
    const auto out = platform::run_capture(spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status, 2);
    EXPECT_EQ(out->out, "");
    EXPECT_NE(out->err.find("usage: zeph acp | zeph ask PROMPT"), std::string::npos);
}

}  // namespace
}  // namespace velto::test
