#pragma once
// Unpredictable bytes from the system's generator (platform code), for ids another client must
// not guess.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "common/error.hpp"

namespace kiv {

std::expected<std::array<std::uint8_t, 16>, Error> random_128();
// The same, as 32 lower-case hex digits.
std::expected<std::string, Error> random_128_hex();

}  // namespace kiv
