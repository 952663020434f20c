#pragma once
// For tests whose files must really be unreadable: root reads everything, so when this process
// runs as root the current test runs again in a child process as the user "nobody", and the
// child's verdict becomes this test's. Not thread-safe (call it first thing in the test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process.h"

namespace velto::test {

// `spec` turned into the same program run as the user "nobody" (through setpriv).
inline platform::ProcessSpec as_nobody(platform::ProcessSpec spec) {
    spec.args.insert(spec.args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", spec.program});
    spec.program = "setpriv";
    return spec;
}

// True when the test was handed to a child running as nobody: the caller returns at once.
// False when this process is not root and the test goes on here.
inline bool rerun_as_nobody_when_root() {
    if (::geteuid() != 0) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        ADD_FAILURE() << "cannot find this test program to run it again as nobody: " << ec.message();
        return true;
    }
    platform::ProcessSpec spec;
    spec.program = self.string();
    spec.args = {"--gtest_filter=" + name};
    spec.cwd = "/";
    auto run = platform::run_capture(as_nobody(spec));
    if (!run) {
        ADD_FAILURE() << "setpriv could not be started: " << run.error();
        return true;
    }
    EXPECT_EQ(run->status, 0) << "as nobody, " << name << " failed:\n" << run->out << run->err;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << "as nobody, " << name << " did not run:\n"
                                                                       << run->out << run->err;
    return true;
}

}  // namespace velto::test
