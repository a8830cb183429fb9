#pragma once
// Secrets from the operating system's random source (getrandom; BCryptGenRandom), never from a
// seeded generator: a token that guards a page must not be guessable.

#include <expected>
#include <span>
#include <string>

#include "base/error.hpp"

namespace kiv {

// Fills `bytes`; the system's error when it gives none (platform code).
std::expected<void, Error> random_bytes(std::span<unsigned char> bytes);

// `count` random bytes as lower-case hexadecimal; fails when the system gives none.
std::expected<std::string, Error> random_hex(std::size_t count);

}  // namespace kiv
