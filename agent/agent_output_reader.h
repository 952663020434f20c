#pragma once
// The reader thread of one agent process: reads its standard output through an 8 KiB buffer and
// sends each line (without its line feed) into a channel; a line longer than kMaxAgentLine is
// dropped. The owner parses the lines (parse_agent_line), so every allocation of a parsed message
// is made and freed on the owner's thread. The thread ends at end of file, at a read error, when
// the receiver is gone or when the owner stops it; it then closes the output and drops its sender,
// so the receiver sees the channel closed.
// The object is owned by one thread; its destructor stops the thread and joins it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/wake_pipe.h"
#include "common/channel.h"
#include "common/json.h"
#include "platform/unique_fd.h"

namespace velto {

inline constexpr std::size_t kMaxAgentLine = 64u << 20;

class AgentOutputReader {
public:
    static Result<AgentOutputReader> start(platform::UniqueFd output, Sender<std::string> sink);

    AgentOutputReader(AgentOutputReader&&) noexcept = default;
    AgentOutputReader& operator=(AgentOutputReader&& other) noexcept;
    AgentOutputReader(const AgentOutputReader&) = delete;
    AgentOutputReader& operator=(const AgentOutputReader&) = delete;
    ~AgentOutputReader();

    // Wakes the thread and waits for it to end.
    void stop();

private:
    AgentOutputReader() = default;

    platform::UniqueFd wake_;
    std::thread thread_;
};

// Splits a byte stream into lines (without their line feed) for a handler; a line longer than
// `max_line` bytes is dropped whole. Not thread-safe.
class LineSplitter {
public:
    // Returning false from the handler stops the feed.
    using OnLine = std::function<bool(std::string_view)>;
    LineSplitter(std::size_t max_line, OnLine on_line) : max_line_(max_line), on_line_(std::move(on_line)) {}

    // False once the handler asked to stop.
    bool feed(std::string_view bytes);
    // Hands over the last line when the stream ended without a line feed.
    bool finish();

private:
    std::string pending_;
    std::size_t max_line_;
    OnLine on_line_;
    bool discarding_ = false;
};

// The agent's line with white space trimmed at both ends and parsed; nothing for a blank line or
// one that is not a JSON text.
std::optional<Json> parse_agent_line(std::string_view line);

}  // namespace velto
