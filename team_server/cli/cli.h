#pragma once
// The `velto-server` command line: `serve` and the operators' commands, all on one data folder.
#include <string>
#include <vector>

namespace velto::teamserver {

// Runs one command; the process exit status (0 on success, 1 on a failure, 2 on bad usage).
int run_cli(const std::vector<std::string>& args);

}  // namespace velto::teamserver
