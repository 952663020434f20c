/*
 * Runs a check under the file permissions of an ordinary user even when the suite is root. The
 * child reports through its exit code, which the parent turns into assertions: 0 passed, 1 failed,
 * 3 could not switch user.
 */
#include "tests/support/unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace velto::test {

void as_unprivileged_user(const std::function<void()>& check) {
    if (::geteuid() != 0) {
        check();
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    // Output still buffered at the fork would otherwise be printed by both processes.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "could not fork to drop privileges";
    if (child == 0) {
        // Groups go before the user id, since after setresuid the process no longer has the right
        // to change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            std::fprintf(stderr, "could not become nobody\n");
            std::_Exit(3);
        }
        if (::geteuid() == 0) std::_Exit(3);
        check();
        std::fflush(nullptr);
        // _Exit keeps the child from running the parent's exit handlers and static destructors.
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the check as nobody ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not become nobody";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check failed when run as nobody (see its output above)";
}

}  // namespace velto::test
