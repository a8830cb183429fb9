#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "common/random.hpp"

namespace kiv {

std::expected<std::array<std::uint8_t, 16>, Error> random_128() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(Error::os(std::error_code(errno, std::generic_category())));
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace kiv
