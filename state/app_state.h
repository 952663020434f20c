#pragma once
// The run-state file, HOME/.velto/state.json: the prompt in progress and the last outcome.
// Only the supervisor thread reads and writes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

struct PendingPrompt {
    std::string channel;
    std::string title;
    std::string prompt;
    std::uint64_t received_at = 0;
    // The server's id of the task, when it gave one; sent back with the run's report. Files written
    // before task ids have none.
    std::optional<std::uint64_t> task_id;
    bool operator==(const PendingPrompt&) const = default;
};

struct RunOutcome {
    std::string channel;
    std::string title;
    bool ok = false;
    std::string summary;
    std::uint64_t finished_at = 0;
    // The task the run was, copied from its PendingPrompt.
    std::optional<std::uint64_t> task_id;
    bool operator==(const RunOutcome&) const = default;
};

struct AppState {
    std::optional<PendingPrompt> pending_prompt;
    std::optional<RunOutcome> last_outcome;
    bool operator==(const AppState&) const = default;
};

std::filesystem::path state_path();

// Nothing when the text breaks any reading rule (a missing member, a wrong type, a key twice).
std::optional<AppState> parse_app_state(std::string_view text);
// The file's state; empty when it cannot be read or parsed, or is not a regular file of at most
// the settings bound.
AppState read_app_state();
std::string app_state_text(const AppState& state);
// Readable by the owner only, in a folder private to the owner. Failures are swallowed; the next
// save writes the whole record again.
void save_app_state(const AppState& state);

}  // namespace velto
