#include "common/clock.h"

#include <chrono>

namespace velto {

std::uint64_t now_epoch() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace velto
