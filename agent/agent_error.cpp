/*
 * Reduces agent failures to short text: a message or output line is collapsed by one_line before
 * it is cut, so runs of whitespace don't use up the byte limit.
 */
#include "agent/agent_error.h"

#include "common/utf8.h"

namespace velto {

std::string one_line(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as spaces
        // without this cast.
        const auto b = static_cast<unsigned char>(c);
        const bool space = b <= 0x20 || b == 0x7F;
        if (!space) line.push_back(c);
        else if (!line.empty() && line.back() != ' ') line.push_back(' ');
    }
    return trim(line);
}

std::string agent_error_text(const Json& error) {
    std::string text;
    if (error.is_object()) {
        const auto message = error.find("message");
        if (message != error.end() && message->is_string()) text = one_line(message->get_ref<const std::string&>());
    }
    // Also reached when the message was only whitespace, since one_line then returns nothing.
    if (text.empty()) text = dump_compact(error);
    return cut_bytes(text, kMaxAgentErrorText);
}

std::string last_error_line(std::string_view output) {
    std::string_view rest = output;
    while (!rest.empty()) {
        // Searches from the end: "a\nb\n" first yields an empty line, then rest is "a\nb" and
        // yields "b".
        const auto cut = rest.find_last_of('\n', rest.size() - 1);
        const std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        if (has_non_space(line)) return cut_bytes(one_line(line), kMaxAgentErrorText);
        if (cut == std::string_view::npos) break;
        rest = rest.substr(0, cut);
    }
    return {};
}

}  // namespace velto
