#pragma once
#include <cstdint>

namespace velto {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_epoch();

}  // namespace velto
