/*
 * Judges whether folders are fit to hold a person's settings, from one lstat of each and without
 * changing anything on disk. The checks run from kind to owner to mode, and the first problem
 * among several folders becomes a full refusal sentence.
 */
#include "common/settings_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/files.h"

namespace velto {

std::optional<std::string> settings_folder_problem(const std::filesystem::path& dir) {
    struct stat st {};
    // This is lstat and not stat because stat would describe a link's target, and the link check
    // below would never match.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "the folder " + dir.string() + " cannot be looked at (" + os_error_text(errno) + ")";
    }
    if (S_ISLNK(st.st_mode)) return dir.string() + " is a link; it must be a folder of your own";
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
    if (st.st_uid != ::geteuid())
        return "the folder " + dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
               "); remove it or make it yours";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // Four octal digits and the ending NUL fit in the 8 bytes; a group-writable folder reads
        // "0775", for example.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "other users may write in the folder " + dir.string() + " (mode " + mode + "); `chmod go-w " +
               dir.string() + "` makes it yours alone";
    }
    return std::nullopt;
}

std::optional<std::string> settings_folders_refusal(const std::string& program,
                                                    std::initializer_list<std::filesystem::path> dirs) {
    for (const auto& dir : dirs)
        if (auto problem = settings_folder_problem(dir)) return program + " will not start: " + *problem + ".";
    return std::nullopt;
}

}  // namespace velto
