#include "supervisor/chat_queue.h"

#include <mutex>

#include "common/utf8.h"
#include "events/activity_log.h"
#include "events/founder_words.h"

namespace velto {
namespace {
std::mutex mu;
std::vector<std::string>& queue() {
    static std::vector<std::string> q;
    return q;
}
}  // namespace

bool queue_chat_message(const std::string& text) {
    std::string trimmed = trim(text);
    if (trimmed.empty()) return false;
    note_founder_word(trimmed);
    push_event("founder-spoke", cut_bytes(trimmed, 1900), "", "");
    std::lock_guard lock(mu);
    queue().push_back(std::move(trimmed));
    return true;
}

std::vector<std::string> take_chat_messages() {
    std::lock_guard lock(mu);
    return std::exchange(queue(), {});
}

}  // namespace velto
