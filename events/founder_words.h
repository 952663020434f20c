#pragma once
// What the user said lately: at most 50 chat messages, oldest first, sent with every plan request.
// Process-wide and thread-safe.
#include <string>
#include <vector>

#include "common/json.h"
#include "team_wire/limits.h"

namespace velto {

inline constexpr std::size_t kFounderWordsMax = team_wire::kFounderWordsMax;

// Appends {"text": text cut to 1000 bytes, "ts": now}, dropping the oldest beyond 50.
void note_founder_word(const std::string& text);
// A copy of the entries, oldest first; the queue keeps them.
std::vector<Json> founder_words_copy();

}  // namespace velto
