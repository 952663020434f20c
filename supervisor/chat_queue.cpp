/*
 * Trims a chat message and, unless nothing is left, notes it, logs a copy cut to the event limit
 * and queues the full text.
 */
#include "supervisor/chat_queue.h"

#include "common/utf8.h"
#include "team_wire/event_kinds.h"
#include "team_wire/limits.h"

namespace velto {

bool queue_chat_message(Activity& activity, ChatQueue& queue, const std::string& text) {
    std::string trimmed = trim(text);
    if (trimmed.empty()) return false;
    activity.words.note(trimmed);
    activity.log.push_event(team_wire::kFounderSpoke, cut_bytes(trimmed, team_wire::kEventSummaryMax), "", "");
    // Comes last, since the move gives `trimmed` away.
    queue.push(std::move(trimmed));
    return true;
}

}  // namespace velto
