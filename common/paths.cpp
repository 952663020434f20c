/*
 * Works out the per-user folders afresh on each call, so a changed HOME takes effect at once.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace velto {
namespace {

std::filesystem::path home_from_password_database() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it names no limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit. From 16384 bytes, six doublings reach the 1 MiB cap.
    while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/') return {};
    // pw_dir points into buf, so it is copied into the returned path before buf goes away.
    return found->pw_dir;
}

}  // namespace

std::filesystem::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && home[0] != '\0') return home;
    auto from_database = home_from_password_database();
    return from_database.empty() ? std::filesystem::path(kNoHome) : from_database;
}

std::filesystem::path velto_dir() { return home_dir() / ".velto"; }

std::filesystem::path zeph_dir() { return home_dir() / ".zeph"; }

}  // namespace velto
