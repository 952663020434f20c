#pragma once
// An owned file descriptor. Move-only; closes on destruction.
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace velto::platform {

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
    void reset();

    // Writes every byte, retrying short writes; the error is the system's text.
    Status write_all(std::string_view bytes) const;
    // Reads until end of file; read errors end the read early.
    std::string read_to_end() const;

private:
    int fd_ = -1;
};

}  // namespace velto::platform
