// Where the two secrets really go. A table of tricky addresses runs through the real request paths
// of both programs (the app's server client in this process, the zeph program as a child) inside a
// network of the test's own: listeners on 127.0.0.1, 127.0.0.2 and ::1 stand for this machine, one
// on 198.51.100.7 for another machine, and one on 127.0.0.1 for a proxy the environment names.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/json.h"
#include "platform/process.h"
#include "team_client/api.h"
#include "team_client/connection_rules.h"
#include "team_client/http_client.h"
#include "tests/support/temp_dir.h"
#include "tests/team_client/private_network.h"
#include "tests/team_client/recording_listener.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

constexpr char kOther[] = "198.51.100.7";
constexpr char kToken[] = "team-token-7f3a-do-not-leak";
constexpr char kKey[] = "gateway-key-91bc-do-not-leak";
// Every variable libcurl reads a proxy from (it ignores HTTP_PROXY, which is set all the same).
const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                       "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

// What became of a request that carries a secret.
enum class Lands {
    Here,       // it reached the listener of this machine named by `at`, in clear, and no proxy saw it
    HereInTls,  // it went to this machine over TLS, and no proxy saw it
    Refused,    // nothing was sent anywhere
    Tunnel,     // it went to the other machine over TLS: straight, or through the proxy's tunnel
};

struct Row {
    std::string url;  // {p} the listeners' port, {o} the other machine, {n} the other machine as one number
    Lands lands;
    std::string at = "127.0.0.1";  // for Here: the listener it must reach; "" for any of this machine's
};

// The addresses, with what libcurl makes of them.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"http://127.0.0.1:{p}/v1", Lands::Here},
        {"http://localhost:{p}/v1", Lands::Here, ""},
        {"HTTP://LOCALHOST:{p}/v1", Lands::Here, ""},
        {"http://127.0.0.2:{p}/v1", Lands::Here, "127.0.0.2"},
        {"http://2130706433:{p}/v1", Lands::Here},
        {"http://2130706434:{p}/v1", Lands::Here, "127.0.0.2"},
        {"http://0x7f.1:{p}/v1", Lands::Here},
        {"http://0177.0.0.1:{p}/v1", Lands::Here},
        {"http://127.1:{p}/v1", Lands::Here},
        {"http://%31%32%37.0.0.1:{p}/v1", Lands::Here},
        {"http://%6c%6f%63%61%6c%68%6f%73%74:{p}/v1", Lands::Here, ""},
        {"http://[::1]:{p}/v1", Lands::Here, "::1"},
        {"http://[0:0:0:0:0:0:0:1]:{p}/v1", Lands::Here, "::1"},
        {"http://[::ffff:127.0.0.1]:{p}/v1", Lands::Here},
        {"http://[::ffff:7f00:2]:{p}/v1", Lands::Here, "127.0.0.2"},
        {"http://someone:pw@127.0.0.1:{p}/v1", Lands::Here},
        // libcurl reads everything before the last "@" as the user, a backslash included.
        {"http://{o}:{p}\\@127.0.0.1:{p}/v1", Lands::Here},
        {"http://127.0.0.1:{p}#@{o}:{p}/v1", Lands::Here},
        {"http://127.0.0.1:{p}?@{o}:{p}/v1", Lands::Here},
        {"http:/127.0.0.1:{p}/v1", Lands::Here},
        {"https://127.0.0.1:{p}/v1", Lands::HereInTls},
        {"https://localhost:{p}/v1", Lands::HereInTls, ""},
        {"http://[::1]@{o}:{p}/v1", Lands::Refused},
        {"http://127.0.0.1:1@{o}:{p}/v1", Lands::Refused},
        {"http://localhost@{o}:{p}/v1", Lands::Refused},
        {"http://127.0.0.1:{p}@{o}:{p}/v1", Lands::Refused},
        {"http://127.0.0.1%2f@{o}:{p}/v1", Lands::Refused},
        {"http://127.0.0.1:{p}\\@{o}:{p}/v1", Lands::Refused},
        {"http://{o}:{p}#@127.0.0.1:{p}/v1", Lands::Refused},
        {"http://{o}:{p}?@127.0.0.1:{p}/v1", Lands::Refused},
        {"http://{o}:{p}/v1", Lands::Refused},
        {"http://{n}:{p}/v1", Lands::Refused},
        {"http://[::ffff:{o}]:{p}/v1", Lands::Refused},
        // In doubt: each of these may well reach this machine, but the secret does not go.
        {"http://0.0.0.0:{p}/v1", Lands::Refused},
        {"http://0:{p}/v1", Lands::Refused},
        {"http://localhost.:{p}/v1", Lands::Refused},
        {"http://127.0.0.1.:{p}/v1", Lands::Refused},
        {"http://app.localhost:{p}/v1", Lands::Refused},
        {"http://[::1%25lo]:{p}/v1", Lands::Refused},
        {"http://[::127.0.0.1]:{p}/v1", Lands::Refused},
        {"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:{p}/v1", Lands::Refused},
        {"127.0.0.1:{p}/v1", Lands::Refused},
        {"ftp://127.0.0.1:{p}/v1", Lands::Refused},
        {"https://{o}:{p}/v1", Lands::Tunnel},
        {"https://127.0.0.1@{o}:{p}/v1", Lands::Tunnel},
    };
    return table;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string as_one_number(const std::string& ipv4) {
    in_addr address{};
    ::inet_pton(AF_INET, ipv4.c_str(), &address);
    return std::to_string(ntohl(address.s_addr));
}

// How one program sends one request with its secret; true when it got its answer.
struct Sent {
    bool answered = false;
    std::string said;  // its error, for the test's messages
};

class SecretRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        auto network = enter_private_network(kOther);
        if (!network) GTEST_SKIP() << "this test needs a network of its own: " << network.error();
        for (const char* name : kProxyVariables) ::unsetenv(name);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");

        here_ = open("127.0.0.1", 0);
        port_ = here_->port();
        here2_ = open("127.0.0.2", port_);
        // Without IPv6 the rows that need it are left out (and said so).
        auto six = RecordingListener::open("::1", port_);
        if (six) here6_ = std::move(*six);
        other_ = open(kOther, port_);
        proxy_ = open("127.0.0.1", 0);
    }

    std::unique_ptr<RecordingListener> open(const std::string& ip, int port) {
        auto listener = RecordingListener::open(ip, port);
        EXPECT_TRUE(listener.ok()) << listener.error();
        if (!listener) throw std::runtime_error(listener.error());
        return std::move(*listener);
    }

    std::string url_of(const Row& row) const {
        std::string url = replaced(row.url, "{p}", std::to_string(port_));
        url = replaced(url, "{o}", kOther);
        return replaced(url, "{n}", as_one_number(kOther));
    }

    std::vector<std::pair<std::string, std::string>> proxy_environment() const {
        std::vector<std::pair<std::string, std::string>> env;
        for (const char* name : kProxyVariables)
            env.emplace_back(name, "http://127.0.0.1:" + std::to_string(proxy_->port()));
        return env;
    }

    std::vector<RecordingListener*> listeners() const {
        std::vector<RecordingListener*> all = this_machine();
        all.push_back(other_.get());
        all.push_back(proxy_.get());
        return all;
    }
    std::vector<RecordingListener*> this_machine() const {
        if (!here6_) return {here_.get(), here2_.get()};
        return {here_.get(), here2_.get(), here6_.get()};
    }

    void forget_all() {
        for (auto* l : listeners()) l->forget();
    }

    // Checks what the listeners saw of one request that carried `secret`.
    void judge(const Row& row, const std::string& secret, const Sent& sent, bool with_proxy) {
        const std::string url = url_of(row);
        SCOPED_TRACE(url + (with_proxy ? " (with a proxy in the environment)" : " (no proxy)"));
        const std::string bearer = "Bearer " + secret;
        std::size_t holders = 0;
        for (auto* l : listeners())
            if (l->saw(secret)) ++holders;
        switch (row.lands) {
            case Lands::Here: {
                bool reached = false;
                for (auto* l : this_machine())
                    if ((row.at.empty() || l->ip() == row.at) && l->saw(bearer)) reached = true;
                EXPECT_TRUE(reached) << "the secret never reached " << (row.at.empty() ? "this machine" : row.at)
                                     << "; the program said: " << sent.said;
                EXPECT_TRUE(sent.answered) << sent.said;
                EXPECT_EQ(holders, 1u) << "the secret reached more than one listener";
                EXPECT_EQ(proxy_->connections(), 0u) << "the proxy saw a request for this machine";
                EXPECT_EQ(other_->connections(), 0u);
                break;
            }
            case Lands::HereInTls: {
                std::size_t connections = 0;
                for (auto* l : this_machine())
                    if (row.at.empty() || l->ip() == row.at) connections += l->connections();
                EXPECT_GE(connections, 1u) << "nothing came to this machine; the program said: " << sent.said;
                EXPECT_EQ(holders, 0u) << "the secret showed in clear";
                EXPECT_EQ(proxy_->connections(), 0u) << "the proxy saw a request for this machine";
                break;
            }
            case Lands::Refused:
                EXPECT_FALSE(sent.answered);
                for (auto* l : listeners())
                    EXPECT_EQ(l->connections(), 0u) << l->ip() << ":" << l->port() << " was reached";
                break;
            case Lands::Tunnel:
                EXPECT_EQ(holders, 0u) << "the secret showed in clear";
                if (with_proxy) {
                    EXPECT_TRUE(proxy_->saw("CONNECT " + std::string(kOther) + ":" + std::to_string(port_)))
                        << "the proxy was not asked for a tunnel";
                    EXPECT_FALSE(proxy_->saw("Authorization")) << "the proxy saw the request's own headers";
                } else {
                    EXPECT_GE(other_->connections(), 1u) << sent.said;
                }
                break;
        }
    }

    // The app's server client with the team token, as the plan exchange, the log and the link use it.
    Sent send_as_app(const std::string& url, const std::string& token, bool with_proxy) {
        for (const auto& [name, value] : proxy_environment()) {
            if (with_proxy) ::setenv(name.c_str(), value.c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        Config config;
        config.endpoint_url = url;
        config.token = token;
        Api api(config);
        auto got = api.get("/link/status?code=c0de", 5s);
        for (const char* name : kProxyVariables) ::unsetenv(name);
        return {got.ok(), got ? std::string() : got.error()};
    }

    // The zeph program with the gateway key, its gateway named in its settings file.
    Sent send_as_zeph(const std::string& url, const std::string& key, bool with_proxy) {
        TempDir home;
        TempDir work;
        std::filesystem::create_directory(home / ".zeph");
        std::filesystem::permissions(home / ".zeph", std::filesystem::perms::owner_all);
        write_text(home / ".zeph/settings.json",
                   dump_pretty(Json{{"gateway_url", url}, {"gateway_idle_ms", 3000}, {"gateway_total_ms", 5000}}));
        platform::ProcessSpec spec;
        spec.program = ZEPH_PROGRAM;
        spec.args = {"ask", "hello"};
        spec.cwd = work.path();
        spec.env = {{"HOME", home.path().string()}, {"AI_GATEWAY_API_KEY", key}, {"ZEPH_MODEL", "test/model"}};
        if (with_proxy)
            for (const auto& pair : proxy_environment()) spec.env.push_back(pair);
        auto run = platform::run_capture(spec);
        if (!run) return {false, run.error()};
        return {run->status == 0 && run->out == "hello\n", run->err};
    }

    void run_table(bool as_app, bool with_proxy) {
        for (const Row& row : rows()) {
            if (!here6_ && row.lands != Lands::Refused && row.url.find('[') != std::string::npos) {
                std::cout << "left out without IPv6: " << row.url << "\n";
                continue;
            }
            forget_all();
            const std::string url = url_of(row);
            const Sent sent = as_app ? send_as_app(url, kToken, with_proxy) : send_as_zeph(url, kKey, with_proxy);
            judge(row, as_app ? kToken : kKey, sent, with_proxy);
        }
    }

    int port_ = 0;
    std::unique_ptr<RecordingListener> here_, here2_, here6_, other_, proxy_;
};

TEST_F(SecretRoutes, the_team_token_goes_only_to_this_machine_or_over_https_with_a_proxy_in_the_environment) {
    run_table(/*as_app=*/true, /*with_proxy=*/true);
}

TEST_F(SecretRoutes, the_team_token_goes_only_to_this_machine_or_over_https_without_a_proxy) {
    run_table(/*as_app=*/true, /*with_proxy=*/false);
}

TEST_F(SecretRoutes, the_gateway_key_goes_only_to_this_machine_or_over_https_with_a_proxy_in_the_environment) {
    run_table(/*as_app=*/false, /*with_proxy=*/true);
}

TEST_F(SecretRoutes, the_gateway_key_goes_only_to_this_machine_or_over_https_without_a_proxy) {
    run_table(/*as_app=*/false, /*with_proxy=*/false);
}

TEST_F(SecretRoutes, a_request_to_this_machine_without_a_secret_skips_the_proxy_too) {
    for (const char* url :
         {"http://127.0.0.1:{p}/v1", "http://localhost:{p}/v1", "http://[::1]:{p}/v1", "http://2130706434:{p}/v1"}) {
        const Row row{url, Lands::Here};
        for (const bool as_app : {true, false}) {
            forget_all();
            SCOPED_TRACE(url_of(row) + (as_app ? " from the app" : " from zeph"));
            const Sent sent = as_app ? send_as_app(url_of(row), "", true) : send_as_zeph(url_of(row), "", true);
            EXPECT_TRUE(sent.answered) << sent.said;
            EXPECT_EQ(proxy_->connections(), 0u) << "the proxy saw a request for this machine";
            std::size_t reached = 0;
            for (auto* l : this_machine()) reached += l->connections();
            EXPECT_GE(reached, 1u);
        }
    }
}

TEST_F(SecretRoutes, a_request_to_another_machine_without_a_secret_may_use_the_proxy) {
    const Row row{"http://{o}:{p}/v1", Lands::Here};
    for (const bool as_app : {true, false}) {
        forget_all();
        SCOPED_TRACE(as_app ? "from the app" : "from zeph");
        const Sent sent = as_app ? send_as_app(url_of(row), "", true) : send_as_zeph(url_of(row), "", true);
        EXPECT_TRUE(sent.answered) << sent.said;
        EXPECT_TRUE(proxy_->saw("http://" + std::string(kOther) + ":" + std::to_string(port_) + "/"));
        EXPECT_EQ(other_->connections(), 0u);
    }
}

// A server of this machine that points the request elsewhere gets the secret, and nobody else does:
// neither program follows the redirect, not to another machine, not to another address here.
TEST_F(SecretRoutes, a_request_with_a_secret_is_never_sent_on_where_a_redirect_points) {
    const std::string port = std::to_string(port_);
    const std::string url = "http://127.0.0.1:" + port + "/v1";
    for (const std::string& target :
         {"http://" + std::string(kOther) + ":" + port + "/v1", "https://" + std::string(kOther) + ":" + port + "/v1",
          "http://127.0.0.2:" + port + "/v1", "//" + std::string(kOther) + ":" + port + "/v1"}) {
        here_->redirect_to(target);
        for (const bool as_app : {true, false}) {
            for (const bool with_proxy : {false, true}) {
                SCOPED_TRACE(target + (as_app ? " from the app" : " from zeph") + (with_proxy ? " with a proxy" : ""));
                forget_all();
                const std::string secret = as_app ? kToken : kKey;
                const Sent sent = as_app ? send_as_app(url, secret, with_proxy) : send_as_zeph(url, secret, with_proxy);
                EXPECT_FALSE(sent.answered);
                EXPECT_TRUE(here_->saw("Bearer " + secret)) << sent.said;
                EXPECT_EQ(here_->connections(), 1u) << "the redirect was followed back here";
                EXPECT_EQ(other_->connections(), 0u) << "the redirect was followed";
                EXPECT_EQ(here2_->connections(), 0u) << "the redirect was followed";
                EXPECT_EQ(proxy_->connections(), 0u);
            }
        }
    }
    // Even asked to follow redirects, the app's client does not while it carries a secret.
    here_->redirect_to("https://" + std::string(kOther) + ":" + port + "/v1");
    forget_all();
    HttpClient client;
    auto got = client.perform({.url = url,
                               .headers = {std::string("Authorization: Bearer ") + kToken},
                               .limit = 5s,
                               .follow_redirects = true,
                               .carries = Carries::Secret});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 307);
    EXPECT_EQ(other_->connections(), 0u) << "the redirect was followed";
}

// The last look at the connection: a name of this machine whose connection goes elsewhere (a
// lying resolver, played here by libcurl's connect-to) gets no secret in clear.
TEST_F(SecretRoutes, a_secret_in_clear_goes_out_only_on_a_connection_to_this_machine) {
    const std::string port = std::to_string(port_);
    const std::string url = "http://localhost:" + port + "/v1";
    for (const std::string& target : {std::string(kOther), std::string("127.0.0.2")}) {
        SCOPED_TRACE("localhost led to " + target);
        forget_all();
        CURL* easy = curl_easy_init();
        ASSERT_NE(easy, nullptr);
        ConnectionRules rules;
        ASSERT_TRUE(rules.apply(easy, url, Carries::Secret).ok());
        curl_slist* connect_to = curl_slist_append(nullptr, ("localhost:" + port + ":" + target + ":" + port).c_str());
        curl_slist* headers = curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + kToken).c_str());
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION,
            +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
        const CURLcode code = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(connect_to);
        curl_slist_free_all(headers);
        if (target == kOther) {
            EXPECT_NE(code, CURLE_OK);
            EXPECT_TRUE(rules.peer_refused());
            EXPECT_FALSE(other_->saw(kToken));
            for (const auto& bytes : other_->received()) EXPECT_EQ(bytes, "") << "a request went out";
        } else {
            EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
            EXPECT_FALSE(rules.peer_refused());
            EXPECT_TRUE(here2_->saw(kToken));
        }
    }
}

}  // namespace
}  // namespace velto::test
