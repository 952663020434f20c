#pragma once
// Running "git" -C <workspace> ... through the process layer, never a shell. Thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velto {

struct GitOutput {
    int status = 0;
    std::string out;  // decoded lossily and trimmed
    std::string err;  // decoded lossily and trimmed
};

// The error is the system's text when git cannot be started.
Result<GitOutput> run_git(const std::string& workspace, std::vector<std::string> args);

// True for a full object id as git prints it (40 or 64 lower-case hex digits).
bool is_object_id(std::string_view text);

// True when the workspace holds a repository of its own (a ".git" folder).
bool has_own_repository(const std::string& workspace);

}  // namespace velto
