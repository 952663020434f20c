/*
 * Moves the process into its own network namespace, then configures the loopback device there
 * through ioctl calls. The order is fixed: the namespace comes first, so that the loopback changed
 * is the new one and not the computer's. Each step returns a Status and the first failure ends the
 * sequence.
 */
#include "tests/team_client/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/files.h"
#include "common/unique_fd.h"

namespace velto::test {
namespace {

Status write_proc(const char* path, const std::string& text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(std::string(path) + ": " + os_error_text(errno));
    return fd.write_all(text);
}

Status unshare_network() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) == 0) return ok_status();
        return fail("a network namespace could not be made: " + os_error_text(errno));
    }
    // Read before unshare: inside a new user namespace without a map, these calls return the
    // overflow id instead.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The kernel refuses a new user namespace to a process with several threads.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return fail("a user and network namespace could not be made: " + os_error_text(errno));
    // The same user inside as outside, so files keep their owner.
    if (auto st = write_proc("/proc/self/setgroups", "deny"); !st) return st;
    // The fields are inside id, outside id and count, so user 1000 writes "1000 1000 1". Without
    // privileges, gid_map is accepted only after setgroups is denied.
    if (auto st = write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"); !st)
        return st;
    return write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

Status set_up_loopback(const std::string& other) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail(os_error_text(errno));
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting two of them keeps the rest.
    if (::ioctl(s.get(), SIOCGIFFLAGS, &lo) != 0) return fail("lo: " + os_error_text(errno));
    lo.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s.get(), SIOCSIFFLAGS, &lo) != 0) return fail("lo up: " + os_error_text(errno));

    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    if (::inet_pton(AF_INET, other.c_str(), &address->sin_addr) != 1) return fail("not an IPv4 address: " + other);
    if (::ioctl(s.get(), SIOCSIFADDR, &alias) != 0) return fail(other + " on lo: " + os_error_text(errno));
    // Shares its storage with ifr_addr, so the mask may be filled in only after the address has
    // been set.
    auto* mask = reinterpret_cast<sockaddr_in*>(&alias.ifr_netmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = 0xFFFFFFFFu;
    if (::ioctl(s.get(), SIOCSIFNETMASK, &alias) != 0) return fail(other + " mask: " + os_error_text(errno));
    return ok_status();
}

}  // namespace

Status enter_private_network(const std::string& other_machine_ipv4) {
    // Keeps a failure too; a later call with another address adds nothing.
    static std::optional<Status> entered;
    if (!entered) {
        auto st = unshare_network();
        if (st) st = set_up_loopback(other_machine_ipv4);
        entered = st;
    }
    return *entered;
}

}  // namespace velto::test
