// velto-server: the team server the app asks for work, and its operators' command line.
#include <string>
#include <vector>

#include "team_server/cli/cli.h"

int main(int argc, char** argv) { return velto::teamserver::run_cli(std::vector<std::string>(argv + 1, argv + argc)); }
