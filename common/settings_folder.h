#pragma once
// The folders of a person's settings (~/.velto, ~/.zeph) are theirs alone to change: a real folder,
// not a link, that belongs to this user and that no one else may write in. Otherwise another user
// could hold the app's lock, read what it keeps there or plant files for it. Stateless;
// thread-safe.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace velto {

// Why `dir` cannot be a settings folder, as a clause that names it ("/home/a/.velto belongs to
// another user (uid 1001)"); nothing when it is fit, or not there yet (it is made private).
std::optional<std::string> settings_folder_problem(const std::filesystem::path& dir);

// The sentence "<program> will not start: <problem>." for the first of `dirs` with a problem.
std::optional<std::string> settings_folders_refusal(const std::string& program,
                                                    std::initializer_list<std::filesystem::path> dirs);

}  // namespace velto
