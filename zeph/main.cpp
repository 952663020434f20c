// zeph: the agent program. "zeph acp" speaks JSON-RPC on standard input and output; "zeph ask
// PROMPT" does one turn and prints the answer. Diagnostics go to standard error only.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/build_settings.h"
#include "common/paths.h"
#include "common/settings_folder.h"
#include "common/utf8.h"
#include "common/version.h"
#include "zeph/acp_server.h"
#include "zeph/ask_mode.h"
#include "zeph/gateway.h"

namespace {

constexpr char kUsage[] = "usage: zeph acp | zeph ask PROMPT | zeph --help | zeph --version\n";
constexpr char kHelp[] =
    "\n"
    "zeph is VELTO's agent. It works in the folder it is started in and thinks through an\n"
    "OpenAI-compatible AI gateway.\n"
    "\n"
    "  acp            speak JSON-RPC 2.0, one line per message, on standard input and output\n"
    "  ask PROMPT     do one turn for PROMPT and print the answer\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Settings live in ~/.zeph/settings.json (gateway_url, model, the permission policy); the key\n"
    "comes from AI_GATEWAY_API_KEY and is sent only over https or to this machine.\n";

std::string take_env(const char* name) {
    const char* value = std::getenv(name);
    std::string out = value ? value : "";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away must show as a failed write, not end zeph mid-turn.
    std::signal(SIGPIPE, SIG_IGN);
    velto::zeph::init_gateway_library();

    velto::zeph::AgentIdentity identity;
    identity.key = take_env("AI_GATEWAY_API_KEY");
    // The commands zeph runs for the model never see the key.
    ::unsetenv("AI_GATEWAY_API_KEY");
    identity.model = take_env("ZEPH_MODEL");
    if (identity.model.empty()) identity.model = ZEPH_DEFAULT_MODEL;

    const std::string mode = argc >= 2 ? argv[1] : "";
    if (argc == 2 && (mode == "--help" || mode == "-h")) {
        std::cout << kUsage << kHelp;
        return std::cout.flush() ? 0 : 1;
    }
    if (argc == 2 && mode == "--version") {
        std::cout << "zeph " << velto::kAppVersion << "\n";
        return std::cout.flush() ? 0 : 1;
    }
    const bool acp = mode == "acp" && argc == 2;
    const bool ask = mode == "ask" && argc >= 3;
    if (!acp && !ask) {
        std::cerr << kUsage;
        return 2;
    }
    // Another user's folder, or one others may write in, could hand zeph a policy it never chose.
    if (auto refusal = velto::settings_folders_refusal("zeph", {velto::zeph_dir()})) {
        std::cerr << *refusal << "\n";
        return 1;
    }
    if (acp) return velto::zeph::run_acp(0, 1, identity);
    std::string prompt = argv[2];
    for (int i = 3; i < argc; ++i) prompt += std::string(" ") + argv[i];
    return velto::zeph::run_ask(velto::lossy_utf8(prompt), identity);
}
