#pragma once
// UTF-8 helpers shared by every length limit and every decode of outside bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string cut_bytes(std::string_view text, std::size_t max_bytes);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Trims ASCII and Unicode white space at both ends.
std::string trim(std::string_view text);
std::string trim_start(std::string_view text);

// True when the text holds any character other than white space.
bool has_non_space(std::string_view text);

}  // namespace velto
