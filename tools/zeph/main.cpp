// zeph: the agent program. "zeph acp" speaks JSON-RPC on standard input and output; "zeph ask
// PROMPT" does one turn and prints the answer. Diagnostics go to standard error only.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/utf8.h"
#include "tools/zeph/acp_server.h"
#include "tools/zeph/ask_mode.h"
#include "tools/zeph/gateway.h"

namespace {

constexpr char kUsage[] = "usage: zeph acp | zeph ask PROMPT\n";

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
    if (mode == "acp" && argc == 2) return velto::zeph::run_acp(0, 1, identity);
    if (mode == "ask" && argc >= 3) {
        std::string prompt = argv[2];
        for (int i = 3; i < argc; ++i) prompt += std::string(" ") + argv[i];
        return velto::zeph::run_ask(velto::lossy_utf8(prompt), identity);
    }
    std::cerr << kUsage;
    return 2;
}
