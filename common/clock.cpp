/*
 * Reads the system clock, holding negative counts at 0, and words a duration by its remainder:
 * 2000 gives "2 s", 1500 gives "1500 ms".
 */
#include "common/clock.h"

#include <chrono>

namespace velto {

std::uint64_t now_epoch() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace velto
