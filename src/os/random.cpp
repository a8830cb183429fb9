#include "os/random.hpp"

#include <vector>

namespace kiv {

std::expected<std::string, Error> random_hex(std::size_t count) {
    std::vector<unsigned char> buffer(count);
    if (auto filled = random_bytes(buffer); !filled) return std::unexpected(filled.error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : buffer) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

}  // namespace kiv
