#include <ranges>

#include "cli/command.hpp"
#include "cli/hook.hpp"

namespace kiv::cli {

std::span<const CommandSpec> command_table() {
    // Built on first use and kept for the process: a table of descriptions, not state.
    static const std::vector<CommandSpec> table = [] {
        std::vector<CommandSpec> all;
        for (auto part : {core_commands(), agent_commands(), conversation_commands(), dashboard_commands(),
                          listen_commands(), bridge_commands(), reserve_commands(), hook_commands(),
                          mcp_commands(), setup_commands()}) {
            for (CommandSpec& entry : part) all.push_back(std::move(entry));
        }
        return all;
    }();
    return table;
}

}  // namespace kiv::cli
