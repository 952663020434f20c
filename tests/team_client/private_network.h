#pragma once
// A network of this test process's own: a new network namespace (inside a new user namespace
// when not run as root) whose loopback device is up and also carries an address that stands for
// another machine. What the test starts afterwards (threads, child processes) lives in it, so a
// request that leaks towards "another machine" is caught by a listener there instead of leaving
// the computer. Call it first in the test, while the process has one thread.
#include <string>

#include "common/result.h"

namespace velto::test {

// Enters the namespace once per process; later calls give the first one's result.
Status enter_private_network(const std::string& other_machine_ipv4);

}  // namespace velto::test
