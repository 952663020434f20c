#pragma once
// Whether a process has ended: gone, or a zombie that its new parent has not reaped yet.
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace velto::test {

inline bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace velto::test
