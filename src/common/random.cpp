#include "common/random.hpp"

namespace kiv {

std::expected<std::string, Error> random_128_hex() {
    auto bytes = random_128();
    if (!bytes) return std::unexpected(bytes.error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : *bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0xF];
    }
    return hex;
}

}  // namespace kiv
