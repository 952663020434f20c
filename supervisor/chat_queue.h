#pragma once
// A chat message from the window on its way to the work loop's queue.
#include <string>

#include "core/activity.h"
#include "core/chat_queue.h"

namespace velto {

// Queues a trimmed, non-blank message and notes it as a founder word and an activity event.
// False when the text is blank.
bool queue_chat_message(Activity& activity, ChatQueue& queue, const std::string& text);

}  // namespace velto
