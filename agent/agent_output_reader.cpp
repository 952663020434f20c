/*
 * Carries an agent's output from its descriptor into a LineQueue on a thread of its own. The
 * thread waits on two descriptors at once: the output, and the read end of a pipe whose write end
 * the object keeps, so closing that end is the stop signal. start() moves the descriptors into the
 * thread and gives it a share of the queue; it holds no pointer to the object, which can therefore
 * be moved while the thread runs.
 */
#include "agent/agent_output_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "agent_wire/line_framing.h"
#include "common/files.h"

namespace velto {

Result<WakePipe> WakePipe::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return WakePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

void read_lines(UniqueFd output, UniqueFd wake, LineQueue& sink) {
    rpc::LineSplitter splitter(kMaxAgentLine, [&](std::string_view line) { return sink.push(std::string(line)); });
    char buf[8192];
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the output, so a stop takes effect even while the agent keeps writing.
        if (fds[1].revents != 0) return;  // the owner is gone
        const ssize_t n = ::read(output.get(), buf, sizeof buf);
        // Neither error ends the stream; the loop goes back to poll and waits again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        if (!splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
    splitter.finish();
}

}  // namespace

Result<AgentOutputReader> AgentOutputReader::start(UniqueFd output, std::shared_ptr<LineQueue> sink) {
    auto pipe = WakePipe::create();
    if (!pipe) return fail(pipe.error());
    AgentOutputReader reader;
    reader.wake_ = std::move(pipe->write_end);
    reader.sink_ = sink;
    reader.thread_ =
        std::thread([output = std::move(output), wake = std::move(pipe->read_end), sink = std::move(sink)]() mutable {
            // Nothing here throws past this point; a failed allocation ends the reader like end of file.
            try {
                read_lines(std::move(output), std::move(wake), *sink);
            } catch (...) {
            }
            // Runs after a normal return and after an exception alike; without it the consumer
            // would never see Closed.
            sink->finish();
        });
    return reader;
}

AgentOutputReader& AgentOutputReader::operator=(AgentOutputReader&& other) noexcept {
    if (this != &other) {
        // Assigning to a std::thread that is still joinable terminates the program, so the old one
        // is joined first.
        stop();
        wake_ = std::move(other.wake_);
        sink_ = std::move(other.sink_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

AgentOutputReader::~AgentOutputReader() { stop(); }

void AgentOutputReader::stop() {
    wake_.reset();
    // The thread may be blocked in poll or in a push to a full queue. Both waits must be ended
    // before the join, or it could last forever.
    if (sink_) sink_->abandon();
    if (thread_.joinable()) thread_.join();
    sink_.reset();
}

}  // namespace velto
