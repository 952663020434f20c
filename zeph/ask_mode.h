#pragma once
// zeph's one-shot mode: one turn without a session in the current folder; the answer goes to
// standard output, failures to standard error.
#include <string>

#include "zeph/acp_server.h"

namespace velto::zeph {

// Returns the process exit status: 0 with an answer, 1 on failure.
int run_ask(const std::string& prompt, const AgentIdentity& identity);

}  // namespace velto::zeph
