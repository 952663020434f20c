#pragma once
// The user's chat messages not yet answered. Process-wide and thread-safe: send_message appends
// from a command thread, the work loop takes everything at once.
#include <memory>
#include <string>
#include <vector>

#include "common/cancel_token.h"

namespace velto {

// Queues a trimmed, non-blank message and notes it as a founder word and an activity event.
// False when the text is blank.
bool queue_chat_message(const std::string& text);
std::vector<std::string> take_chat_messages();
// The messages taken for answering, and the request that Stop in chat makes of their turns.
struct ChatBatch {
    std::vector<std::string> texts;
    std::shared_ptr<CancelToken> stop;
};
// Takes every queued message at once; until the next batch, Stop in chat cancels this one.
ChatBatch take_chat_batch();
// Stop in chat: the turn answering the batch is cancelled, the batch's other messages are not
// answered, and messages queued but not yet taken are dropped: the user stopped their answer.
// (They stay among the founder words and in the activity log.)
void stop_chat_turn();
// Puts messages taken but not answered back at the front of the queue, in their order.
void return_chat_messages(std::vector<std::string> texts);

}  // namespace velto
