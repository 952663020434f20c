#pragma once
// Shared bits of the agent client tests: scenario actions, a fixture around the fake agent, and a
// sink for streamed pieces.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/pid_slot.h"
#include "tests/fakes/fake_agent/fake_agent.h"
#include "tests/support/recording_app.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace velto::test {

// One scenario action: {"do": what, ...extra}.
inline Json act(const char* what, Json extra = Json::object()) {
    extra["do"] = what;
    return extra;
}

// A scenario action that writes this text as one line.
inline Json line(std::string text) {
    Json a = act("send");
    a["line"] = std::move(text);
    return a;
}

// True once no process (not even a zombie) has this id.
inline bool process_gone(long pid) {
    if (pid <= 0) throw std::invalid_argument("no process id");  // kill(-1) would reach everyone
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

class AgentFixture : public ::testing::Test {
protected:
    void scenario(Json s = Json::object()) { files = use_fake_scenario(dir.path(), std::move(s)); }
    FakeRecord record() const { return read_fake_record(files.record); }
    std::vector<std::string> received() const { return record().received; }
    // The line the client sent with this id, parsed (the answers to the agent's requests).
    Json sent_with_id(const Json& id) const {
        for (const auto& line : received()) {
            auto v = parse_json(line);
            if (v && v->is_object() && v->contains("id") && (*v)["id"] == id) return *v;
        }
        return Json();
    }
    // The fake's process id once it has recorded its start, else -1.
    long recorded_pid() const {
        const Json start = record().start;
        return start.is_object() ? start.value("pid", -1L) : -1L;
    }

    TempHome home;
    TempDir dir;
    TempDir ws_dir;
    std::string ws = std::filesystem::canonical(ws_dir.path()).string();
    // Quick polls, but generous limits: the machine may be busy, and the tests of a deadline
    // shrink their own.
    static Timing agent_timing() {
        Timing t = fast_timing();
        t.init_limit = std::chrono::seconds(20);
        t.session_limit = std::chrono::seconds(20);
        t.turn_budget = std::chrono::seconds(60);
        t.ask_deadline = std::chrono::seconds(60);
        return t;
    }
    Timing timing = agent_timing();
    std::shared_ptr<PidSlot> slot = std::make_shared<PidSlot>();
    FakeAgentFiles files;
};

}  // namespace velto::test
