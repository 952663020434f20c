#pragma once
// Which agent program runs and how it is started: the built-in zeph (found beside the app, given
// its mode as argument), or the user's own command line (exactly its arguments, its variables).
// Plain values and free functions; thread-safe.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "core/app_handle.h"
#include "platform/process.h"
#include "state/config.h"

namespace velto {

struct AgentProgram {
    // zeph: the path found; the user's: as they gave it (a name without "/" is looked up on PATH).
    std::filesystem::path program;
    // The setting it came from; a running agent is renewed when the setting changes.
    AgentCommand command;
    // How failures name it: "zeph", or the user's program's file name.
    std::string name = "zeph";

    bool zeph() const { return command.is_zeph(); }
    static AgentProgram zeph_at(std::filesystem::path program);
};

// The program the setting names: zeph_binary_path's answer for zeph, else the user's command line.
Result<AgentProgram> find_agent(AppHandle& app, const AgentCommand& command);

// The agent in its protocol mode in `workspace`. zeph gets "acp" and the
// variables of agent_spec; the user's program gets its own arguments, its own variables and
// GIT_CEILING_DIRECTORIES (the gateway key is zeph's alone). Either way it leads a process group of
// its own, so that ending it ends whatever it started.
platform::ProcessSpec protocol_spec(const AgentProgram& agent, const std::string& workspace,
                                    const std::string& gateway_key);

}  // namespace velto
