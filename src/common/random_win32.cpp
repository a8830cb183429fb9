#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <system_error>

#include "common/random.hpp"

namespace kiv {

std::expected<std::array<std::uint8_t, 16>, Error> random_128() {
    std::array<std::uint8_t, 16> bytes{};
    const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) return std::unexpected(Error::os(std::error_code(EIO, std::generic_category())));
    return bytes;
}

}  // namespace kiv
