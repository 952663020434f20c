/*
 * Turns the recorded journal and the run state into the list the page shows. The journal is first
 * completed with the last outcome when it lacks it, then walked once in its order, so that a reset
 * and its undo can be attached to the item they refer to. The held prompt is added after the walk,
 * and only then are the items sorted and cut to the limit. history_view works from its arguments
 * alone; get_history supplies them from the files and the run flag.
 */
#include "events/history.h"

#include <algorithm>

#include "core/run_flag.h"

namespace velto {
namespace {

using Entry = contract::reply::GetHistory::EntriesItem;

struct Item {
    Entry entry;
    std::uint64_t at = 0;  // its place in time: when it ended, else when it began
};

std::int64_t seconds(std::uint64_t at) { return static_cast<std::int64_t>(at); }

Entry task_entry(const JournalEntry& e, const char* state) {
    return Entry{.kind = "task",
                 .title = e.title,
                 .channel = e.channel,
                 .state = state,
                 .sentence = e.summary,
                 .started_at = seconds(e.started_at),
                 .finished_at = seconds(e.at),
                 .files = e.files};
}

// Unlike a task, a chat turn is given no channel and no files.
Entry chat_entry(const JournalEntry& e, const char* state) {
    return Entry{.kind = "chat",
                 .title = e.title,
                 .state = state,
                 .sentence = e.summary,
                 .started_at = seconds(e.started_at),
                 .finished_at = seconds(e.at)};
}

// Stands for a reset with no earlier task in the journal to attach to. It carries its own reset
// mark, so a later undo can still be noted on it.
Entry reset_entry(const JournalEntry& e) {
    return Entry{.kind = "reset",
                 .title = "workspace reset",
                 .state = "done",
                 .sentence = "the workspace went back to the last snapshot",
                 .started_at = seconds(e.at),
                 .finished_at = seconds(e.at),
                 .reset = Entry::Reset{.at = seconds(e.at)}};
}

// What the run state knows that the journal does not: an outcome recorded without a journal
// entry (a run cut short by a restart, a run whose own steps failed), and the held prompt.
std::vector<JournalEntry> with_run_state(std::vector<JournalEntry> journal, const AppState& state) {
    if (const auto& o = state.last_outcome) {
        // Title and finishing second together identify a run: the same title finished at another
        // second counts as a different run and is added.
        const bool known = std::any_of(journal.begin(), journal.end(), [&](const JournalEntry& e) {
            return (e.kind == journal_kind::kWorkDone || e.kind == journal_kind::kWorkFailed) && e.title == o->title &&
                   e.at == o->finished_at;
        });
        if (!known) {
            JournalEntry e{.kind = o->ok ? journal_kind::kWorkDone : journal_kind::kWorkFailed,
                           .at = o->finished_at,
                           .title = o->title,
                           .channel = o->channel,
                           .summary = o->ok ? outcome_head(o->summary) : o->summary,
                           .task_id = o->task_id};
            // In its place in time among the journal's entries.
            auto at = std::find_if(journal.begin(), journal.end(), [&](const JournalEntry& j) { return j.at > e.at; });
            // The search stops at the first later entry: with entries at 10, 20 and 30, an outcome
            // at 20 goes between 20 and 30. With none later it goes to the end.
            journal.insert(at, std::move(e));
        }
    }
    return journal;
}

}  // namespace

// Searches from the end, so an earlier such line within the summary's own words stays.
// "built\nbefore: x" gives "built"; a summary without the mark comes back whole.
std::string outcome_head(const std::string& summary) {
    const auto cut = summary.rfind("\nbefore: ");
    return cut == std::string::npos ? summary : summary.substr(0, cut);
}

contract::reply::GetHistory history_view(const std::vector<JournalEntry>& recorded, const AppState& state,
                                         bool run_working) {
    std::vector<Item> items;
    // Indexes and not pointers: items grows while they are held, which may move its elements.
    std::optional<std::size_t> last_task;  // the task a reset now would go back before
    std::optional<std::size_t> last_reset;
    for (const JournalEntry& e : with_run_state(recorded, state)) {
        if (e.kind == journal_kind::kWorkDone || e.kind == journal_kind::kWorkFailed) {
            items.push_back({task_entry(e, e.kind == journal_kind::kWorkDone ? "done" : "failed"), e.at});
            last_task = items.size() - 1;
        } else if (e.kind == journal_kind::kChatDone || e.kind == journal_kind::kChatFailed ||
                   e.kind == journal_kind::kChatStopped) {
            const char* st = e.kind == journal_kind::kChatDone     ? "done"
                             : e.kind == journal_kind::kChatFailed ? "failed"
                                                                   : "stopped";
            items.push_back({chat_entry(e, st), e.at});
        } else if (e.kind == journal_kind::kReset) {
            if (last_task) {
                // Replaces the mark of an earlier reset of the same task, its undone_at included.
                items[*last_task].entry.reset = Entry::Reset{.at = seconds(e.at)};
                last_reset = last_task;
            } else {
                items.push_back({reset_entry(e), e.at});
                last_reset = items.size() - 1;
            }
        } else if (e.kind == journal_kind::kResetUndone) {
            // An undo with no reset before it is dropped. For a task that ended at 100, a reset at
            // 120 and an undo at 130, the task shows reset.at 120 and undone_at 130.
            if (last_reset && items[*last_reset].entry.reset) items[*last_reset].entry.reset->undone_at = seconds(e.at);
        }
    }
    if (const auto& p = state.pending_prompt) {
        // Held and not working: the process that held it ended before the run did; the next start
        // records it so.
        JournalEntry e{.at = 0,
                       .started_at = p->received_at,
                       .title = p->title,
                       .channel = p->channel,
                       .summary = run_working ? "" : kInterruptedSummary};
        // Sorted by when the prompt was received, since it has no end yet. Added after the walk,
        // so no reset in the journal can attach to it.
        items.push_back({task_entry(e, run_working ? "working" : "failed"), p->received_at});
    }
    // Newest first; of two at the same second the later recorded comes first.
    std::vector<std::size_t> order(items.size());
    // Positions are sorted in place of the items, because the position is what breaks a tie.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return items[a].at != items[b].at ? items[a].at > items[b].at : a > b;
    });
    contract::reply::GetHistory view;
    for (std::size_t i : order) {
        // Cut after sorting, so the entries left out are the oldest.
        if (view.entries.size() >= kHistoryEntries) break;
        view.entries.push_back(std::move(items[i].entry));
    }
    return view;
}

contract::reply::GetHistory get_history(AppHandle& app, const RunFlag& run_flag) {
    return history_view(read_journal(app.activity().journal), read_app_state(), run_flag.running());
}

}  // namespace velto
