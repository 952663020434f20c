#pragma once
// The files an update keeps beside the installed app: the journal of an install under way
// ("velto.update-journal"), the stage folder where the new build waits and runs on trial
// (".velto.update", with its zeph beside it), the copies of the build before it ("velto.previous",
// "zeph.previous"), the note of a version that did not start ("velto.update-failed") and the line
// the next window shows ("velto.update-note"). Stateless; thread-safe as far as the file system is.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "update/install_steps.h"

namespace velto {

struct UpdateFiles {
    std::filesystem::path dir;            // the install folder
    std::filesystem::path app;            // the installed executable (a link to it followed)
    std::filesystem::path zeph;           // "zeph" beside it
    std::filesystem::path app_previous;   // "<app>.previous"
    std::filesystem::path zeph_previous;  // "zeph.previous"
    std::filesystem::path journal;        // "<app>.update-journal"
    std::filesystem::path stage;          // ".<app>.update"
    std::filesystem::path failed;         // "<app>.update-failed"
    std::filesystem::path note;           // "<app>.update-note"
    // Builds before the journal marked a version on trial with "<app>.update-pending" and waited
    // for the new version to remove it.
    std::filesystem::path older_trial;
    // Runs after each step of an install. Production sets none; tests end the process at a step,
    // as a crash or power loss would, and then start afresh.
    std::function<void(InstallStep)> after_step;

    std::filesystem::path stage_app() const { return stage / app.filename(); }
    std::filesystem::path stage_zeph() const { return stage / "zeph"; }
    // Made by the new build once its window is up.
    std::filesystem::path started() const { return stage / "started"; }
    // Whether the stage is a folder of its own: through a link in its place nothing is run, moved
    // or believed.
    bool stage_is_a_folder() const;

    // The names around an installed executable; a link to it is followed to the real file, and a
    // build running on trial from its stage folder names the install it belongs to.
    static UpdateFiles around(const std::filesystem::path& executable);
    // Whether `executable` is a new build running on trial from its stage folder.
    static bool on_trial(const std::filesystem::path& executable);
};

// Runs the files' hook, if any, after `step`.
inline void install_step_reached(const UpdateFiles& files, InstallStep step) {
    if (files.after_step) files.after_step(step);
}

// A version that did not start: it is not installed again.
struct FailedUpdate {
    std::string version;
    std::string kept;
};

Status write_failed_update(const UpdateFiles& files, const FailedUpdate& failed);
std::optional<FailedUpdate> read_failed_update(const UpdateFiles& files);

// A status line for the next window of the app: what became of an update it did not see end.
struct UpdateNote {
    std::string line;
    std::string severity;
    bool operator==(const UpdateNote&) const = default;
};

Status write_update_note(const UpdateFiles& files, const UpdateNote& note);
// The note, removed so that it is shown once; nothing when there is none.
std::optional<UpdateNote> take_update_note(const UpdateFiles& files);

// "update failed: <what> — kept v1.4.5"
std::string update_failed_line(const std::string& what, const std::string& kept);
// "update failed: the new version did not start — kept v1.4.5"
std::string did_not_start_line(const FailedUpdate& failed);

std::string without_v(const std::string& version);

}  // namespace velto
