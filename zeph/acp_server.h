#pragma once
// zeph's protocol mode: JSON-RPC 2.0 over a pair of file descriptors, one compact object per
// line. The calling thread reads requests and answers the quick ones and cancels at once; prompt
// turns run one after another on a worker thread of the server. Lines out are written whole
// under one lock.
#include <string>

namespace velto::zeph {

struct AgentIdentity {
    std::string model;
    std::string key;
};

// Serves until the input ends; returns the process exit status.
int run_acp(int in_fd, int out_fd, const AgentIdentity& identity);

}  // namespace velto::zeph
