#include <unistd.h>

#include <algorithm>

#include "kiv/harness.hpp"
#include "kiv/session.hpp"

namespace kiv {

// A path of plain characters stays readable; anything else is single-quoted.
std::string command_word(std::string_view program) {
    const bool plain = !program.empty() && program.front() != '-' && std::ranges::all_of(program, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
    });
    return plain ? std::string(program) : shell_word(program);
}

}  // namespace kiv
