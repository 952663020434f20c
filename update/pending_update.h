#pragma once
// The files an update leaves beside the installed app until the new version has shown that it
// starts: the previous copies ("velto.previous", "zeph.previous"), the marker naming the version
// on trial ("velto.update-pending") and the note of a version that did not start
// ("velto.update-failed"). Stateless; thread-safe as far as the file system is.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace velto {

// What an install did to the agent program beside the app.
enum class ZephChange { Unchanged, Replaced, Added };

struct PendingUpdate {
    // The version installed and on trial, and the one it replaced.
    std::string version;
    std::string kept;
    ZephChange zeph = ZephChange::Unchanged;
};

struct FailedUpdate {
    std::string version;
    std::string kept;
    // Whether the running app has told the user yet.
    bool reported = false;
};

struct UpdateFiles {
    std::filesystem::path app;            // the installed executable (links followed)
    std::filesystem::path zeph;           // the agent program beside it
    std::filesystem::path app_previous;   // "<app>.previous"
    std::filesystem::path zeph_previous;  // "<zeph>.previous"
    std::filesystem::path pending;        // "<app>.update-pending"
    std::filesystem::path failed;         // "<app>.update-failed"

    // The names around an installed executable; a link to it is followed to the real file.
    static UpdateFiles around(const std::filesystem::path& executable);
};

Status write_pending_update(const UpdateFiles& files, const PendingUpdate& pending);
// Nothing when there is no marker, or one that cannot be read.
std::optional<PendingUpdate> read_pending_update(const UpdateFiles& files);

Status write_failed_update(const UpdateFiles& files, const FailedUpdate& failed);
std::optional<FailedUpdate> read_failed_update(const UpdateFiles& files);

// "update failed: the new version did not start — kept v1.4.5"
std::string did_not_start_line(const FailedUpdate& failed);

}  // namespace velto
