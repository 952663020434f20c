#pragma once
// The conversation's entries for the agent's tool calls during one turn. Every "tool_call" and
// "tool_call_update" the agent sends is folded into one compact entry per call:
//   {"id", "title", "kind", "status"} and, once there is one, "detail" (an edit's diff or a
//   command's output, as plain text) with "detail_kind" ("diff" or "output").
// Whatever the agent sends, an entry stays small (title, id and detail cut) and a turn keeps at
// most kMaxToolSteps of them. Owned by one thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace velto {

inline constexpr std::size_t kMaxToolSteps = 500;
inline constexpr std::size_t kMaxToolTitleBytes = 300;
inline constexpr std::size_t kMaxToolDetailBytes = 16u << 10;

class ToolSteps {
public:
    // The entry as it now stands, when `update` (a session update of kind "tool_call" or
    // "tool_call_update") changed it; nothing when it changed nothing or is not taken.
    std::optional<Json> fold(const Json& update);

private:
    std::map<std::string, Json> entries_;
    std::size_t unnamed_ = 0;
};

// An edit shown as lines: the file's path, then the changed lines ("-" old, "+" new) with up to
// three unchanged lines around them. Cut to `max_bytes` on a character boundary.
std::string diff_text(const std::string& path, const std::string& old_text, const std::string& new_text,
                      std::size_t max_bytes);

}  // namespace velto
