#include "team_server/http/fields.h"

#include <string_view>

#include "common/utf8.h"

namespace velto::teamserver {

std::optional<std::int64_t> parse_count(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::vector<std::string> split_paths(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string path = trim(std::string_view(text).substr(start, end - start));
        if (!path.empty()) out.push_back(std::move(path));
        start = end + 1;
    }
    return out;
}

}  // namespace velto::teamserver
