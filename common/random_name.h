#pragma once
// A part of a scratch name that no other call draws, from the system's random source: no counter
// shared between callers is needed.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace velto {

// 16 lower-case hex digits.
inline std::string random_name_part() {
    std::random_device random;
    const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace velto
