#include "cli/command.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>

#include "base/text.hpp"
#include "kiv/own_perch.hpp"
#include "os/kivery.hpp"

namespace kiv::cli {

AfterShown commit_when_shown(Claim claim, std::size_t count) {
    auto held = std::make_shared<Claim>(std::move(claim));
    return [held, count]() -> std::optional<std::string> {
        if (auto committed = held->commit(count); !committed) {
            return "the messages were shown but stay pending (they will be shown again): " +
                   committed.error().message;
        }
        return std::nullopt;
    };
}

const char* const kProgramAbout =
    "kiv: local messaging between coding-agent sessions.\n"
    "Each command prints its outcome as one line of JSON on standard output; at a terminal a few\n"
    "print a form for people instead (--json gives the JSON there too).";

const char* const kExitStatusHelp =
    "Exit status:\n"
    "  0  the outcome is printed and the command did its job\n"
    "  1  the outcome is printed but says it did not happen\n"
    "     (send: no_perch or empty_message; inbox: no message; doctor: a check failed)\n"
    "  2  no outcome: a usage error, an error of the operation or a fatal condition;\n"
    "     the message goes to standard error\n";

std::vector<std::string> example_lines(const CommandSpec& command) {
    std::vector<std::string> lines;
    std::string_view rest = command.example;
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(line.size() + 1, rest.size()));
        if (line.starts_with("Example")) line.remove_prefix(std::min(line.find(": ") + 2, line.size()));
        while (line.starts_with(' ')) line.remove_prefix(1);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

std::optional<std::string> text_arg(const Args& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_arg(const Args& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::vector<std::string>> text_list_arg(const Args& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : *it) {
        if (item.is_string()) texts.push_back(item.get<std::string>());
    }
    return texts;
}

bool flag_arg(const Args& args, const char* key) {
    const auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

namespace {

std::optional<PerchId> session_perch_of(const Context& context) {
    SessionClues clues = session_clues();
    if (!context.session_id.empty()) clues.session_id = context.session_id;
    return own_perch(clues);
}

}  // namespace

std::expected<PerchId, Error> own_id(const Args& args, const Context& context, const char* key) {
    std::optional<std::string> id = text_arg(args, key);
    if (!id) id = env_utf8("KIV");
    if (id && !id->empty()) {
        if (auto valid = PerchId::parse(*id)) return *valid;
        return fail("not a valid perch id: " + *id);
    }
    if (context.perch_from_session) {
        if (auto found = session_perch_of(context)) return *found;
        return fail(std::string("this session has no perch yet: give the argument ") + key +
                    " (a perch id of your choice), or have kiv's hooks perch the session (kiv setup, "
                    "then a new session)");
    }
    return fail(std::string("no perch id: give --") + key + " or set KIV");
}

std::string sender(const Args& args, const Context& context) {
    if (auto from = text_arg(args, "from")) return *from;
    if (auto from = env_utf8("KIV"); from && !from->empty()) return *from;
    if (!context.perch_from_session) return {};
    const std::optional<PerchId> found = session_perch_of(context);
    return found ? found->str() : std::string();
}

std::expected<std::string, Error> message_arg(const Args& args, const Context& context) {
    std::string body = text_arg(args, "message").value_or("");
    if (body != "-" || !context.command_line) return body;
    body.clear();
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) body.append(chunk, count);
    if (std::ferror(stdin)) return fail("cannot read the message from standard input");
    if (!is_valid_utf8(body)) return fail("the message on standard input is not valid UTF-8");
    return body;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    if (text.empty() || text.front() == '+') return std::nullopt;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::expected<void, Error> check_arg(const ArgSpec& entry, const nlohmann::json& value,
                                     std::string_view name_given) {
    const std::string name(name_given.empty() ? entry.cli : name_given);
    switch (entry.kind) {
        case ArgKind::Text:
            if (!value.is_string()) return fail(name + " must be text");
            return {};
        case ArgKind::Flag:
            if (!value.is_boolean()) return fail(name + " must be true or false");
            return {};
        case ArgKind::TextList:
            if (!value.is_array() ||
                !std::ranges::all_of(value, [](const auto& item) { return item.is_string(); }))
                return fail(name + " must be a list of texts");
            return {};
        case ArgKind::Integer: {
            const std::string range =
                name + " must be a whole number from " + std::to_string(entry.min) +
                (entry.max == std::numeric_limits<std::int64_t>::max() ? std::string(" up")
                                                                       : " to " + std::to_string(entry.max));
            if (!value.is_number_integer()) return fail(range);
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() > static_cast<std::uint64_t>(entry.max)) {
                return fail(range);
            }
            const std::int64_t number = value.get<std::int64_t>();
            if (number < entry.min || number > entry.max) return fail(range);
            return {};
        }
    }
    return {};
}

}  // namespace kiv::cli
