#include "agent/agent_launch.h"

#include <system_error>

namespace velto {

platform::ProcessSpec agent_spec(const std::filesystem::path& program, std::vector<std::string> args,
                                 const std::string& workspace, const std::string& gateway_key) {
    platform::ProcessSpec spec;
    // Made absolute here: a bare name would be searched on PATH, and a relative path would be
    // taken from the child's working folder.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(program, ec);
    spec.program = ec ? program.string() : absolute.string();
    spec.args = std::move(args);
    spec.cwd = workspace.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(workspace);
    spec.env = {{"GIT_CEILING_DIRECTORIES", workspace},
                {"AI_GATEWAY_API_KEY", gateway_key},
                {"ZEPH_MODEL", kZephModel}};
    return spec;
}

}  // namespace velto
