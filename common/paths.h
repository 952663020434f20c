#pragma once
// Per-user locations. Only HOME is consulted; "/tmp" stands in when it is unset.
#include <filesystem>

namespace velto {

std::filesystem::path home_dir();
// HOME/.velto, the folder of every per-user file of the app.
std::filesystem::path velto_dir();

}  // namespace velto
