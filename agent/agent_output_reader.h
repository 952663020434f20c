#pragma once
// The reader thread of one agent process: reads its standard output through an 8 KiB buffer and
// pushes each line (without its line feed) into a bounded LineQueue, waiting while it is full; a
// line longer than kMaxAgentLine is dropped. The owner parses the lines (rpc::read_line), so every
// allocation of a parsed message is made and freed on the owner's thread. The thread ends at end of
// file, at a read error, or when the owner stops it; it then closes the output and finishes the
// queue, so the owner sees it closed.
// The object is owned by one thread; its destructor stops the thread and joins it.
#include <memory>
#include <thread>

#include "agent/agent_limits.h"
#include "agent/line_queue.h"
#include "agent/wake_pipe.h"
#include "common/result.h"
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

}  // namespace velto
