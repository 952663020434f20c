#pragma once
// How a libcurl transfer is routed so that a secret (the team token, the gateway key) stays on its
// way. A request to this machine never goes through a proxy, whatever the environment says; one
// that carries a secret reaches a proxy only as a tunnel, and goes over plain http only to this
// machine, checked again on the connection itself just before the request is sent.
// One instance per transfer, alive until the transfer ends; not thread-safe.
#include <string>

#include "common/result.h"

namespace velto {

enum class Carries { Nothing, Secret };

// The error of a request ended because its connection in clear was not to this machine.
inline constexpr const char* kNotThisMachine =
    "the address did not lead to this machine, so nothing was sent over plain http";

class ConnectionRules {
public:
    // Sets the routing options of the libcurl easy handle `easy` (a CURL*) for a request to
    // `url`. Fails, setting nothing, when the request would take a secret over plain http to
    // another machine.
    Status apply(void* easy, const std::string& url, Carries carries);

    // True when the transfer was ended before its request went out because the connection turned
    // out not to be to this machine.
    bool peer_refused() const { return peer_refused_; }

private:
    static int check_peer(void* self, char* peer_ip, char* local_ip, int peer_port, int local_port);
    bool peer_refused_ = false;
};

}  // namespace velto
