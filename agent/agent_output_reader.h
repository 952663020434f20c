#pragma once
// The reader thread of one agent process: reads its standard output through an 8 KiB buffer and
// pushes each line (without its line feed) into a bounded LineQueue, waiting while it is full; a
// line longer than kMaxAgentLine is dropped. The owner parses the lines (read_agent_line), so every
// allocation of a parsed message is made and freed on the owner's thread. The thread ends at end of
// file, at a read error, or when the owner stops it; it then closes the output and finishes the
// queue, so the owner sees it closed.
// The object is owned by one thread; its destructor stops the thread and joins it.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <memory>

#include "agent/agent_limits.h"
#include "agent/line_queue.h"
#include "agent/wake_pipe.h"
#include "common/json.h"
#include "common/unique_fd.h"

namespace velto {

class AgentOutputReader {
public:
    static Result<AgentOutputReader> start(UniqueFd output, std::shared_ptr<LineQueue> sink);

    AgentOutputReader(AgentOutputReader&&) noexcept = default;
    AgentOutputReader& operator=(AgentOutputReader&& other) noexcept;
    AgentOutputReader(const AgentOutputReader&) = delete;
    AgentOutputReader& operator=(const AgentOutputReader&) = delete;
    ~AgentOutputReader();

    // Wakes the thread (also from a wait for room in the queue, which it abandons) and waits for it
    // to end.
    void stop();

private:
    AgentOutputReader() = default;

    UniqueFd wake_;
    std::shared_ptr<LineQueue> sink_;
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

// One line of the agent's output, with white space trimmed at both ends: a message, noise (blank,
// or not a JSON text: skipped), or a JSON text nested deeper than kMaxValueDepth, refused before
// anything walks it.
struct AgentLine {
    enum class Kind { Message, Noise, TooDeep };
    Kind kind = Kind::Noise;
    Json message;
};
AgentLine read_agent_line(std::string_view line);

// The message of a line, nothing for noise and refused lines.
std::optional<Json> parse_agent_line(std::string_view line);

}  // namespace velto
