#pragma once
// Runs a program as a user would and captures what it prints.

#include <string>
#include <string_view>
#include <vector>

#include "common/kivery.hpp"

namespace kiv::test {

struct ProgramRun {
    int exit_code;  // 128 + the signal number when a signal ended it
    std::string out;
    std::string err;
};

// Waits for the program to end. It inherits this process's environment and reads `input`
// as its standard input.
ProgramRun run_program(const Path& program, const std::vector<std::string>& arguments,
                       std::string_view input);

}  // namespace kiv::test
