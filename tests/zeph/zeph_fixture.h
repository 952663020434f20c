#pragma once
// A workspace, a home with zeph's settings file, a scripted gateway and a zeph process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "supervisor/permission_policy.h"
#include "tests/support/temp_dir.h"
#include "tests/zeph/scripted_gateway.h"
#include "tests/zeph/zeph_child.h"

namespace velto::test {

class ZephFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ws = std::filesystem::canonical(root.path()) / "ws";
        std::filesystem::create_directories(ws);
        write_settings({});
    }

    // The app's policy, this gateway and short limits, with `extra` members on top.
    void write_settings(const Json& extra) {
        Json s = {{"gateway_url", gateway.base_url()}, {"permission_mode", "auto"},
                  {"permission", permission_policy()}, {"theme", "dark"},
                  {"gateway_idle_ms", 5000},           {"command_timeout_ms", 5000}};
        for (const auto& [k, v] : extra.items()) s[k] = v;
        write_text(home.path() / ".zeph" / "settings.json", dump_pretty(s));
    }

    void start(const std::string& key = "test-key") {
        zeph = std::make_unique<ZephChild>(home.path(), ws, key);
        session = zeph->open_session(ws);
        ASSERT_FALSE(session.empty());
    }

    Json prompt_params(const std::string& text) const {
        return {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", text}}}}};
    }

    // One turn: every message up to and including its answer.
    std::vector<Json> turn(const std::string& text) {
        return zeph->until_answer(zeph->request("session/prompt", prompt_params(text)));
    }

    // Cancels the turn `id`: it must end "cancelled" within a few seconds, whatever it was doing.
    void cancel_turn(std::uint64_t id) {
        const auto started = std::chrono::steady_clock::now();
        zeph->notify("session/cancel", {{"sessionId", session}});
        const auto rest = zeph->until_answer(id, std::chrono::seconds(10));
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back()["result"]["stopReason"], "cancelled");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }

    // The tool messages of a recorded request, in order.
    static std::vector<Json> tool_messages(const GatewayRequest& r) {
        std::vector<Json> out;
        for (const auto& m : r.body["messages"])
            if (m.value("role", "") == "tool") out.push_back(m);
        return out;
    }

    TempDir home;
    TempDir root;
    std::filesystem::path ws;
    ScriptedGateway gateway;
    std::unique_ptr<ZephChild> zeph;
    std::string session;
};

}  // namespace velto::test
