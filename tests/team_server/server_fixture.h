#pragma once
// A running team server on 127.0.0.1 with its own data folder (and its own SQLite file or PostgreSQL
// database) and a clock the test moves, plus a second connection to its database for arranging and
// checking what the operators would.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "team_server/accounts/accounts.h"
#include "team_server/desk/machines.h"
#include "team_server/store/store.h"
#include "team_server/team_server.h"
#include "tests/support/temp_dir.h"

namespace velto::teamserver::test {

struct Answer {
    int status = 0;  // 0: no answer at all
    std::string text;
    Json json;  // null when the text is not JSON
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // The cookie pair "name=value" the answer sets.
    std::string cookie() const {
        const std::string set = header("Set-Cookie");
        return set.substr(0, set.find(';'));
    }
    // The anti-forgery value of the form on the page.
    std::string csrf() const {
        const std::string marker = "name=\"csrf\" value=\"";
        const auto at = text.find(marker);
        if (at == std::string::npos) return {};
        return text.substr(at + marker.size(), text.find('"', at + marker.size()) - at - marker.size());
    }
};

class ServerTest : public ::testing::Test {
public:
    // A plan request body with an empty situation, as a freshly started app sends it.
    static Json plan_body(const std::string& machine, Json last_outcome = nullptr, Json files = Json::object());

protected:
    static constexpr std::uint64_t kStart = 1'700'000'000;

    void SetUp() override;
    void TearDown() override;

    // Restarts the server with changed options (the data folder stays).
    void restart(const std::function<void(ServerOptions&)>& tweak);

    // Requests as the app makes them: JSON bodies, the bearer token when one is given.
    Answer post(const std::string& path, const Json& body, const std::string& token) const;
    Answer post_raw(const std::string& path, const std::string& body, const std::string& content_type,
                    const std::string& token) const;
    Answer get(const std::string& path, const std::string& token = {}, const std::string& cookie = {}) const;
    // A browser form post.
    Answer post_form(const std::string& path, const httplib::Params& form, const std::string& cookie = {}) const;

    // Arranging through the database, as the operators' command line does.
    std::int64_t machine_id(const std::string& name);
    void link(std::int64_t token, const std::string& email, const std::string& brand);
    std::int64_t queue(const std::string& machine, const std::string& title, const std::string& prompt,
                       std::vector<std::string> need_files = {});
    std::vector<TaskInfo> tasks();
    std::vector<EventInfo> events();
    void pause(const std::string& machine, bool paused);

    // A machine that asked once and passed both gates.
    void ready_machine(const std::string& name);

    velto::test::TempDir data;
    // Set before SetUp to run on a PostgreSQL database instead of the data folder's SQLite file.
    std::string database;
    std::atomic<std::uint64_t> clock{kStart};
    ServerOptions options;
    std::unique_ptr<TeamServer> server;
    std::thread serving;
    std::unique_ptr<Store> store;
    std::string token;
    std::int64_t token_id = 0;

private:
    void start();
    void stop();
};

}  // namespace velto::teamserver::test
