// setup: wiring kiv into the agent harness, through its settings files or as a plugin.

#include <chrono>
#include <iostream>

#include "cli/command.hpp"
#include "harness/profile.hpp"
#include "kiv/plugin.hpp"
#include "kiv/setup.hpp"
#include "os/subprocess.hpp"

namespace kiv::cli {

namespace {

constexpr std::chrono::seconds kInstallLimit{120};

std::vector<std::vector<std::string>> install_arguments(const PluginOutcome& outcome) {
    const std::string plugin = std::string(kHarnessName) + "@" + std::string(kHarnessName);
    if (outcome.remove) {
        return {{"plugin", "uninstall", plugin},
                {"plugin", "marketplace", "remove", std::string(kHarnessName)}};
    }
    return {{"plugin", "marketplace", "add", outcome.marketplace}, {"plugin", "install", plugin}};
}

// Runs the harness's own commands; the first failure as text.
std::expected<void, Error> run_install(const Path& harness,
                                       const std::vector<std::vector<std::string>>& commands) {
    for (const std::vector<std::string>& arguments : commands) {
        auto run = run_captured(harness, arguments, kInstallLimit);
        if (!run) return std::unexpected(run.error());
        if (run->exit_code != 0) {
            return fail(std::string(default_profile().program) + " " + arguments[0] + " " + arguments[1] +
                        " ended with status " + std::to_string(run->exit_code) + ": " + run->err);
        }
    }
    return {};
}

CommandResult plugin(const Args& args, const HarnessProgram& program) {
    PluginRequest request{.marketplace = default_marketplace_dir(),
                          .program = program,
                          .version = KIV_VERSION,
                          .remove = flag_arg(args, "remove")};
    if (auto dir = text_arg(args, "dir")) {
        std::error_code error;
        request.marketplace = std::filesystem::absolute(path_from_utf8(*dir), error);
        if (error) return std::unexpected(Error::os(error).within("cannot tell where " + *dir + " is"));
    }
    auto outcome = plugin_result(request);
    if (!outcome) return std::unexpected(outcome.error());
    // The plugin cannot allow its own tools: that rule lives in the user's settings.
    if (flag_arg(args, "allow_tools") || request.remove) {
        auto settings = user_setup_files(default_profile());
        if (!settings) return std::unexpected(settings.error());
        settings->program = program;
        settings->remove = request.remove;
        settings->allow_tools = flag_arg(args, "allow_tools");
        settings->plugin = true;
        auto allowed = setup_result(*settings);
        if (!allowed) return std::unexpected(allowed.error());
        for (ChangedFile& file : allowed->files) {
            if (file.change != FileChange::Unchanged) outcome->files.push_back(std::move(file));
        }
    }
    const auto commands = install_arguments(*outcome);
    for (const std::vector<std::string>& arguments : commands) {
        std::string line(default_profile().program);
        for (const std::string& argument : arguments) {
            line += " " + (argument == outcome->marketplace ? command_word(argument) : argument);
        }
        outcome->install.push_back(std::move(line));
    }
    if (flag_arg(args, "install")) {
        const std::optional<Path> harness = find_on_path(default_profile().program);
        if (!harness)
            return fail(std::string(default_profile().program) +
                        " is not on PATH; the plugin is written in " + outcome->marketplace + "; once " +
                        std::string(default_profile().title) + " is installed, run:\n  " +
                        outcome->install[0] + "\n  " + outcome->install[1]);
        if (auto installed = run_install(*harness, commands); !installed)
            return std::unexpected(installed.error());
        outcome->installed = true;
    }
    return Printed{to_json(*outcome), ExitStatus::Done};
}

CommandResult setup(const Args& args, const Context&) {
    if (flag_arg(args, "detect")) return Printed{to_json(detect_harnesses()), ExitStatus::Done};
    const std::string name = text_arg(args, "harness").value_or(std::string(default_profile().name));
    const Profile* profile = profile_named(name);
    if (!profile) {
        std::string known;
        for (const Profile* each : harness_profiles())
            known += (known.empty() ? "" : ", ") + std::string(each->name);
        return fail("unknown harness: " + name + " (one of " + known + ")");
    }
    auto program = harness_program(flag_arg(args, "bare"));
    if (!program) return std::unexpected(program.error());
    if (!flag_arg(args, "bare") && !flag_arg(args, "remove")) {
        if (const std::optional<std::string> why = transient_place(path_from_utf8(program->path))) {
            std::cerr << "kiv setup: warning: the hooks will name " << program->path << ", but " << *why
                      << "; install kiv somewhere it stays (scripts/run.sh puts it in ~/.local/bin) and run "
                         "setup with that kiv\n"
                      << std::flush;
        }
    }
    if (flag_arg(args, "plugin")) {
        if (profile != &default_profile())
            return fail("--plugin is for " + std::string(default_profile().title));
        return plugin(args, *program);
    }
    if (text_arg(args, "dir")) return fail("a DIR is given only with --plugin");
    std::expected<SetupRequest, Error> request = fail(std::string());
    if (auto project = text_arg(args, "project")) {
        request = project_setup_files(*profile, path_from_utf8(*project));
    } else {
        request = user_setup_files(*profile);
    }
    if (!request) return std::unexpected(request.error());
    request->program = *program;
    request->remove = flag_arg(args, "remove");
    request->allow_tools = flag_arg(args, "allow_tools");
    auto outcome = setup_result(*request);
    if (!outcome) return std::unexpected(outcome.error());
    return Printed{to_json(*outcome), ExitStatus::Done};
}

}  // namespace

std::vector<CommandSpec> setup_commands() {
    return {
        {"setup",
         nullptr,
         "Wire kiv into an agent CLI: its hooks and MCP server into the harness's settings files, or as a "
         "plugin with a monitor that wakes an idle session",
         "Examples: kiv setup\n"
         "          kiv setup --harness " +
             std::string(harness_profiles()[1]->name) +
             "\n"
             "          kiv setup --detect\n"
             "          kiv setup --project .\n"
             "          kiv setup --plugin --install\n"
             "          kiv setup --allow-tools\n"
             "          kiv setup --remove",
         {{"dir", "DIR", ArgKind::Text, false,
           "With --plugin: the marketplace directory (default: a folder of the qvt home)"},
          {"harness", "--harness", ArgKind::Text, false, "The agent CLI: " + harness_names_text()},
          {"detect", "--detect", ArgKind::Flag, false,
           "List the agent CLIs found here and the files setup would write for each"},
          {"project", "--project", ArgKind::Text, false,
           "Into the project DIR's settings files rather than the user's"},
          {"plugin", "--plugin", ArgKind::Flag, false,
           "Write kiv as a plugin in a local marketplace instead"},
          {"install", "--install", ArgKind::Flag, false,
           "With --plugin: run the agent CLI's commands that install (or, with --remove, uninstall) it"},
          {"allow_tools", "--allow-tools", ArgKind::Flag, false,
           "Also let sessions use kiv's own tools without asking: adds kiv's MCP tools (the plugin's, "
           "with --plugin) and kiv's send and inbox commands to the settings' allowed permissions, "
           "where the harness has such rules"},
          {"remove", "--remove", ArgKind::Flag, false, "Take out exactly what setup added"},
          {"bare", "--bare", ArgKind::Flag, false,
           "Name the program \"kiv\", found on PATH, rather than this kiv by absolute path"}},
         setup},
    };
}

}  // namespace kiv::cli
