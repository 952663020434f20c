#pragma once
// The history of the agent's work for the window: each task and chat turn with its outcome,
// newest first, made from the journal and the run-state file. A reset and its undo belong to the
// task whose snapshot the reset went back to: the last task that ended before it.
#include <cstdint>
#include <vector>

#include "core/app_handle.h"
#include "core/page_replies.h"
#include "core/run_flag.h"
#include "events/activity_journal.h"
#include "state/app_state.h"

namespace velto {

// How many entries the view gets at most.
inline constexpr std::size_t kHistoryEntries = 50;

// The sentence a task was interrupted with, as the run state records it.
inline constexpr const char* kInterruptedSummary = "interrupted by a restart before delivery finished";

// The words of a stored outcome before the two lines of its workspace scans.
std::string outcome_head(const std::string& summary);

// The entries as the page contract declares them: kind task, chat or reset; state working, done,
// failed or stopped; "finished_at" 0 while unknown; on a task that was reset, "reset" with
// "undone_at" once undone. `run_working`: a run works now, so a held prompt is the task in progress.
contract::reply::GetHistory history_view(const std::vector<JournalEntry>& journal, const AppState& state,
                                         bool run_working);

// The "get_history" command: the journal and the run-state file as they are on disk now; a run
// works while `run_flag` says so.
contract::reply::GetHistory get_history(AppHandle& app, const RunFlag& run_flag);

}  // namespace velto
