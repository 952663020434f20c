#pragma once
// The rule that decides which workspace files may ever leave the machine. Pure; thread-safe.
#include <cstdint>
#include <string_view>

namespace velto {

inline constexpr std::uint64_t kMaxShippableBytes = 100'000;

// True when the file at this relative path, of this size, may be sent to the server.
bool shippable_file(std::string_view rel_path, std::uint64_t size);

}  // namespace velto
