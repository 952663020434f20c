#include "agent/agent_launch.h"

#include <system_error>

#include "agent/agent_settings.h"

namespace velto {

std::string git_ceiling_for(const std::string& workspace) {
    // Git does not look in the ceiling itself when it starts below it.
    const std::filesystem::path folder = std::filesystem::path(workspace).lexically_normal();
    const std::filesystem::path above = (folder.has_filename() ? folder : folder.parent_path()).parent_path();
    return above.empty() ? workspace : above.string();
}

std::string chosen_model() {
    std::string model = read_agent_choice().model;
    return model.empty() ? kZephModel : model;
}

platform::ProcessSpec agent_spec(const std::filesystem::path& program, std::vector<std::string> args,
                                 const std::string& workspace, const std::string& gateway_key) {
    platform::ProcessSpec spec;
    // Made absolute here: a bare name would be searched on PATH, and a relative path would be
    // taken from the child's working folder.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(program, ec);
    spec.program = ec ? program.string() : absolute.string();
    spec.args = std::move(args);
    spec.cwd = workspace;
    spec.env = {{"GIT_CEILING_DIRECTORIES", git_ceiling_for(workspace)}, {"ZEPH_MODEL", chosen_model()}};
    // A key exported before the app started still reaches the agent when the settings hold none.
    if (!gateway_key.empty()) spec.env.emplace_back("AI_GATEWAY_API_KEY", gateway_key);
    return spec;
}

}  // namespace velto
