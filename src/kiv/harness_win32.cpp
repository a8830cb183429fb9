#include <algorithm>
#include <array>

#include "kiv/harness.hpp"

namespace kiv {

// The harness runs commands through Git Bash on Windows; double quotes keep a path's spaces and
// backslashes there and in cmd.exe alike (bare, bash would drop every backslash). A path holds
// no '"'; '$' and '`' are escaped for bash. Inside double quotes bash takes a backslash before
// '$', '`', '"' or another backslash as an escape, so only such a backslash (or one before the
// closing quote) is doubled.
std::string command_word(std::string_view program) {
    const bool plain = !program.empty() && std::ranges::all_of(program, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("/:._-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(program);
    constexpr std::string_view kEscaped = "$`\"";
    std::string word = "\"";
    for (std::size_t i = 0; i < program.size(); ++i) {
        const char c = program[i];
        const bool before_escape = i + 1 == program.size() || program[i + 1] == '\\' ||
                                   kEscaped.find(program[i + 1]) != std::string_view::npos;
        if (kEscaped.find(c) != std::string_view::npos || (c == '\\' && before_escape)) word += '\\';
        word += c;
    }
    return word + '"';
}

}  // namespace kiv
