/*
 * Answers --help and --version, refuses what it does not know, and otherwise lets the app run.
 */
#include "app/command_line.h"

#include "common/version.h"

namespace velto {
namespace {

constexpr const char* kUsage =
    "usage: velto [--help | --version]\n"
    "\n"
    "Opens the VELTO window: chat with the agent in your workspace, or let it work quietly through\n"
    "your team's tasks. Settings live in ~/.velto/app.json.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

}  // namespace

CommandLineAnswer read_command_line(const std::vector<std::string>& args) {
    // These are looked for across the whole line before anything is refused: "velto foo --help"
    // prints the help with status 0. The first of them on the line wins.
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") return {.run_app = false, .out = kUsage};
        if (arg == "--version") return {.run_app = false, .out = std::string("velto ") + kAppVersion + "\n"};
    }
    for (const auto& arg : args) {
        // WebDriver starts builds made for it with this switch; the shell decides whether it counts.
        if (arg == "--automation") continue;
        const std::string what = arg.starts_with("-") ? "unknown option " + arg : "unexpected argument " + arg;
        return {.run_app = false, .exit_status = 2, .err = "velto: " + what + "\n" + kUsage};
    }
    // The defaults mean that the window opens; no arguments and --automation alone both end here.
    return {};
}

}  // namespace velto
