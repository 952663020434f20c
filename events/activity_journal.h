#pragma once
// The app's own record of the agent's work, kept across restarts in HOME/.velto/activity.jsonl:
// one JSON object a line, oldest first, for each task's and chat turn's outcome and for each reset
// and undo. The shipped activity events go to the server and are gone; this stays on the machine
// for the history in the window. Thread-safe: writers take turns on the one file.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "team_wire/event_kinds.h"

namespace velto {

// The file is cut back to its newer half when it grows past this.
inline constexpr std::size_t kJournalBytes = 256 * 1024;
// What one entry keeps: a title, a sentence, and the first changed files.
inline constexpr std::size_t kJournalTitleBytes = 200;
inline constexpr std::size_t kJournalSummaryBytes = 800;
inline constexpr std::size_t kJournalFiles = 20;

namespace journal_kind {
// A task's outcome, by the kind its shipped event carries.
inline constexpr const char* kWorkDone = team_wire::kWorkDone;
inline constexpr const char* kWorkFailed = team_wire::kWorkFailed;
inline constexpr const char* kChatDone = "chat-done";
inline constexpr const char* kChatFailed = "chat-failed";
inline constexpr const char* kChatStopped = "chat-stopped";
inline constexpr const char* kReset = "reset";
inline constexpr const char* kResetUndone = "reset-undone";
}  // namespace journal_kind

struct JournalEntry {
    std::string kind;
    std::uint64_t at = 0;          // when it ended (a reset: when it was done)
    std::uint64_t started_at = 0;  // a task or chat turn: when it began
    std::string title;             // a task's title, or the user's words of a chat turn
    std::string channel;           // a task's channel
    std::string summary;           // the outcome in words: the failure's sentence, or what was done
    std::vector<std::string> files;
    std::optional<std::uint64_t> task_id;
    bool operator==(const JournalEntry&) const = default;
};

std::filesystem::path journal_path();

// Appends one entry, its texts cut to the bounds above. A write that fails is dropped: the
// journal only serves the history view.
// `lock` keeps this process's writes and reads of the file apart.
void journal(std::mutex& lock, const JournalEntry& entry);

// Every entry that reads, oldest first; lines that do not read (a torn last line) are skipped.
std::vector<JournalEntry> read_journal(std::mutex& lock);

}  // namespace velto
