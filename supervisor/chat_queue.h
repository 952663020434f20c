#pragma once
// The user's chat messages not yet answered. Process-wide and thread-safe: send_message appends
// from a command thread, the work loop takes everything at once.
#include <string>
#include <vector>

namespace velto {

// Queues a trimmed, non-blank message and notes it as a founder word and an activity event.
// False when the text is blank.
bool queue_chat_message(const std::string& text);
std::vector<std::string> take_chat_messages();
// Puts messages taken but not answered back at the front of the queue, in their order.
void return_chat_messages(std::vector<std::string> texts);

}  // namespace velto
