#pragma once
// One line of a child's output, read a byte at a time so that the next line stays in the pipe.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace velto::test {

// The line without its newline; what arrived before the time ran out or the output ended otherwise.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

}  // namespace velto::test
