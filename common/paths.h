#pragma once
// Per-user locations. The home folder is HOME, or the password database's entry for this user
// when HOME is unset or empty; a shared folder such as /tmp never stands in for it.
#include <filesystem>

namespace velto {

// When neither HOME nor the password database names a home, a folder that does not exist and
// that only the administrator could make: saves then fail with the system's text.
inline constexpr const char* kNoHome = "/nonexistent";

std::filesystem::path home_dir();
// HOME/.velto, the folder of every per-user file of the app.
std::filesystem::path velto_dir();
// HOME/.zeph, the folder of the agent's settings.
std::filesystem::path zeph_dir();

}  // namespace velto
