#pragma once
// Turning an answer's bytes into text by the character set its Content-Type declares.
// Stateless; thread-safe.
#include <string>
#include <string_view>

namespace velto {

// The "charset" parameter of a Content-Type value, unquoted; empty when there is none.
std::string declared_charset(std::string_view content_type);

// The body as UTF-8: decoded from the declared character set (UTF-8 when none is declared or
// the name is unknown), every invalid byte sequence replaced by U+FFFD.
std::string body_text(std::string_view body, std::string_view content_type);

}  // namespace velto
