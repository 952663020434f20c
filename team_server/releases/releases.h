#pragma once
// The releases folder behind "/latest.json" and the downloads it names. Thread-safe (reads only).
#include <filesystem>
#include <optional>
#include <string>

namespace velto::teamserver {

// The regular file inside `root` that the request path `relative` names. Refused: empty or absolute
// paths, "." and ".." segments, hidden names, backslashes, control characters, and anything that
// resolves (through links) to a place outside `root`.
std::optional<std::filesystem::path> release_file(const std::filesystem::path& root, const std::string& relative);

// The content type to send a release file with.
std::string release_content_type(const std::filesystem::path& file);

}  // namespace velto::teamserver
