// kiv: the command line over the core operations. Each command prints its outcome as one line
// of JSON on standard output; everything else goes to standard error.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/command.hpp"
#include "cli/hook.hpp"
#include "kiv_commit.h"

namespace kiv::cli {
namespace {

constexpr const char* dash_message_help =
    "A MESSAGE that begins with \"-\" goes after \"--\" (kiv send agent7 -- \"-v fails\")\n"
    "or on standard input (echo \"-v fails\" | kiv send agent7 -).\n\n";

int fail(std::string_view message) {
    std::cerr << "kiv: " << message << '\n' << std::flush;
    return static_cast<int>(ExitStatus::NoOutcome);
}

// A mistyped option or a missing argument: the message, then where the usage is told.
int usage_error(std::string_view message, std::string_view command) {
    std::cerr << "kiv: " << message << '\n'
              << (command.empty() ? std::string("Run 'kiv --help' for the commands.")
                                  : "Run 'kiv " + std::string(command) + " --help' for usage.")
              << '\n'
              << std::flush;
    return static_cast<int>(ExitStatus::NoOutcome);
}

struct Parsed {
    const CommandSpec* command = nullptr;
    Args args = Args::object();
    std::optional<std::string> error;  // a value that its description refuses
};

void add_argument(CLI::App& sub, const ArgSpec& entry, Parsed& parsed) {
    auto store = [&parsed, &entry](nlohmann::json value) {
        if (auto checked = check_arg(entry, value); !checked && !parsed.error)
            parsed.error = checked.error().message;
        parsed.args[entry.key] = std::move(value);
    };
    if (entry.kind == ArgKind::Flag) {
        sub.add_flag_callback(
            entry.cli, [store] { store(true); }, entry.help);
        return;
    }
    if (entry.kind == ArgKind::TextList) {
        CLI::Option* option = sub.add_option_function<std::vector<std::string>>(
            entry.cli, [store](const std::vector<std::string>& texts) { store(nlohmann::json(texts)); },
            entry.help);
        if (entry.required) option->required();
        return;
    }
    CLI::Option* option = sub.add_option_function<std::string>(
        entry.cli,
        [store, &entry](const std::string& text) {
            if (entry.kind == ArgKind::Text) return store(text);
            // Text that is no whole number is refused with the range, like a number outside it.
            const std::optional<std::int64_t> number = parse_integer(text);
            store(number ? nlohmann::json(*number) : nlohmann::json(text));
        },
        entry.help);
    // Read as text so that a refusal can name the range; shown as the number it is.
    if (entry.kind == ArgKind::Integer) option->type_name("N");
    if (entry.required) option->required();
}

// The one place the parser is built. Options are "--name" and "-h" on every platform: a "/"
// argument (a slash command, an absolute path) is always text.
void define_commands(CLI::App& app, Parsed& parsed) {
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION + " (commit " + KIV_COMMIT + ")");
    std::string examples = "Examples:\n";
    for (const CommandSpec& entry : command_table()) {
        CLI::App* sub = app.add_subcommand(entry.name, entry.description);
        sub->allow_windows_style_options(false);
        const bool takes_message = std::ranges::any_of(
            entry.args, [](const ArgSpec& arg) { return std::string_view(arg.key) == "message"; });
        sub->footer(std::string(entry.example) + "\n\n" + (takes_message ? dash_message_help : "") +
                    kExitStatusHelp);
        sub->callback([&parsed, &entry] { parsed.command = &entry; });
        for (const ArgSpec& arg : entry.args) add_argument(*sub, arg, parsed);
        for (const std::string& line : example_lines(entry)) examples += "  " + line + "\n";
    }
    app.footer(examples + "\n" + kExitStatusHelp);
}

int run(const std::vector<std::optional<std::string>>& arguments) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!arguments[i]) return fail("argument " + std::to_string(i + 1) + " is not valid UTF-8");
        args.push_back(*arguments[i]);
    }

    CLI::App app(kProgramAbout, "kiv");
    Parsed parsed;
    define_commands(app, parsed);
    // Plain `kiv`: what there is to run, and where each command's options are told. A usage
    // error still, so on standard error: a script's standard output stays empty.
    if (args.empty()) {
        std::cerr << "kiv: a command is required\n\n"
                  << app.help() << "Run kiv COMMAND --help for a command's options.\n"
                  << std::flush;
        return static_cast<int>(ExitStatus::NoOutcome);
    }
    // CLI11 would only report that a command is required.
    if (!args.empty() && !args.front().starts_with('-') &&
        std::as_const(app)
            .get_subcommands([&](const CLI::App* sub) { return sub->check_name(args.front()); })
            .empty()) {
        return usage_error("unknown command: " + args.front(), "");
    }
    // Nor would it name an unknown option of kiv itself.
    if (const std::string_view first = args.front();
        first.starts_with('-') && first != "-" && first != "--" &&
        std::as_const(app).get_option_no_throw(std::string(first.substr(0, first.find('=')))) == nullptr) {
        return usage_error("unknown option: " + args.front(), "");
    }
    // Known by now: the first word, unless it is an option of kiv itself.
    const std::string command = args.front().starts_with('-') ? std::string() : args.front();
    // CLI11 consumes a reversed argument list.
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::ParseError& error) {
        // Help and version arrive as parse "errors" with a success code.
        if (error.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success))
            return usage_error(error.what(), command);
        app.exit(error, std::cout, std::cerr);
        std::cout.flush();
        return std::cout ? 0 : fail("cannot write to standard output");
    }
    if (parsed.error) return fail(*parsed.error);
    if (parsed.command == nullptr) return fail("a command is required");

    Context context;
    context.for_people = standard_output_is_terminal() && !flag_arg(parsed.args, "json");
    context.emit_line = [](const std::string& line) {
        std::cout << line << '\n' << std::flush;
        return static_cast<bool>(std::cout);
    };
    auto printed = parsed.command->run(parsed.args, context);
    if (!printed) return fail(printed.error().message);
    if (!printed->json.empty()) std::cout << printed->json << '\n' << std::flush;
    if (!std::cout) return fail("cannot write to standard output");
    if (printed->shown) {
        if (auto failure = printed->shown()) return fail(*failure);
    }
    return static_cast<int>(printed->status);
}

}  // namespace
}  // namespace kiv::cli

int main(int argc, char** argv) {
    // Hooks run on every prompt and tool call: they skip building the command-line parser.
    if ((argc == 3 || (argc == 5 && std::string_view(argv[3]) == "--harness")) &&
        std::string_view(argv[1]) == "hook" && argv[2][0] != '-') {
        kiv::cli::use_binary_standard_streams();
        return kiv::cli::run_hook(argv[2], argc == 5 ? argv[4] : "");
    }
    // FatalError is among these: a fatal condition leaves no outcome to print.
    try {
        kiv::cli::use_binary_standard_streams();
        return kiv::cli::run(kiv::cli::command_arguments(argc, argv));
    } catch (const std::exception& error) {
        return kiv::cli::fail(error.what());
    }
}
