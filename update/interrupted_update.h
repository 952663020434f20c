#pragma once
// The start of the app, before anything else looks at the install: an install that a crash, a
// power loss or a close during the restart pause left unfinished is finished (when its new build
// had started) or undone, so that the app and zeph are always of one release, and temporary files
// of ours that lie about are removed. What happened becomes the line the window shows first.
// Runs in the one copy of the app; a start that finds another process at the install leaves it be.
#include <filesystem>
#include <optional>
#include <string>

#include "update/update_files.h"

namespace velto {

struct InstallRepair {
    // The line left for the window (also written as the update note).
    std::optional<UpdateNote> note;
    // The installed build is not the one running (the install was finished for it): start it.
    bool start_installed = false;
};

InstallRepair finish_or_undo_install(const UpdateFiles& files, const std::string& running_version);

// The entry point's call: mends the install `executable` belongs to and, when the installed build
// is now another than this one, starts it in this process's place with the same `argv`. A build
// on trial leaves its install alone.
void mend_install_at_start(const std::filesystem::path& executable, char** argv, const std::string& running_version);

}  // namespace velto
