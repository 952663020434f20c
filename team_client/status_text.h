#pragma once
// "502 Bad Gateway": a status code with its standard reason phrase. HTTP/2 answers carry no
// phrase, so the text never comes from the wire. Stateless; thread-safe.
#include <string>

namespace velto {

// The three-digit code, a space and the phrase; "<unknown status code>" for a code without one.
std::string status_text(long code);

}  // namespace velto
