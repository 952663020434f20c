#pragma once
// What the app records of its activity while it runs: the shipped log and events, the user's
// recent words and the task a run works on. One per running app, reached through its handle.
#include <mutex>

#include "core/activity_log.h"
#include "core/founder_words.h"
#include "core/task_title.h"
#include "state/conversation.h"

namespace velto {

struct Activity {
    ActivityLog log;
    FounderWords words;
    TaskTitle task;
    // Taken for each write and each read of the activity journal's file.
    std::mutex journal;
    // The chat kept across restarts.
    ConversationFile conversation;
};

}  // namespace velto
