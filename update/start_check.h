#pragma once
// The trial of a newly installed version: the old process starts it and waits for it to show that
// it came up (it removes the trial marker once its window and command bridge answer); a version
// that ends or stays silent is stopped and the previous copies are put back. Not for concurrent
// use on one install.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "update/pending_update.h"

namespace velto {

enum class TrialOutcome {
    // No version was on trial: restart as usual.
    NothingOnTrial,
    // The new version confirmed its start and runs on its own.
    Started,
    // It did not: it was stopped, the previous copies are back and the failure is noted.
    RolledBack,
};

struct TrialLimits {
    std::chrono::milliseconds start_limit{30'000};
    std::chrono::milliseconds poll{100};
};

// Starts the version on trial with `args` and the caller's standard streams, and waits for it.
// An error says what could not be undone; the installed files are then left as they are.
Result<TrialOutcome> run_version_on_trial(const UpdateFiles& files, const std::vector<std::string>& args,
                                          const TrialLimits& limits);

// Puts the previous copies back after a failed trial, notes the failure and ends the trial.
Status roll_back(const UpdateFiles& files, const PendingUpdate& pending);

// Called once this process's window and command bridge answer. Ends a trial of `running_version`
// (removing its marker and the note of an older failure); after a rolled-back update, gives the
// line to tell the user the first time it is asked.
std::optional<std::string> confirm_started(const UpdateFiles& files, const std::string& running_version);

// The version that was rolled back, when an update failed to start; an offer of it is not installed
// again.
std::optional<std::string> failed_version(const UpdateFiles& files);

}  // namespace velto
