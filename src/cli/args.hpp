#pragma once
// The platform side of the command line: its arguments as UTF-8, and standard streams that
// pass bytes through unchanged.

#include <optional>
#include <string>
#include <vector>

namespace kiv::cli {

// The arguments after the program name; nullopt marks one that is not valid Unicode.
std::vector<std::optional<std::string>> command_arguments(int argc, char** argv);

// Standard input and output carry bytes as they are, with no line-ending translation.
void use_binary_standard_streams();

// Whether standard output is a terminal (a console on Windows) rather than a pipe or a file.
bool standard_output_is_terminal();

}  // namespace kiv::cli
