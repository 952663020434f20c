#pragma once
// The journal of one install: written before anything is replaced, rewritten at each step, and
// removed when the install is over, so that a start after a crash or power loss can finish or undo
// it. It names the version being installed and the one it replaces, and the size and checksum of
// every file involved: the new app and zeph in the stage folder, and the copies of the build
// before them. Stateless; thread-safe as far as the file system is.
#include <optional>
#include <string>

#include "common/result.h"
#include "update/install.h"
#include "update/update_files.h"

namespace velto {

enum class JournalStep {
    // The new files are being written into the stage folder.
    Staging,
    // They are whole and flushed; the new build may run on trial.
    Staged,
    // The new build has started: its files are being renamed into place.
    Promoting,
    // Both are in place; only the stage folder and the journal are left to remove.
    Done,
};

struct UpdateJournal {
    JournalStep step = JournalStep::Staging;
    // The version being installed and the one installed before it.
    std::string version;
    std::string kept;
    FileDigest app;
    // The new zeph; nothing when the release carries none and the installed zeph stays.
    std::optional<FileDigest> zeph;
    // The copies of the installed build, as they were kept; no previous zeph when the release
    // adds the first one.
    FileDigest previous_app;
    std::optional<FileDigest> previous_zeph;
};

// Written whole and flushed, folder included.
Status write_journal(const UpdateFiles& files, const UpdateJournal& journal);

// What lies under the journal's name.
struct JournalRead {
    bool present = false;
    // Present but not a journal of ours (cut short, garbled, a folder...).
    bool unreadable = false;
    UpdateJournal journal;
};
JournalRead read_journal(const UpdateFiles& files);

// Removes the journal and flushes the folder: the install is over.
void remove_journal(const UpdateFiles& files);

}  // namespace velto
