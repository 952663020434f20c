/*
 * Keeps recent chat texts in one bounded queue behind a single mutex, so writers and readers on
 * different threads see whole entries.
 */
#include "events/founder_words.h"

#include <deque>
#include <mutex>

#include "common/clock.h"
#include "common/utf8.h"
#include "team_wire/limits.h"

namespace velto {
namespace {
// Never destroyed: detached plan-request threads may still read it while the process exits.
struct Words {
    std::mutex mu;
    std::deque<Json> queue;
};
Words& shared() {
    static Words* words = new Words;
    return *words;
}
std::deque<Json>& words() { return shared().queue; }
}  // namespace

void note_founder_word(const std::string& text) {
    // Built, and the text cut, before the lock is taken, so a long text does not hold up readers.
    Json entry = {{"text", cut_bytes(text, team_wire::kFounderWordMax)}, {"ts", now_epoch()}};
    std::lock_guard lock(shared().mu);
    words().push_back(std::move(entry));
    while (words().size() > kFounderWordsMax) words().pop_front();
}

std::vector<Json> founder_words_copy() {
    std::lock_guard lock(shared().mu);
    return {words().begin(), words().end()};
}

}  // namespace velto
