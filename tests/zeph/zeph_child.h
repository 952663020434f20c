#pragma once
// A real zeph process driven over its standard input and output, as the app drives it.
// Every line it writes is checked to be one compact JSON object with sorted keys.
// Owned by one test thread; a reader thread of its own feeds the lines in.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/json.h"
#include "platform/process.h"

namespace velto::test {

// The path of the built zeph program.
std::string zeph_program();

// The environment zeph is started with: HOME, the gateway key and the model.
std::vector<std::pair<std::string, std::string>> zeph_env(const std::filesystem::path& home,
                                                          const std::string& key = "test-key");

class ZephChild {
public:
    ZephChild(const std::filesystem::path& home, const std::filesystem::path& cwd, const std::string& key = "test-key");
    ~ZephChild();

    void send_line(const std::string& raw);
    // Sends a request with the next id and returns that id.
    std::uint64_t request(const std::string& method, const Json& params);
    void notify(const std::string& method, const Json& params);

    // The next message; nothing when none comes in time or the output ended.
    std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Messages up to and including the answer with this id (an empty list when it never comes).
    std::vector<Json> until_answer(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Runs initialize and session/new for `cwd`; the session id.
    std::string open_session(const std::filesystem::path& cwd);

    // Closes zeph's input and waits for it to exit; its exit status.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    platform::Process process_;
    UniqueFd stdin_;
    Receiver<std::string> lines_;
    std::thread reader_;
    std::uint64_t next_id_ = 0;
};

// Only the messages that are session updates of this kind.
std::vector<Json> updates_of_kind(const std::vector<Json>& messages, const std::string& kind);

}  // namespace velto::test
