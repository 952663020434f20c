#pragma once
// The steps of an install, in order; an install's files carry what runs after each.

namespace velto {

enum class InstallStep {
    // Staging, in the running app:
    PreviousKept = 1,  // the installed app and zeph copied to their previous names
    JournalStarted,    // the journal says "staging"
    AppStaged,         // the new app is written and flushed in the stage folder
    ZephStaged,        // and zeph beside it (the release's, or the installed one)
    Staged,            // the journal says "staged"
    // The restart, in the process that ends:
    TrialConfirmed,    // the new build, started from the stage folder, confirmed its window
    PromotionStarted,  // the journal says "promoting"
    ZephInPlace,       // the new zeph has the installed name (or the release keeps the old one)
    AppInPlace,        // the new app has it
    JournalDone,       // the journal says "done"
    StageRemoved,      // the stage folder is gone
    JournalRemoved,    // the install is over
};
inline constexpr int kInstallSteps = static_cast<int>(InstallStep::JournalRemoved);

}  // namespace velto
