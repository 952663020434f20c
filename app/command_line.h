#pragma once
// The app's own command line: `--version` and `--help` answer without opening a window; anything
// else but the automation switch is a usage error. Stateless; thread-safe.
#include <string>
#include <vector>

namespace velto {

struct CommandLineAnswer {
    // Whether the app goes on to open its window.
    bool run_app = true;
    int exit_status = 0;
    std::string out;
    std::string err;
};

// `args` without the program name.
CommandLineAnswer read_command_line(const std::vector<std::string>& args);

}  // namespace velto
