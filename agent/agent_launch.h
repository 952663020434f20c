#pragma once
// How the agent program is launched in either mode: its working folder and the three variables
// it is given on top of the app's environment. Free function; thread-safe.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velto {

inline constexpr const char* kZephModel = "zai/glm-5.3-flash";

// `program args...` in `workspace` ("/tmp" when empty), with GIT_CEILING_DIRECTORIES (the
// workspace text as is), AI_GATEWAY_API_KEY and ZEPH_MODEL set.
platform::ProcessSpec agent_spec(const std::filesystem::path& program, std::vector<std::string> args,
                                 const std::string& workspace, const std::string& gateway_key);

}  // namespace velto
