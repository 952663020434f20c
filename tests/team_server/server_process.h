#pragma once
// The real velto-server program for the tests: its operators' commands, and `serve` in a child
// process that is stopped (SIGTERM) and waited for at the end.
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velto::teamserver::test {

// Runs one command (the data folder and database are added); its status and output.
platform::ProcessOutput server_command(std::vector<std::string> args, const std::string& data_dir,
                                       const std::string& database = {});

class ServerProcess {
public:
    // `serve` on a free port of 127.0.0.1, quiet, with the extra arguments.
    ServerProcess(const std::string& data_dir, const std::string& database, std::vector<std::string> extra = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // 0 when it did not start (the test has failed then).
    int port() const { return port_; }
    // Ends the server at once (SIGKILL), as a crash or a power cut would for the process.
    void kill_now();

    // A client of this server with the given read limit.
    std::unique_ptr<httplib::Client> client(std::chrono::milliseconds read_limit = std::chrono::seconds(20)) const;

private:
    std::optional<platform::Process> child_;
    int port_ = 0;
};

}  // namespace velto::teamserver::test
