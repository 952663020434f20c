#include "agent/agent_output_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"
#include "common/utf8.h"

namespace velto {

Result<WakePipe> WakePipe::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    return WakePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool LineSplitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            if (!discarding_) {
                pending_.append(bytes);
                if (pending_.size() > max_line_) {
                    // Drop the oversized line up to its end instead of growing without bound.
                    std::string().swap(pending_);
                    discarding_ = true;
                }
            }
            return true;
        }
        const std::string_view head = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        if (discarding_) {
            discarding_ = false;
            continue;
        }
        bool go_on = true;
        if (pending_.empty()) {
            if (head.size() <= max_line_) go_on = on_line_(head);
        } else if (pending_.size() + head.size() <= max_line_) {
            pending_.append(head);
            go_on = on_line_(pending_);
        }
        pending_.clear();
        if (pending_.capacity() > (1u << 20)) std::string().swap(pending_);
        if (!go_on) return false;
    }
    return true;
}

bool LineSplitter::finish() {
    if (discarding_ || pending_.empty()) return true;
    const bool go_on = on_line_(pending_);
    pending_.clear();
    return go_on;
}

AgentLine read_agent_line(std::string_view line) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    std::string trimmed;
    if (!line.empty() &&
        (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80)) {
        // Rare: Unicode white space at an end.
        trimmed = trim(line);
        line = trimmed;
    }
    if (line.empty()) return {};
    // The parser rejects bytes that are not UTF-8, so such a line is noise like any non-JSON one.
    if (auto value = parse_json(line)) return {AgentLine::Kind::Message, std::move(*value)};
    if (nests_deeper_than(line, kMaxValueDepth)) return {AgentLine::Kind::TooDeep, Json()};
    return {};
}

std::optional<Json> parse_agent_line(std::string_view line) {
    AgentLine read = read_agent_line(line);
    if (read.kind != AgentLine::Kind::Message) return std::nullopt;
    return std::move(read.message);
}

namespace {

void read_lines(UniqueFd output, UniqueFd wake, LineQueue& sink) {
    LineSplitter splitter(kMaxAgentLine, [&](std::string_view line) { return sink.push(std::string(line)); });
    char buf[8192];
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;  // the owner is gone
        const ssize_t n = ::read(output.get(), buf, sizeof buf);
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
            sink->finish();
        });
    return reader;
}

AgentOutputReader& AgentOutputReader::operator=(AgentOutputReader&& other) noexcept {
    if (this != &other) {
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
    if (sink_) sink_->abandon();
    if (thread_.joinable()) thread_.join();
    sink_.reset();
}

}  // namespace velto
