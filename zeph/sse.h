#pragma once
// Splits a server-sent event stream into the data of its events. Fed in pieces of any size, so
// an event may arrive split anywhere. One instance per stream; not thread-safe.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velto::zeph {

class SseParser {
public:
    // A line longer than `max_line` bytes makes the stream unreadable.
    explicit SseParser(std::size_t max_line = 8 * 1024 * 1024) : max_line_(max_line) {}

    // Calls `on_data` with the data of each event completed by these bytes (its "data" lines
    // joined by line feeds). Returns false when a line is too long or `on_data` returns false;
    // the parser is then spent.
    bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_data);

private:
    bool end_line(const std::function<bool(std::string_view)>& on_data);

    std::size_t max_line_;
    std::string line_;
    std::string data_;
    bool has_data_ = false;
    bool after_cr_ = false;
};

}  // namespace velto::zeph
