#pragma once
// The owner of one POSIX file descriptor, for the platform files that spawn and pipe.

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <system_error>

#include "base/error.hpp"

namespace kiv {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Closes now so that a failing close is seen (it can report a lost write).
    std::expected<void, Error> release_and_close() {
        const int result = ::close(fd);
        fd = -1;
        if (result != 0) return std::unexpected(Error::os(std::error_code(errno, std::system_category())));
        return {};
    }
};

}  // namespace kiv
