/*
 * Drives Api against a TestServer in the same process and checks both ends: what the server
 * recorded of a request, and the value or error text the caller gets back. The helpers at the top
 * build a Config pointing at the server and canned replies, including broken and late ones. Most
 * tests walk a table of cases, giving a route to each case or counting requests so that one case
 * cannot be mistaken for another. The error texts are compared closely because they must stay
 * valid UTF-8 and must not show the token.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/utf8.h"
#include "team_client/api.h"
#include "tests/fakes/test_server/test_server.h"

using namespace velto;
using namespace std::chrono_literals;
using test::Reply;
using test::TestServer;

namespace {

const std::string kToken = "tok-5ecret-0123456789";

Config config_for(const std::string& endpoint, const std::string& token = kToken) {
    Config config;
    config.endpoint_url = endpoint;
    config.token = token;
    config.machine = "box";
    return config;
}

std::set<std::string> header_names(const test::RecordedRequest& request) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    return names;
}

Reply raw(int status, std::string body, std::string content_type = "application/json") {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

// The body is well-formed JSON, so an error in a test that uses this reply comes from the broken
// transfer and not from parsing.
Reply faulty(Reply::Fault fault) {
    Reply reply = raw(200, R"({"status":"pending","filler":"0123456789abcdef"})");
    reply.fault = fault;
    return reply;
}

// The 5 s delay lies far beyond the 300 ms limit the answer table gives to delayed replies, so the
// client has to give up first.
Reply slow() {
    Reply reply = test::json_reply(Json{{"late", true}});
    reply.delay = 5s;
    return reply;
}

}  // namespace

TEST(ApiRequest, each_kind_of_request_carries_exactly_its_headers_and_body) {
    TestServer server;
    server.route("POST", "/log", test::json_reply(Json::object()));
    server.route("GET", "/plan/7", test::json_reply(Json::object()));
    const Json body = {{"machine", "box"}, {"events", Json::array({{{"kind", "log"}}})}};
    const std::string big(5000, 'x');

    struct Case {
        const char* name;
        bool post;
        std::string token;
        Json body;
        // The complete set of names, compared for equality: a header the client library adds on
        // its own, such as Expect on a large body, fails the case just as a missing one does.
        std::set<std::string> headers;
    };
    const Case cases[] = {
        {"post with token", true, kToken, body, {"accept", "authorization", "content-length", "content-type", "host"}},
        {"post without token", true, "", body, {"accept", "content-length", "content-type", "host"}},
        {"large post sends no Expect",
         true,
         kToken,
         Json{{"big", big}},
         {"accept", "authorization", "content-length", "content-type", "host"}},
        {"get with token", false, kToken, nullptr, {"accept", "authorization", "host"}},
        {"get without token", false, "", nullptr, {"accept", "host"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server outlives the cases, so the request of this case is the one that brings the
        // count to before + 1.
        const std::size_t before = server.request_count();
        Api api(config_for(server.base_url(), c.token));
        auto result = c.post ? api.post("/log", c.body, 2s) : api.get("/plan/7", 2s);
        ASSERT_TRUE(result.ok()) << result.error();
        auto request = server.wait_for_request(before + 1);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, c.post ? "POST" : "GET");
        EXPECT_EQ(header_names(*request), c.headers);
        if (!c.token.empty()) {
            EXPECT_EQ(request->header("authorization"), "Bearer " + c.token);
        }
        if (c.post) {
            EXPECT_EQ(request->header("content-type"), "application/json");
            EXPECT_EQ(request->body, c.body.dump());  // compact, keys in sorted order
        } else {
            EXPECT_EQ(request->body, "");
        }
    }
    // The body was built with "machine" first, yet "events" comes first on the wire, because the
    // keys are sorted when dumped.
    EXPECT_EQ(server.requests()[0].body, R"({"events":[{"kind":"log"}],"machine":"box"})");
}

TEST(ApiRequest, trailing_slashes_of_the_endpoint_never_double_the_path_slash) {
    TestServer server;
    server.route("GET", "/plan/7", test::json_reply(Json::object()));
    server.route("GET", "/link/status", test::json_reply(Json::object()));
    // Counts requests over both loops: four suffixes times two paths make eight, and the request
    // awaited is the n-th since the server started.
    std::size_t n = 0;
    for (const std::string suffix : {"", "/", "//", "///"}) {
        for (const std::string path : {"/plan/7", "/link/status?code=a-b_c"}) {
            SCOPED_TRACE(suffix + path);
            Api api(config_for(server.base_url() + suffix));
            // The slashes are already gone from the stored base, so adding a path that begins with
            // "/" gives exactly one slash.
            EXPECT_EQ(api.base_url(), server.base_url());
            ASSERT_TRUE(api.get(path, 2s).ok());
            auto request = server.wait_for_request(++n);
            ASSERT_TRUE(request);
            // The target is compared with its query, so "?code=a-b_c" has to arrive without any
            // re-encoding.
            EXPECT_EQ(request->target, path);
        }
    }
}

TEST(ApiRequest, an_endpoint_that_is_not_an_absolute_http_url_fails_without_sending) {
    TestServer server;
    std::string closed_url;
    {
        // The server is gone at the end of this block, which leaves a well-formed address where
        // nobody listens any more.
        TestServer gone;
        closed_url = gone.base_url();
    }
    const std::string host_port = server.base_url().substr(std::string("http://").size());
    for (const std::string& endpoint : {std::string(), host_port, "ftp://" + host_port, closed_url}) {
        SCOPED_TRACE("endpoint '" + endpoint + "'");
        Api api(config_for(endpoint));
        auto got = api.get("/plan/1", 2s);
        auto posted = api.post("/log", Json::object(), 2s);
        ASSERT_FALSE(got.ok());
        ASSERT_FALSE(posted.ok());
        EXPECT_FALSE(got.error().empty());
        // "parse: " marks an answer that arrived but could not be read. Here no answer arrives, so
        // an error with that prefix would mislead the user.
        EXPECT_FALSE(got.error().starts_with("parse: ")) << got.error();
        EXPECT_FALSE(posted.error().starts_with("parse: ")) << posted.error();
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ApiRequest, the_token_goes_over_plain_http_only_to_this_machine) {
    TestServer server;
    server.route("GET", "/plan/1", test::json_reply(Json{{"status", "pending"}}));
    server.route("POST", "/log", test::json_reply(Json{{"ok", true}}));
    // rfind finds the colon before the port; a search from the front would stop at the one in
    // "http:".
    const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
    // Three spellings of this machine, the last with the scheme in capitals, since a scheme is
    // compared without regard to case.
    for (const std::string& endpoint : {server.base_url(), "http://localhost:" + port, "HTTP://127.0.0.1:" + port}) {
        SCOPED_TRACE(endpoint);
        Api api(config_for(endpoint));
        EXPECT_TRUE(api.get("/plan/1", 2s).ok());
        EXPECT_TRUE(api.post("/log", Json::object(), 2s).ok());
    }
    const std::size_t sent = server.request_count();
    for (const std::string& endpoint : {std::string("http://team.velto.example"), std::string("http://10.0.0.7:8740"),
                                        std::string("http://127.0.0.1.example")}) {
        SCOPED_TRACE(endpoint);
        Api api(config_for(endpoint));
        auto got = api.get("/plan/1", 2s);
        auto posted = api.post("/log", Json::object(), 2s);
        ASSERT_FALSE(got.ok());
        ASSERT_FALSE(posted.ok());
        // The exact text tells a refusal from a connection that was tried and failed, which would
        // also give an error.
        EXPECT_EQ(got.error(), kPlainHttpRefusal);
        EXPECT_EQ(posted.error(), kPlainHttpRefusal);
    }
    EXPECT_EQ(server.request_count(), sent);
    EXPECT_EQ(std::string(kPlainHttpRefusal), "use an https address: the token is never sent over plain http");
}

TEST(ApiAnswer, every_form_of_answer_gives_its_value_or_its_error_text) {
    TestServer server;
    const std::string html = "<html>" + std::string(994, 'h');                 // 1000 bytes
    // The three bytes of the euro sign sit at offsets 199 to 201, so a plain cut after 200 bytes
    // would keep one byte of it. The expected text therefore ends after the 199 letters.
    std::string straddling = std::string(199, 'p') + "\xE2\x82\xAC" + "tail";  // euro sign over byte 200
    // Deep enough to exhaust the stack of a parser that recurses once per bracket; the limit has
    // to stop it at 512 levels with an error of its own.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');

    // Value wants a parsed answer, Exact the whole error text, and Prefix only its start, because
    // the rest is the JSON parser's own wording. Transport wants an error that reads neither as a
    // parse failure nor as a status line.
    enum class Expect { Value, Exact, Prefix, Transport };
    struct Case {
        const char* name;
        const char* method;
        Reply reply;
        Expect expect;
        std::string text = {};
        // Null means that the value is not compared.
        Json value = nullptr;
    };
    // GET and POST treat the status differently. A GET takes any readable JSON as its value, even
    // with 404, while a POST takes it only from 200 to 299: 299 with "7" gives 7, but 300 with
    // "{}" is an error made of the status line and the body. An empty body is a parse error even
    // with 204. The excerpt of the body is at most 200 bytes, so the 1000-byte page is cut. The
    // last body is 32 MiB of spaces plus one digit, one byte over the bound, although it is valid
    // JSON.
    const Case cases[] = {
        {"get 200 object", "GET", test::json_reply(Json{{"type", "prompt"}}), Expect::Value, {}, {{"type", "prompt"}}},
        {"get 404 object is a value",
         "GET",
         test::json_reply(Json{{"linked", false}}, 404),
         Expect::Value,
         {},
         {{"linked", false}}},
        {"get 502 html", "GET", raw(502, "<html>bad gateway</html>", "text/html"), Expect::Prefix, "parse: "},
        {"get 200 empty", "GET", raw(200, ""), Expect::Prefix, "parse: "},
        {"get deep nesting is refused", "GET", raw(200, deep), Expect::Exact, "parse: nested deeper than 512 levels"},
        {"post 201 object", "POST", test::json_reply(Json{{"ok", true}}, 201), Expect::Value, {}, {{"ok", true}}},
        {"post 299 scalar", "POST", raw(299, "7"), Expect::Value, {}, 7},
        {"post 500 long html", "POST", raw(500, html, "text/html"), Expect::Exact,
         "500 Internal Server Error: " + html.substr(0, 200)},
        {"post 502 cut before a straddling character", "POST", raw(502, straddling, "text/plain"), Expect::Exact,
         "502 Bad Gateway: " + std::string(199, 'p')},
        {"post 300", "POST", raw(300, "{}"), Expect::Exact, "300 Multiple Choices: {}"},
        {"post 404 empty", "POST", raw(404, ""), Expect::Exact, "404 Not Found: "},
        {"post unknown code", "POST", raw(799, "oops", "text/plain"), Expect::Exact, "799 <unknown status code>: oops"},
        {"post 400 json is still an error", "POST", test::json_reply(Json{{"error", "no"}}, 400), Expect::Exact,
         R"(400 Bad Request: {"error":"no"})"},
        {"post 200 empty", "POST", raw(200, ""), Expect::Prefix, "parse: "},
        {"post 204", "POST", raw(204, "", ""), Expect::Prefix, "parse: "},
        {"post 200 not json", "POST", raw(200, "not json", "text/plain"), Expect::Prefix, "parse: "},
        {"post 200 truncated json", "POST", raw(200, R"({"type":"pro)"), Expect::Prefix, "parse: "},
        {"get dropped", "GET", faulty(Reply::Fault::Drop), Expect::Transport},
        {"post dropped", "POST", faulty(Reply::Fault::Drop), Expect::Transport},
        {"get cut mid-body", "GET", faulty(Reply::Fault::CutBody), Expect::Transport},
        {"post cut mid-body", "POST", faulty(Reply::Fault::CutBody), Expect::Transport},
        {"get too slow", "GET", slow(), Expect::Transport, "timed out"},
        {"post too slow", "POST", slow(), Expect::Transport, "timed out"},
        {"post 200 over the size bound", "POST", raw(200, std::string(32u << 20, ' ') + "1"), Expect::Exact,
         "the answer is larger than 32 MiB"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/case/" + std::to_string(i);
        server.route(c.method, path, c.reply);
        Api api(config_for(server.base_url()));
        // Delayed replies get a short limit to keep the test quick; the others get 5 s, so that
        // the large body is not taken for a timeout.
        const auto limit = c.reply.delay > 0ms ? 300ms : 5s;
        auto result =
            std::string(c.method) == "GET" ? api.get(path, limit) : api.post(path, Json{{"machine", "box"}}, limit);
        switch (c.expect) {
            case Expect::Value:
                ASSERT_TRUE(result.ok()) << result.error();
                if (!c.value.is_null()) {
                    EXPECT_EQ(*result, c.value);
                }
                break;
            case Expect::Exact:
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error(), c.text);
                break;
            case Expect::Prefix:
                ASSERT_FALSE(result.ok());
                EXPECT_TRUE(result.error().starts_with(c.text)) << result.error();
                break;
            case Expect::Transport:
                ASSERT_FALSE(result.ok());
                EXPECT_FALSE(result.error().empty());
                EXPECT_FALSE(result.error().starts_with("parse: ")) << result.error();
                // The cut replies had announced 200 before the connection broke, and that status
                // must not be reported as though the answer were whole.
                EXPECT_FALSE(result.error().starts_with("200 ")) << result.error();
                // For dropped and cut replies c.text is empty, and find("") gives 0, so this line
                // asks something only of the slow cases.
                EXPECT_NE(result.error().find(c.text), std::string::npos) << result.error();
                break;
        }
        // Checked for each kind of failure, since an error text can carry bytes taken from the
        // answer.
        if (!result.ok()) {
            EXPECT_TRUE(is_valid_utf8(result.error())) << result.error();
        }
    }
}

TEST(ApiAnswer, bodies_are_decoded_by_their_declared_charset_with_bad_bytes_replaced) {
    TestServer server;
    struct Case {
        const char* content_type;
        std::string body;
        std::string expected;
    };
    // The length is given because the text holds zero bytes, where a plain C string would end:
    // four UTF-16 units of two bytes each make 8.
    const std::string utf16 = std::string("\"\0h\0\xE9\0\"\0", 8);
    // The body is converted to UTF-8 before it is parsed, and what cannot be decoded becomes
    // U+FFFD. In the second Shift_JIS case 0x82 opens a two-byte character, but the closing quote
    // is no valid second byte: it must survive, or the JSON string would never end. An unknown
    // charset is read as UTF-8, and so is "latin1//TRANSLIT", whose suffix is iconv syntax and no
    // charset name; read as Latin-1, its 0xE9 would have given an accented e. Some literals are
    // split because "\xFFb" would be read as one longer hex escape.
    const Case cases[] = {
        {"application/json; charset=ISO-8859-1", "\"caf\xE9\"", "caf\xC3\xA9"},
        {"application/json; charset=\"windows-1252\"", "\"\x80 5\"", "\xE2\x82\xAC 5"},
        {"application/json;charset=UTF-16LE", utf16, "h\xC3\xA9"},
        {"text/plain; charset=Shift_JIS", "\"\x82\xA0\"", "\xE3\x81\x82"},
        {"text/plain; charset=Shift_JIS", "\"\x82\"", "\xEF\xBF\xBD"},
        {"application/json",
         "\"a\xFF"
         "b\"",
         "a\xEF\xBF\xBD"
         "b"},
        {"application/json; charset=utf-8", "\"\xC3\xA9\xC3\"", "\xC3\xA9\xEF\xBF\xBD"},
        {"", "\"plain\"", "plain"},
        {"application/json; charset=x-no-such-charset",
         "\"a\xFF"
         "b\"",
         "a\xEF\xBF\xBD"
         "b"},
        {"application/json; charset=latin1//TRANSLIT", "\"a\xE9\"", "a\xEF\xBF\xBD"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.content_type);
        const std::string path = "/charset/" + std::to_string(i);
        server.route("GET", path, raw(200, c.body, c.content_type));
        Api api(config_for(server.base_url()));
        auto result = api.get(path, 5s);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, Json(c.expected));
    }

    // The body quoted in an error takes the same path: the single byte 0xE9 arrives as the two
    // UTF-8 bytes C3 A9.
    server.route("POST", "/latin", raw(500, "caf\xE9", "text/plain; charset=iso-8859-1"));
    Api api(config_for(server.base_url()));
    auto posted = api.post("/latin", Json::object(), 5s);
    ASSERT_FALSE(posted.ok());
    EXPECT_EQ(posted.error(), "500 Internal Server Error: caf\xC3\xA9");
}

TEST(ApiAnswer, the_access_token_never_appears_in_an_error_whatever_the_server_answers) {
    TestServer server;
    server.route("POST", "/echo", raw(401, "bad token " + kToken + " for you", "text/plain"));
    // The token starts at offset 195, so the 200-byte cut of the excerpt falls inside it.
    server.route("POST", "/edge", raw(500, std::string(195, 'x') + kToken, "text/plain"));
    server.route("GET", "/echo", raw(200, kToken + " is not json", "text/plain"));
    // The stray x after the string makes the parser fail after it has read the token, at a point
    // where its message may quote what it just read.
    server.route("GET", "/string", raw(200, "{\"t\": \"" + kToken + "\" x", "text/plain"));
    server.route("GET", "/after", raw(200, "\xC3\xA9", "text/plain"));

    Api api(config_for(server.base_url()));
    const Result<Json> results[] = {api.post("/echo", Json::object(), 5s), api.post("/edge", Json::object(), 5s),
                                    api.get("/echo", 5s), api.get("/string", 5s)};
    for (const auto& result : results) {
        ASSERT_FALSE(result.ok());
        // Searching for the first eight characters also catches a token that was quoted only in
        // part.
        EXPECT_EQ(result.error().find(kToken.substr(0, 8)), std::string::npos) << result.error();
    }
    EXPECT_EQ(results[0].error(), "401 Unauthorized: bad token [hidden] for you");

    // A parser message that quotes half a character is still valid text.
    auto after = api.get("/after", 5s);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().starts_with("parse: "));
    EXPECT_TRUE(is_valid_utf8(after.error()));

    // A token that would break the header line is never sent.
    const std::size_t before = server.request_count();
    // "/echo" has a route here, so a request that did go out would be answered and counted.
    Api forged(config_for(server.base_url(), "abc\r\nX-Forged: 1"));
    auto refused = forged.get("/echo", 5s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().find("Forged"), std::string::npos);
    EXPECT_EQ(server.request_count(), before);
}
