#pragma once
// The id of the agent process running at the moment, shared between the agent client and stop.
#include <cstdint>
#include <optional>

#include "common/locked.h"

namespace velto {

using PidSlot = Locked<std::optional<std::uint32_t>>;

}  // namespace velto
