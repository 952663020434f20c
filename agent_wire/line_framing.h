#pragma once
// The agent protocol's framing: one compact JSON text per line, in both directions. Writing a
// message, splitting a byte stream into lines, and reading one line back into a message.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace velto::rpc {

// The bytes of one message on the wire: compact JSON and a line feed.
std::string line_of(const Json& message);

// Splits a byte stream into lines (without their line feed) for a handler; a line longer than
// `max_line` bytes is dropped whole, and `on_overlong`, when given, gets its first
// kOverlongHeadBytes bytes once its end is read. Not thread-safe.
class LineSplitter {
public:
    static constexpr std::size_t kOverlongHeadBytes = 64;
    // Returning false from the handler stops the feed.
    using OnLine = std::function<bool(std::string_view)>;
    using OnOverlong = std::function<void(std::string_view head)>;
    LineSplitter(std::size_t max_line, OnLine on_line, OnOverlong on_overlong = nullptr)
        : max_line_(max_line), on_line_(std::move(on_line)), on_overlong_(std::move(on_overlong)) {}

    // False once the handler asked to stop.
    bool feed(std::string_view bytes);
    // Hands over the last line when the stream ended without a line feed (an overlong one is not).
    bool finish();

private:
    void start_dropping(std::string_view head);

    std::string pending_;
    std::string overlong_head_;
    std::size_t max_line_;
    OnLine on_line_;
    OnOverlong on_overlong_;
    bool discarding_ = false;
};

// One line read, with white space trimmed at both ends: a message, a blank line, a line that is
// not a JSON text (this includes bytes that are not UTF-8), or a JSON text nested deeper than
// kMaxValueDepth, refused before anything walks it.
struct ReadLine {
    enum class Kind { Message, Blank, Malformed, TooDeep };
    Kind kind = Kind::Blank;
    Json message;
};
ReadLine read_line(std::string_view line);

}  // namespace velto::rpc
