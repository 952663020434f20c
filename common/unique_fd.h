#pragma once
// An owned file descriptor, and the one whole-write loop for any descriptor.
// A UniqueFd is owned by one thread at a time; write_all is safe from any thread.
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace velto {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor (an error of close is not reported).
    void reset();
    // Closes the descriptor; the error is the system's text.
    Status close();

    // Writes every byte, retrying short writes; the error is the system's text.
    Status write_all(std::string_view bytes) const;
    // Reads until end of file; read errors end the read early.
    std::string read_to_end() const;

private:
    int fd_ = -1;
};

// Writes every byte to `fd`, retrying short and interrupted writes. A descriptor that takes no
// bytes without an error counts as failed. The error is the system's text.
Status write_all(int fd, std::string_view bytes);

}  // namespace velto
