#include "supervisor/chat_queue.h"

#include "common/utf8.h"

namespace velto {

bool queue_chat_message(Activity& activity, ChatQueue& queue, const std::string& text) {
    std::string trimmed = trim(text);
    if (trimmed.empty()) return false;
    activity.words.note(trimmed);
    activity.log.push_event("founder-spoke", cut_bytes(trimmed, 1900), "", "");
    queue.push(std::move(trimmed));
    return true;
}

}  // namespace velto
