// kiv's side of `kiv bridge`: kiv-bridge, beside this program, runs it in this process's place.

#include <iostream>

#include "cli/command.hpp"
#include "common/subprocess.hpp"

namespace kiv::cli {

CommandResult run_bridge_command(const Args& args, const Context&) {
    const std::optional<Path> self = own_executable();
    if (!self) return fail("cannot find this program's own file");
    const Path program = self->parent_path() / ("kiv-bridge" + self->extension().string());
    if (!path_exists(program)) {
        return fail("kiv bridge is not available in this build (no kiv-bridge beside kiv)");
    }
    std::cout.flush();
    const std::error_code error = replace_process(program, bridge_command_line(args));
    return std::unexpected(Error::os(error).within("cannot start " + path_to_utf8(program)));
}

}  // namespace kiv::cli
