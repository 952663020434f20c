#include "common/paths.h"

#include <cstdlib>

namespace velto {

std::filesystem::path home_dir() {
    const char* home = std::getenv("HOME");
    return home ? std::filesystem::path(home) : std::filesystem::path("/tmp");
}

std::filesystem::path velto_dir() { return home_dir() / ".velto"; }

}  // namespace velto
