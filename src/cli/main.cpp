// kiv: the command line over the core operations. Each command prints its outcome as one line
// of JSON on standard output; everything else goes to standard error.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "common/kivery.hpp"
#include "common/outcomes.hpp"
#include "common/text.hpp"
#include "kiv/doctor.hpp"
#include "kiv/list.hpp"
#include "kiv/send.hpp"
#include "kiv/stop.hpp"

namespace kiv::cli {
namespace {

enum class Command { List, Send, Stop, Doctor };

enum class ExitStatus { Done = 0, NotDone = 1, NoOutcome = 2 };

struct Request {
    Command command = Command::List;
    bool online_only = false;
    bool live_only = false;
    bool include_zandel = false;
    std::string target;
    std::string message;
    std::optional<std::string> from;
    std::optional<std::string> id;
    bool all = false;
    bool fix = false;
};

struct Printed {
    std::string json;
    ExitStatus status;
};

constexpr const char* exit_status_help =
    "Exit status:\n"
    "  0  the outcome is printed and the command did its job\n"
    "  1  the outcome is printed but says it did not happen\n"
    "     (send: no_perch or empty_message; doctor: a check failed)\n"
    "  2  no outcome: a usage error, an error of the operation or a fatal condition;\n"
    "     the message goes to standard error\n";

int fail(std::string_view message) {
    std::cerr << "kiv: " << message << '\n' << std::flush;
    return static_cast<int>(ExitStatus::NoOutcome);
}

// A parse callback only runs for the command that was given, so it records which one.
CLI::App* add_command(CLI::App& app, Request& request, Command command, const char* name,
                      const char* description, const char* footer) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->footer(std::string(footer) + "\n\n" + exit_status_help);
    sub->callback([&request, command] { request.command = command; });
    return sub;
}

void define_commands(CLI::App& app, Request& request) {
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("kiv ") + KIV_VERSION);
    app.footer(
        "Examples:\n"
        "  kiv list --online-only\n"
        "  kiv send agent7 \"tests pass\" --from agent3\n"
        "  git diff | kiv send agent7 -\n"
        "  kiv stop agent7\n"
        "  kiv doctor --fix\n\n" +
        std::string(exit_status_help));

    CLI::App* list = add_command(app, request, Command::List, "list",
                                 "List perched agents, online and offline, with their waiting messages",
                                 "Example: kiv list --online-only");
    list->add_flag("--online-only", request.online_only, "Leave out agents that are not running");
    list->add_flag("--live-only", request.live_only, "Only agents in the live state");
    list->add_flag("--include-zandel", request.include_zandel, "Also list zandel agents");

    CLI::App* send = add_command(app, request, Command::Send, "send",
                                 "Send a message to an agent: over TCP when it listens, else into its spool",
                                 "Examples: kiv send agent7 \"tests pass\" --from agent3\n"
                                 "          git diff | kiv send agent7 -");
    send->add_option("TARGET", request.target, "Perch id of the receiving agent")->required();
    send->add_option("MESSAGE", request.message, "The message; \"-\" reads it from standard input")
        ->required();
    send->add_option_function<std::string>(
        "--from", [&request](const std::string& from) { request.from = from; },
        "Sender perch id (default: $KIV, else empty)");

    CLI::App* stop = add_command(app, request, Command::Stop, "stop",
                                 "Stop an agent, or all of them, and tidy their perches",
                                 "Examples: kiv stop agent7\n          kiv stop --all");
    stop->add_option_function<std::string>(
        "ID", [&request](const std::string& id) { request.id = id; }, "Perch id of the agent to stop");
    stop->add_flag("--all", request.all, "Stop every agent (an ID is then ignored)");

    CLI::App* doctor = add_command(app, request, Command::Doctor, "doctor",
                                   "Check the health of the installation", "Example: kiv doctor --fix");
    doctor->add_flag("--fix", request.fix,
                     "Also remove stale ready markers, dead pid files and dead registry rows");
}

std::expected<std::string, std::string> read_standard_input() {
    std::string body;
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) body.append(chunk, count);
    if (std::ferror(stdin)) return std::unexpected("cannot read the message from standard input");
    if (!is_valid_utf8(body)) return std::unexpected("the message on standard input is not valid UTF-8");
    return body;
}

std::expected<Printed, std::string> send(const Request& request) {
    std::string body = request.message;
    if (body == "-") {
        auto input = read_standard_input();
        if (!input) return std::unexpected(input.error());
        body = std::move(*input);
    }
    const std::string sender = request.from ? *request.from : env_utf8("KIV").value_or("");
    auto outcome = send_result(request.target, sender, body);
    if (!outcome) return std::unexpected(outcome.error());
    const bool done = outcome->status == SendStatus::Sent || outcome->status == SendStatus::Queued;
    return Printed{to_json(*outcome), done ? ExitStatus::Done : ExitStatus::NotDone};
}

std::expected<Printed, std::string> execute(const Request& request) {
    switch (request.command) {
        case Command::List:
            return Printed{
                to_json(list_result(request.online_only, request.live_only, request.include_zandel)),
                ExitStatus::Done};
        case Command::Send:
            return send(request);
        case Command::Stop: {
            auto outcome = stop_result(request.id, request.all);
            if (!outcome) return std::unexpected(outcome.error());
            return Printed{to_json(*outcome), ExitStatus::Done};
        }
        case Command::Doctor: {
            const DoctorOutcome outcome = doctor_result(request.fix);
            return Printed{to_json(outcome), outcome.fail_count > 0 ? ExitStatus::NotDone : ExitStatus::Done};
        }
    }
    return std::unexpected("unknown command");
}

int run(const std::vector<std::optional<std::string>>& arguments) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!arguments[i]) return fail("argument " + std::to_string(i + 1) + " is not valid UTF-8");
        args.push_back(*arguments[i]);
    }

    CLI::App app(
        "kiv: local messaging between coding-agent sessions.\n"
        "Each command prints its outcome as one line of JSON on standard output.",
        "kiv");
    Request request;
    define_commands(app, request);
    // CLI11 would only report that a command is required.
    if (!args.empty() && !args.front().starts_with('-') &&
        std::as_const(app)
            .get_subcommands([&](const CLI::App* sub) { return sub->check_name(args.front()); })
            .empty()) {
        return fail("unknown command: " + args.front());
    }
    // CLI11 consumes a reversed argument list.
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::ParseError& error) {
        // Help and version arrive as parse "errors" with a success code.
        if (error.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success)) return fail(error.what());
        app.exit(error, std::cout, std::cerr);
        std::cout.flush();
        return std::cout ? 0 : fail("cannot write to standard output");
    }

    auto printed = execute(request);
    if (!printed) return fail(printed.error());
    std::cout << printed->json << '\n' << std::flush;
    if (!std::cout) return fail("cannot write to standard output");
    return static_cast<int>(printed->status);
}

}  // namespace
}  // namespace kiv::cli

int main(int argc, char** argv) {
    // FatalError is among these: a fatal condition leaves no outcome to print.
    try {
        kiv::cli::use_binary_standard_streams();
        return kiv::cli::run(kiv::cli::command_arguments(argc, argv));
    } catch (const std::exception& error) {
        return kiv::cli::fail(error.what());
    }
}
