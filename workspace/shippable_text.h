#pragma once
// Reading a workspace file that is to leave the machine. Free function; thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velto {

// The file's text cut to `max_bytes` at a character boundary, read through the safe workspace
// reader. The selection rule judges what is really read: the path as asked and the file it
// resolves to, with that file's real size. The error says why the file stays.
Result<std::string> read_shippable_text(const std::string& workspace, std::string_view rel_path, std::size_t max_bytes);

}  // namespace velto
