#pragma once
// How the agent program is launched in either mode: its working folder and the variables it is
// given on top of the app's environment. Free functions; thread-safe.
#include <filesystem>
#include <string>
#include <vector>

#include "common/build_settings.h"
#include "platform/process.h"

namespace velto {

// What GIT_CEILING_DIRECTORIES names for an agent in `workspace`: the folder above it, so git in
// any subfolder still finds the workspace's repository and never one outside it.
std::string git_ceiling_for(const std::string& workspace);

inline constexpr const char* kZephModel = ZEPH_DEFAULT_MODEL;

// The model the agent is asked to use: the one chosen in the agent's settings file, else kZephModel.
std::string chosen_model();

// `program args...` in `workspace`, with GIT_CEILING_DIRECTORIES (the
// workspace text as is), ZEPH_MODEL (chosen_model()) and AI_GATEWAY_API_KEY set. An empty key
// leaves the app's own AI_GATEWAY_API_KEY, if any, to the agent.
platform::ProcessSpec agent_spec(const std::filesystem::path& program, std::vector<std::string> args,
                                 const std::string& workspace, const std::string& gateway_key);

}  // namespace velto
