#pragma once

namespace velto {

inline constexpr const char* kAppVersion = "1.4.5";

}  // namespace velto
