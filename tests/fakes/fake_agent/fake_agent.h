#pragma once
// Driving the fake agent from a test: its path, its scenario file and what it recorded.
// Link `fake_agent_support`. Functions are not thread-safe (they set the environment).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"

namespace velto::test {

// The variable that names a copy of the fake handed to a test run again as another user (as_nobody.h).
inline constexpr const char* kHandedFakeAgent = "VELTO_TEST_FAKE_AGENT";

inline std::filesystem::path fake_agent_path() {
    const char* handed = std::getenv(kHandedFakeAgent);
    return handed && *handed ? std::filesystem::path(handed) : std::filesystem::path(FAKE_AGENT_PATH);
}

struct FakeAgentFiles {
    std::filesystem::path scenario;
    std::filesystem::path record;
};

// Writes `scenario` into `dir` (adding a "record" file there unless it names one) and points
// FAKE_AGENT_SCENARIO at it for every agent started afterwards.
inline FakeAgentFiles use_fake_scenario(const std::filesystem::path& dir, Json scenario = Json::object()) {
    FakeAgentFiles files{dir / "fake-scenario.json", dir / "fake-record.jsonl"};
    if (!scenario.contains("record")) scenario["record"] = files.record.string();
    files.record = scenario["record"].get<std::string>();
    std::ofstream(files.scenario, std::ios::binary) << dump_compact(scenario);
    ::setenv("FAKE_AGENT_SCENARIO", files.scenario.c_str(), 1);
    return files;
}

struct FakeRecord {
    Json start;                          // {"argv", "cwd", "env", "pid"}
    std::vector<std::string> received;   // every line the fake read, in order
    std::vector<long long> received_at;  // when it read each, on the monotonic clock (ns)
    bool hanging = false;                // it has written all it was told to and now hangs
};

// What the fake recorded so far; `start` is the entry of its first start.
inline FakeRecord read_fake_record(const std::filesystem::path& record) {
    FakeRecord out;
    std::ifstream in(record, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        auto entry = parse_json(line);
        if (!entry || !entry->is_object()) continue;
        if (entry->contains("argv")) {
            if (out.start.is_null()) out.start = *entry;
        } else if (entry->contains("received")) {
            out.received.push_back((*entry)["received"].get<std::string>());
            out.received_at.push_back(entry->value("at_ns", 0LL));
        } else if (entry->contains("hanging")) {
            out.hanging = true;
        }
    }
    return out;
}

}  // namespace velto::test
