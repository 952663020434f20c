#include "supervisor/chat_queue.h"

#include <mutex>

#include "common/utf8.h"
#include "core/loop_wake.h"
#include "events/activity_log.h"
#include "events/founder_words.h"
#include "team_wire/event_kinds.h"
#include "team_wire/limits.h"

namespace velto {
namespace {
// Never destroyed, like the other process-wide queues.
struct Queue {
    std::mutex mu;
    std::vector<std::string> texts;
    std::shared_ptr<CancelToken> batch_stop;
};
Queue& shared() {
    static Queue* q = new Queue;
    return *q;
}
std::vector<std::string>& queue() { return shared().texts; }
}  // namespace

bool queue_chat_message(const std::string& text) {
    std::string trimmed = trim(text);
    if (trimmed.empty()) return false;
    note_founder_word(trimmed);
    push_event(team_wire::kFounderSpoke, cut_bytes(trimmed, team_wire::kEventSummaryMax), "", "");
    {
        std::lock_guard lock(shared().mu);
        queue().push_back(std::move(trimmed));
    }
    LOOP_WAKE.ring();  // answered now, not after the loop's wait
    return true;
}

std::vector<std::string> take_chat_messages() {
    std::lock_guard lock(shared().mu);
    return std::exchange(queue(), {});
}

ChatBatch take_chat_batch() {
    std::lock_guard lock(shared().mu);
    shared().batch_stop = std::make_shared<CancelToken>();
    return {std::exchange(queue(), {}), shared().batch_stop};
}

void stop_chat_turn() {
    std::lock_guard lock(shared().mu);
    if (shared().batch_stop) shared().batch_stop->cancel();
    queue().clear();
}

void return_chat_messages(std::vector<std::string> texts) {
    std::lock_guard lock(shared().mu);
    texts.insert(texts.end(), std::make_move_iterator(queue().begin()), std::make_move_iterator(queue().end()));
    queue() = std::move(texts);
}

}  // namespace velto
