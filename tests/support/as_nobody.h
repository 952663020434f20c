#pragma once
// For tests whose files must really be unreadable: root reads everything, so when this process
// runs as root the current test runs again in a child process as the user "nobody", and the
// child's verdict becomes this test's. The child reads nothing where the tree it was built in
// lies (a clone in a private folder, such as root's home, is closed to nobody): this test program
// and the programs the test names are handed over in a folder of their own that nobody may read.
// Not thread-safe (call it first thing in the test).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace velto::test {

// `spec` turned into the same program run as the user "nobody" (through setpriv).
inline platform::ProcessSpec as_nobody(platform::ProcessSpec spec) {
    spec.args.insert(spec.args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", spec.program});
    spec.program = "setpriv";
    return spec;
}

// A program the test needs besides itself, and the variable that tells the child where its copy is.
struct HandedOver {
    std::filesystem::path program;
    std::string variable;
};

// `program` handed over into `dir` (which nobody may enter) under its own name, readable and
// runnable by all: a hard link when it can be one (the programs are large), else a copy. Its new
// path, or empty when it could not be handed over (the test's failure says why).
inline std::filesystem::path hand_over(const std::filesystem::path& program, const std::filesystem::path& dir) {
    const auto handed = dir / program.filename();
    std::error_code ec;
    if (std::filesystem::exists(handed, ec)) return handed;
    struct stat st {};
    std::filesystem::create_hard_link(program, handed, ec);
    if (!ec && ::stat(handed.c_str(), &st) == 0 && (st.st_mode & 05) == 05) return handed;
    std::filesystem::remove(handed, ec);
    std::filesystem::copy_file(program, handed, ec);
    if (ec || ::chmod(handed.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot hand " << program << " over to nobody: " << (ec ? ec.message() : "chmod failed");
        return {};
    }
    return handed;
}

// True when the test was handed to a child running as nobody: the caller returns at once.
// False when this process is not root and the test goes on here.
inline bool rerun_as_nobody_when_root(const std::vector<HandedOver>& programs = {}) {
    if (::geteuid() != 0) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        ADD_FAILURE() << "cannot find this test program to run it again as nobody: " << ec.message();
        return true;
    }
    const TempDir handed;
    if (::chmod(handed.path().c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot open " << handed.path() << " to nobody";
        return true;
    }
    platform::ProcessSpec spec;
    spec.program = hand_over(self, handed.path()).string();
    if (spec.program.empty()) return true;
    for (const HandedOver& extra : programs) {
        const auto copy = hand_over(extra.program, handed.path());
        if (copy.empty()) return true;
        spec.env.emplace_back(extra.variable, copy.string());
    }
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
