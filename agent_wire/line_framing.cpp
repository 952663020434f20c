/*
 * Writes messages as lines of JSON, cuts an incoming byte stream back into lines, and reads one
 * line into a message. Chunks go to feed, which carries an unfinished line over in pending_ and an
 * oversized one as the discarding_ flag; finish hands over what is left when the stream ends.
 */
#include "agent_wire/line_framing.h"

#include "common/utf8.h"

namespace velto::rpc {

std::string line_of(const Json& message) {
    std::string line = dump_compact(message);
    line.push_back('\n');
    return line;
}

void LineSplitter::start_dropping(std::string_view head) {
    // Copied before pending_ is released: the callers pass a view of pending_ itself.
    if (on_overlong_) overlong_head_.assign(head.substr(0, kOverlongHeadBytes));
    // Drop the oversized line up to its end instead of growing without bound.
    std::string().swap(pending_);
    discarding_ = true;
}

bool LineSplitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            if (!discarding_) {
                pending_.append(bytes);
                if (pending_.size() > max_line_) start_dropping(pending_);
            }
            return true;
        }
        const std::string_view head = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        // With max_line_ 10 and 8 bytes pending, 2 more before the line feed still pass; a third
        // drops the line.
        if (!discarding_ && pending_.size() + head.size() > max_line_) {
            pending_.append(head.substr(0, kOverlongHeadBytes));
            start_dropping(pending_);
        }
        if (discarding_) {
            discarding_ = false;
            if (on_overlong_) on_overlong_(overlong_head_);
            overlong_head_.clear();
            continue;
        }
        bool go_on = true;
        // A line that came whole is handed over as a view into the caller's bytes, without a copy.
        if (pending_.empty()) {
            go_on = on_line_(head);
        } else {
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

ReadLine read_line(std::string_view line) {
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
    if (auto value = parse_json(line)) return {ReadLine::Kind::Message, std::move(*value)};
    // Depth is looked at only after the parse failed, to tell a text nested too deep from a broken
    // one.
    if (nests_deeper_than(line, kMaxValueDepth)) return {ReadLine::Kind::TooDeep, Json()};
    return {ReadLine::Kind::Malformed, Json()};
}

}  // namespace velto::rpc
