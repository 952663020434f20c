#pragma once
// Times of the server as people and feeds read them, always in UTC. Thread-safe (pure).
#include <cstdint>
#include <string>

namespace velto::teamserver {

// "2024-05-01 12:00:00 UTC"; "never" for 0.
std::string utc_time(std::uint64_t epoch);
// "2024-05-01T12:00:00Z", as feeds carry dates.
std::string rfc3339_time(std::uint64_t epoch);

}  // namespace velto::teamserver
