#include "zeph/sse.h"

namespace velto::zeph {

bool SseParser::feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_data) {
    for (const char c : bytes) {
        // Lines end at CR, LF or CR LF.
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        if (c == '\r' || c == '\n') {
            if (!end_line(on_data)) return false;
            continue;
        }
        if (line_.size() >= max_line_) return false;
        line_.push_back(c);
    }
    return true;
}

bool SseParser::end_line(const std::function<bool(std::string_view)>& on_data) {
    std::string line;
    line.swap(line_);
    if (line.empty()) {
        // A blank line ends the event.
        if (!has_data_) return true;
        std::string data;
        data.swap(data_);
        has_data_ = false;
        return on_data(data);
    }
    if (line.front() == ':') return true;  // a comment, such as a keep-alive
    const auto colon = line.find(':');
    const std::string_view field = std::string_view(line).substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
        value = std::string_view(line).substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field != "data") return true;  // event, id, retry: nothing zeph needs
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    return data_.size() <= max_line_;
}

}  // namespace velto::zeph
