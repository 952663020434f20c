#include "agent/agent_program.h"

#include "agent/agent_launch.h"
#include "agent/zeph_binary.h"

namespace velto {

AgentProgram AgentProgram::zeph_at(std::filesystem::path program) {
    AgentProgram agent;
    agent.program = std::move(program);
    return agent;
}

Result<AgentProgram> find_agent(AppHandle& app, const AgentCommand& command) {
    if (command.is_zeph()) {
        auto zeph = zeph_binary_path(app);
        if (!zeph) return fail(zeph.error());
        return AgentProgram::zeph_at(std::move(*zeph));
    }
    // A relative path would be found from the agent's working folder, the workspace: a file there
    // is outside input, never a program to start. (The settings view refuses such a path; a
    // hand-edited settings file may still hold one.)
    if (command.program.find('/') != std::string::npos && !std::filesystem::path(command.program).is_absolute())
        return fail("the agent's program must be a full path, starting with /, or a program name");
    AgentProgram agent;
    agent.program = command.program;
    agent.command = command;
    const std::string file = agent.program.filename().string();
    agent.name = file.empty() ? command.program : file;
    return agent;
}

platform::ProcessSpec protocol_spec(const AgentProgram& agent, const std::string& workspace,
                                    const std::string& gateway_key) {
    platform::ProcessSpec spec;
    if (agent.zeph()) {
        spec = agent_spec(agent.program, {"acp"}, workspace, gateway_key);
    } else {
        spec.program = agent.program.string();
        spec.args = agent.command.args;
        spec.cwd = workspace;
        spec.env = agent.command.env;
        // Set last, so it wins: git in the agent's tools stops above the workspace, whatever the user set.
        spec.env.emplace_back("GIT_CEILING_DIRECTORIES", git_ceiling_for(workspace));
    }
    spec.own_group = true;
    return spec;
}

}  // namespace velto
