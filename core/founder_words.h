#pragma once
// What the user said lately: at most 50 chat messages, oldest first, sent with every plan request.
// Thread-safe.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/utf8.h"
#include "team_wire/limits.h"

namespace velto {

inline constexpr std::size_t kFounderWordsMax = team_wire::kFounderWordsMax;

class FounderWords {
public:
    // Appends {"text": text cut to 1000 bytes, "ts": now}, dropping the oldest beyond 50.
    void note(const std::string& text) {
        Json entry = {{"text", cut_bytes(text, team_wire::kFounderWordMax)}, {"ts", now_epoch()}};
        std::lock_guard lock(mu_);
        words_.push_back(std::move(entry));
        while (words_.size() > kFounderWordsMax) words_.pop_front();
    }
    // A copy of the entries, oldest first; the queue keeps them.
    std::vector<Json> copy() const {
        std::lock_guard lock(mu_);
        return {words_.begin(), words_.end()};
    }

private:
    mutable std::mutex mu_;
    std::deque<Json> words_;
};

}  // namespace velto
