#pragma once
// What the work loop's benchmarks share: a folder of their own with a home, a workspace and the
// fake agent standing in for zeph beside the app, and the settings that point the loop at a server.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/shared_state.h"
#include "tests/fakes/fake_agent/fake_agent.h"

namespace velto::bench {

// A new folder under the system's temporary one (named after `name`) with home/, workspace/ and
// resources/zeph (the fake agent); HOME points at home/. Empty when it cannot be made.
inline std::filesystem::path make_loop_folder(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return {};
    const std::filesystem::path dir = tmpl;
    for (const char* sub : {"home", "resources", "workspace"}) std::filesystem::create_directories(dir / sub);
    std::filesystem::create_symlink(test::fake_agent_path(), dir / "resources" / "zeph");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    return dir;
}

// The settings of a loop in `mode` that asks the server at `url` and works in dir/workspace.
inline void point_loop_at(SharedState& state, const std::string& url, const std::filesystem::path& dir,
                          const std::string& mode, const std::string& token = "bench") {
    state.config->with([&](Config& c) {
        c.endpoint_url = url;
        c.token = token;
        c.machine = "bench";
        c.workspace = (dir / "workspace").string();
        c.mode = mode;
    });
}

}  // namespace velto::bench
