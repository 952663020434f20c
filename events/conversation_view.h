#pragma once
// The kept conversation as the window reads it at start ("get_conversation"). Free function;
// thread-safe.
#include "core/app_handle.h"
#include "core/page_replies.h"
#include "state/conversation.h"

namespace velto {

contract::reply::GetConversation conversation_view(const std::vector<ConversationRecord>& records);

// The "get_conversation" command: the kept conversation as it is on disk now.
contract::reply::GetConversation get_conversation(AppHandle& app);

}  // namespace velto
