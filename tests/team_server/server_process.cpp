/*
 * Runs the velto-server program as a child process, either as one command captured to its end or
 * as a long-lived `serve`. The constructor reads the chosen port from the server's first output
 * line. If that line is wrong, port_ stays 0 but child_ stays set, so the destructor still stops
 * the process.
 */
#include "tests/team_server/server_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "tests/support/read_line.h"

namespace velto::teamserver::test {
namespace {

void add_place(std::vector<std::string>& args, const std::string& data_dir, const std::string& database) {
    args.insert(args.end(), {"--data", data_dir});
    if (!database.empty()) args.insert(args.end(), {"--database", database});
}

}  // namespace

platform::ProcessOutput server_command(std::vector<std::string> args, const std::string& data_dir,
                                       const std::string& database) {
    add_place(args, data_dir, database);
    auto out = platform::run_capture({.program = VELTO_SERVER_BIN, .args = std::move(args)});
    EXPECT_TRUE(out) << (out ? "" : out.error());
    // Status -1 makes a caller's check for 0 fail as well.
    return out ? *out : platform::ProcessOutput{-1, "", ""};
}

ServerProcess::ServerProcess(const std::string& data_dir, const std::string& database, std::vector<std::string> extra) {
    // Port 0 lets the system pick a free port, so servers can run side by side.
    std::vector<std::string> args = {"serve", "--port", "0", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    add_place(args, data_dir, database);
    auto started = platform::Process::start({.program = VELTO_SERVER_BIN,
                                             .args = std::move(args),
                                             .out = platform::Stdio::Pipe,
                                             .err = platform::Stdio::Inherit});
    if (!started) {
        ADD_FAILURE() << "cannot start velto-server: " << started.error();
        return;
    }
    child_.emplace(std::move(*started));
    const auto out = child_->take_stdout();
    const std::string line = velto::test::read_line(out.get(), std::chrono::seconds(30));
    std::smatch m;
    if (!std::regex_match(line, m, std::regex("listening on https?://127\\.0\\.0\\.1:([0-9]+)"))) {
        ADD_FAILURE() << "velto-server did not start: " << line;
        return;
    }
    port_ = std::stoi(m[1]);
}

ServerProcess::~ServerProcess() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    auto status = child_->wait();
    EXPECT_TRUE(status && *status == 0) << "velto-server did not stop cleanly";
}

void ServerProcess::kill_now() {
    if (!child_) return;
    ::kill(child_->pid(), SIGKILL);
    (void)child_->wait();
    // With child_ empty the destructor returns early; otherwise it would signal a process already
    // waited for and expect exit status 0.
    child_.reset();
}

std::unique_ptr<httplib::Client> ServerProcess::client(std::chrono::milliseconds read_limit) const {
    auto cli = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli->set_read_timeout(read_limit);
    cli->set_connection_timeout(std::chrono::seconds(10));
    return cli;
}

}  // namespace velto::teamserver::test
