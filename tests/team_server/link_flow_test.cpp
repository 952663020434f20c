// Linking through the browser: one-time codes, their expiry, the pages and the account's brand.
#include "tests/team_server/server_fixture.h"

using namespace velto;
using namespace velto::teamserver;
using namespace velto::teamserver::test;

namespace {

// The app side starts a link and polls it with the bearer token, while the browser side confirms
// with a form and no token. The machine counts as unlinked until a test confirms a code or calls
// link().
class LinkFlow : public ServerTest {
protected:
    // The app polls with code; the browser opens and confirms with browser_code, which is cut out
    // of url. They are different values and not interchangeable.
    struct Started {
        std::string code;
        std::string url;
        std::string browser_code;
    };

    // A failed start is recorded but does not end the test, because the ASSERT macros cannot be
    // used in a function that returns a value. The fields missing from the answer are then empty
    // strings.
    Started start_link(const std::string& machine = "m1") {
        const Answer a = post("/link/start", Json{{"machine", machine}}, token);
        EXPECT_EQ(a.status, 200) << a.text;
        Started s{a.json.value("code", ""), a.json.value("url", ""), ""};
        const auto at = s.url.find("/link?c=");
        // The marker "/link?c=" is 8 characters long, so the code begins at offset 8 from the
        // match.
        if (at != std::string::npos) s.browser_code = s.url.substr(at + 8);
        return s;
    }

    // The code goes into the query unescaped, so pass only characters that are valid in an
    // address.
    Answer status(const std::string& code, const std::string& tok) const {
        return get("/link/status?code=" + code, tok);
    }

    // No cookie goes along, so every confirmation comes from a browser without a session.
    Answer confirm(const std::string& browser_code, const std::string& email, const std::string& brand = "") const {
        return post_form("/link/confirm", {{"c", browser_code}, {"email", email}, {"brand", brand}});
    }
};

}  // namespace

TEST_F(LinkFlow, a_confirmed_link_reports_the_account_and_opens_the_gates) {
    const Started s = start_link();
    EXPECT_EQ(s.code.size(), 32u);
    // rfind from position 0 can only match at the start, which makes this a prefix check.
    EXPECT_EQ(s.url.rfind(server->public_url() + "/link?c=", 0), 0u) << s.url;
    // The browser's address cannot be used to poll.
    EXPECT_NE(s.browser_code, s.code);
    // The test clock has not moved since the start, so the full 600 seconds are left.
    EXPECT_EQ(status(s.code, token).json, (Json{{"linked", false}, {"expires_in", 600}}));

    const Answer page = get("/link?c=" + s.browser_code);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text.find("<form method=\"post\" action=\"/link/confirm\">"), std::string::npos);
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");

    // The spaces and capitals are deliberate: the status below must show the address trimmed and
    // in lower case.
    const Answer done = confirm(s.browser_code, " Founder@Example.COM ", "Acme");
    EXPECT_EQ(done.status, 303);
    EXPECT_EQ(done.header("Location"), "/account?linked=1");
    EXPECT_NE(done.header("Set-Cookie").find("HttpOnly; SameSite=Strict"), std::string::npos);

    EXPECT_EQ(status(s.code, token).json,
              (Json{{"linked", true}, {"email", "founder@example.com"}, {"brand", "Acme"}}));
    // The same token now passes both gates, so the plan answer carries the brand instead of a
    // "needs" field.
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("brand", ""), "Acme");
}

TEST_F(LinkFlow, codes_expire_after_ten_minutes_everywhere) {
    const Started s = start_link();
    // At 599 seconds the code still works; one second more makes exactly 600, which already counts
    // as expired.
    clock += 599;
    EXPECT_EQ(status(s.code, token).json["linked"], false);
    clock += 1;
    const Answer st = status(s.code, token);
    EXPECT_EQ(st.status, 410);
    EXPECT_EQ(st.json, (Json{{"linked", false}, {"error", "this link code has expired"}}));
    EXPECT_EQ(get("/link?c=" + s.browser_code).status, 410);
    const Answer late = confirm(s.browser_code, "a@example.com");
    EXPECT_EQ(late.status, 410);
    EXPECT_NE(late.text.find("expired"), std::string::npos);
    // The late confirmation linked nothing, so the app is still stopped at the first gate.
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json, (Json{{"needs", "link"}}));
}

TEST_F(LinkFlow, a_replayed_confirmation_is_refused_and_changes_nothing) {
    const Started s = start_link();
    ASSERT_EQ(confirm(s.browser_code, "first@example.com").status, 303);
    // The replay uses another address and brand, so an overwrite of the address would show in the
    // status below.
    const Answer replay = confirm(s.browser_code, "intruder@example.com", "Evil");
    EXPECT_EQ(replay.status, 409);
    EXPECT_NE(replay.text.find("already used"), std::string::npos);
    EXPECT_EQ(status(s.code, token).json["email"], "first@example.com");
    // A used code answers 409 on the page too, which keeps it distinct from an expired one (410)
    // and an unknown one (404).
    EXPECT_EQ(get("/link?c=" + s.browser_code).status, 409);
}

TEST_F(LinkFlow, unknown_codes_and_other_tokens_codes_are_not_found) {
    const Started s = start_link();
    auto other = store->transact([](Db& db) { return add_token(db, "other", 1).token; });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"made-up code", "0123456789abcdef0123456789abcdef"},
        {"empty code", ""},
        {"browser code used to poll", s.browser_code},
        {"very long code", std::string(4000, 'a')},
    };
    for (const auto& [label, code] : cases) {
        const Answer a = status(code, token);
        EXPECT_EQ(a.status, 404) << label;
        EXPECT_EQ(a.json, (Json{{"linked", false}, {"error", "unknown link code"}})) << label;
    }
    // This code is real and still open, but it was started with another token, so it gets the same
    // status as a made-up one.
    EXPECT_EQ(status(s.code, *other).status, 404);
    EXPECT_EQ(get("/link?c=nope").status, 404);
    EXPECT_EQ(confirm("nope", "a@example.com").status, 404);
}

TEST_F(LinkFlow, a_bad_address_or_brand_keeps_the_link_open_for_another_try) {
    const Started s = start_link();
    // The first three rows have a bad address and the last two a bad brand with a good address, so
    // each row fails for one reason. The \x01 escape ends before the "n", which is not a hex
    // digit.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"not-an-address", ""},
        {"two@@example.com", ""},
        {"a b@example.com", ""},
        {"ok@example.com", std::string(61, 'b')},
        {"ok@example.com", "bad\x01name"},
    };
    for (const auto& [email, brand] : bad) {
        const Answer a = confirm(s.browser_code, email, brand);
        EXPECT_EQ(a.status, 400) << email;
        EXPECT_NE(a.text.find("class=\"err\""), std::string::npos) << email;
    }
    EXPECT_EQ(status(s.code, token).json["linked"], false);
    // Two of the rows had a valid address, so an account created before the brand was checked
    // would be found here.
    auto accounts = store->transact([](Db& db) { return list_accounts(db); });
    EXPECT_TRUE(accounts->empty());
    EXPECT_EQ(confirm(s.browser_code, "ok@example.com").status, 303);
}

TEST_F(LinkFlow, an_account_that_has_a_brand_keeps_it_when_linking_again) {
    // The brand is stored directly in the database, before any browser is involved.
    link(token_id, "founder@example.com", "Acme");
    const Started s = start_link();
    // The confirmation itself succeeds; only the brand typed into it is ignored.
    ASSERT_EQ(confirm(s.browser_code, "founder@example.com", "Other").status, 303);
    EXPECT_EQ(status(s.code, token).json["brand"], "Acme");
}

TEST_F(LinkFlow, a_browser_that_never_signed_in_names_the_brand_through_a_new_sign_in) {
    // An empty brand gives a linked account that passes the first gate and stops at the second.
    link(token_id, "founder@example.com", "");
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json, (Json{{"needs", "brand"}}));
    // The account page in a fresh browser names the window's buttons that sign it in.
    const std::string fresh = get("/account").text;
    EXPECT_NE(fresh.find("<b>Set your brand</b>"), std::string::npos) << fresh;
    // Set your brand starts a sign-in like Connect; its page takes the brand.
    const Started s = start_link();
    // The account exists but has no brand, so here the submitted one is taken, unlike for an
    // account that already has one.
    const Answer done = confirm(s.browser_code, "founder@example.com", "Acme");
    ASSERT_EQ(done.status, 303);
    EXPECT_FALSE(done.cookie().empty()) << "this browser is signed in now";
    EXPECT_EQ(status(s.code, token).json["brand"], "Acme");
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("brand", ""), "Acme");
}

TEST_F(LinkFlow, the_account_page_names_the_brand_once_with_the_session_and_its_form_token) {
    EXPECT_NE(get("/account").text.find("not signed in"), std::string::npos);
    const Started s = start_link();
    // Confirming without a brand signs the browser in and leaves the brand to be set on the
    // account page.
    const Answer done = confirm(s.browser_code, "founder@example.com");
    const std::string cookie = done.cookie();
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json, (Json{{"needs", "brand"}}));

    const Answer page = get("/account?linked=1", "", cookie);
    EXPECT_NE(page.text.find("founder@example.com"), std::string::npos);
    EXPECT_NE(page.text.find("action=\"/account/brand\""), std::string::npos);
    const std::string csrf = page.csrf();
    ASSERT_EQ(csrf.size(), 32u);

    // Each of these posts breaks one condition: the form token is missing, then the cookie, then
    // the brand is blank. They come before the valid post because a brand can be set only once,
    // and afterwards even a complete form gets 409.
    EXPECT_EQ(post_form("/account/brand", {{"brand", "Acme"}}, cookie).status, 403);
    EXPECT_EQ(post_form("/account/brand", {{"brand", "Acme"}, {"csrf", csrf}}).status, 403);
    EXPECT_EQ(post_form("/account/brand", {{"brand", "  "}, {"csrf", csrf}}, cookie).status, 400);
    const Answer saved = post_form("/account/brand", {{"brand", " Acme "}, {"csrf", csrf}}, cookie);
    EXPECT_EQ(saved.status, 303);
    EXPECT_EQ(post("/plan", plan_body("m1"), token).json.value("brand", ""), "Acme");
    EXPECT_EQ(post_form("/account/brand", {{"brand", "Renamed"}, {"csrf", csrf}}, cookie).status, 409);

    // A session lasts its time and no longer.
    clock += 12 * 3600;
    // The cookie is still sent, so it is the server's own clock, now 43200 seconds on, that ends
    // the session.
    EXPECT_NE(get("/account", "", cookie).text.find("not signed in"), std::string::npos);
}

TEST_F(LinkFlow, the_link_page_escapes_the_machine_name) {
    const Started s = start_link("<script>alert('x')</script>&");
    const Answer page = get("/link?c=" + s.browser_code);
    // The page may hold no script tag at all, so adding one to the page itself would also fail
    // this check.
    EXPECT_EQ(page.text.find("<script>"), std::string::npos);
    EXPECT_NE(page.text.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;"), std::string::npos);
}

TEST_F(LinkFlow, the_link_address_uses_the_configured_public_address_never_the_request_host) {
    // The two trailing slashes must collapse: the link expected below has a single slash before
    // "link". The token still works after the restart because it is kept in the store.
    restart([](ServerOptions& o) { o.public_url = "https://team.example.com//"; });
    // The post() helper cannot set a Host header, so this request is built by hand with a
    // misleading one.
    httplib::Client cli("127.0.0.1", server->port());
    auto res = cli.Post("/link/start", {{"Authorization", "Bearer " + token}, {"Host", "evil.example"}},
                        R"({"machine":"m1"})", "application/json");
    ASSERT_TRUE(res);
    const Json body = Json::parse(res->body);
    const std::string url = body["url"];
    EXPECT_EQ(url.rfind("https://team.example.com/link?c=", 0), 0u) << res->body;
    // Browsers come in over TLS at the proxy, so the session cookie is kept to TLS.
    const Answer done = confirm(url.substr(url.find("?c=") + 3), "founder@example.com");
    EXPECT_NE(done.header("Set-Cookie").find("; Secure"), std::string::npos) << done.header("Set-Cookie");
}
