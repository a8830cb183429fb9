#include "cli/hook.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/json.hpp"
#include "base/text.hpp"
#include "harness/edits.hpp"
#include "harness/profile.hpp"
#include "kiv/harness.hpp"
#include "kiv/inbox.hpp"
#include "kiv/list.hpp"
#include "kiv/reserve.hpp"
#include "kiv/session.hpp"
#include "kiv/stop.hpp"
#include "os/ancestry.hpp"
#include "os/subprocess.hpp"
#include "os/wait.hpp"
#include "store/spool.hpp"

namespace kiv::cli {

namespace {

using Json = nlohmann::ordered_json;

// One run of a hook: which harness asks, at which moment.
struct EventName {
    const Profile& profile;
    Moment moment;
};

// At most this many messages go into one hook's output; the rest wait for the next one.
constexpr std::int64_t kClaimLimit = 20;

void complain(std::string_view text) {
    std::string line = "kiv hook: ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The input's fields that hooks use; anything else, and input that is no JSON object, is ignored.
// What the input leaves out, the variables the harness sets for its hooks may say.
struct HookInput {
    std::string session_id;
    std::string cwd;
    std::vector<std::string> written;  // the paths a tool call is about to write
    std::optional<ToolMessage> sent;   // a call of the harness's own message tool
};

std::string field_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

HookInput parse_input(std::string_view text, const Profile& profile) {
    const Json json = parse_json_or_null<Json>(text, kHarnessJsonDepth);
    HookInput input;
    auto field = [&json](std::string_view key) {
        if (!json.is_object() || key.empty()) return std::string();
        auto it = json.find(std::string(key));
        if (it != json.end() && it->is_array() && !it->empty()) return field_text(it->front());
        return it != json.end() ? field_text(*it) : std::string();
    };
    for (const std::string_view key : profile.session_fields) {
        if (input.session_id.empty()) input.session_id = field(key);
    }
    for (const std::string_view name : profile.session_variables) {
        if (input.session_id.empty()) input.session_id = env_utf8(name).value_or("");
    }
    input.cwd = field(profile.cwd_field);
    input.written = written_paths(profile, json);
    input.sent = sent_message(profile, json);
    if (input.cwd.empty() && !profile.project_variable.empty()) {
        input.cwd = env_utf8(profile.project_variable).value_or("");
    }
    return input;
}

std::string dump(const Json& json, int indent = -1) {
    return json.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string context_output(const EventName& event, std::string_view text) {
    switch (event.profile.answer) {
        case AnswerShape::HookSpecific:
            return dump(Json{
                {"hookSpecificOutput",
                 {{"hookEventName", event_name(event.profile, event.moment)}, {"additionalContext", text}}}});
        case AnswerShape::Fields:
            return dump(Json{{"additional_context", text}});
        case AnswerShape::Plugin:
            break;
    }
    return dump(Json{{"context", text}});
}

// An answer at stop that makes the agent go on with the text before it stops.
std::string going_on_output(const EventName& event, std::string_view text) {
    switch (event.profile.answer) {
        case AnswerShape::HookSpecific:
            return dump(Json{{"decision", event.profile.stop_decision}, {"reason", text}});
        case AnswerShape::Fields:
            return dump(Json{{"followup_message", text}});
        case AnswerShape::Plugin:
            break;
    }
    return dump(Json{{"context", text}});
}

std::string cwd_of(const HookInput& input) {
    if (!input.cwd.empty()) return input.cwd;
    std::error_code error;
    return path_to_utf8(std::filesystem::current_path(error));
}

PerchId session_id_of(const HookInput& input, const Profile& profile) {
    return session_perch_id(cwd_of(input), input.session_id,
                            distinct_session_part(profile, input.session_id));
}

// The harness's own message tool, called for an agent kiv knows (its perch is there): kiv stores
// the message in that perch's spool from this session's perch and refuses the call, so the
// message is sent once, durably, and the agent hears how. Another recipient is the harness's.
std::string send_through_kiv(const ToolMessage& sent, const HookInput& input, const Profile& profile) {
    const std::optional<PerchId> target = PerchId::parse(sent.to);
    const std::string_view body = trim_white_space(sent.body);
    if (!target || !kiv::is_directory(perch_dir(*target)) || body.empty()) return pass_answer(profile);
    const PerchId me = session_id_of(input, profile);
    auto id = and_then(Spool::open(perch_dir(*target), StoreMode::Write), [&](const Spool& spool) {
        return spool.store(NewMessage{.from = me.str(), .body = std::string(body), .ttl_seconds = 0});
    });
    if (!id) {
        complain("could not store the message for " + target->str() +
                 ", so the session sends it: " + id.error().message);
        return pass_answer(profile);
    }
    return refusal_answer(profile, "Delivered by kiv, not by this tool: kiv stored it as message " +
                                       std::to_string(*id) + " for agent " + target->str() +
                                       ", from you (agent " + me.str() +
                                       "). Do not send it again; an answer comes to you through kiv.");
}

// Refuses an edit of a file another running agent holds exclusively, and notes one it holds
// shared. Without a reservation store nothing is opened: this runs before every edit.
std::string pre_tool(const HookInput& input, const Profile& profile) {
    if (input.sent) return send_through_kiv(*input.sent, input, profile);
    if (input.written.empty() || !path_exists(reservations_file(qvt_home()))) return pass_answer(profile);
    const PerchId id = session_id_of(input, profile);
    auto check = check_edit(id, input.written, path_from_utf8(cwd_of(input)));
    if (!check) {
        complain("could not read the reservations, so the edit goes ahead: " + check.error().message);
        return pass_answer(profile);
    }
    const bool refused = !check->refused.empty();
    const std::vector<EditHold>& holds = refused ? check->refused : check->warned;
    if (holds.empty()) return pass_answer(profile);
    const HarnessProgram program = harness_program(false).value_or(program_at(std::string(kHarnessName)));
    std::string text;
    for (const EditHold& hold : holds) {
        if (!text.empty()) text += "\n";
        text += hold_text(hold, id, program.word, refused);
    }
    tell_holders(id, holds, refused);
    return refused ? refusal_answer(profile, text) : note_answer(profile, text);
}

// Claims the perch's pending messages as `kiv inbox` does. Every insert leaves the
// ".has-messages" marker after its commit and the commit of a claim that leaves nothing pending
// removes it, so without the marker nothing is pending and the spool is not even opened: this
// runs on every prompt and tool call.
std::expected<std::optional<Claim>, Error> claim_messages(const PerchId& id) {
    const Path dir = perch_dir(id);
    if (!path_exists(join(dir, layout::kHasMessages)) || !path_exists(join(dir, layout::kSpool)))
        return std::nullopt;
    auto claim = Claim::open(dir, PendingQuery{.limit = kClaimLimit, .after_id = 0, .from = std::nullopt});
    if (!claim) return std::unexpected(claim.error());
    if (claim->messages().empty()) {
        // A marker that outlived its messages: committing nothing takes it away.
        ignore_failure(claim->commit(), "a marker left behind only makes the hook look once more");
        return std::nullopt;
    }
    return std::move(*claim);
}

// The bytes a text takes inside a JSON string; `fits` is the longest start of it that takes at
// most `room`, never cutting a character.
std::size_t json_size(std::string_view text) {
    return dump(Json(text)).size() - 2;
}

std::string_view json_prefix(std::string_view text, std::size_t room) {
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        const auto lead = static_cast<unsigned char>(text[end]);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, text.size() - end);
        std::size_t cost = length;
        if (lead == '"' || lead == '\\' || lead == '\n' || lead == '\t' || lead == '\r') {
            cost = 2;
        } else if (lead < 0x20) {
            cost = 6;
        }
        if (used + cost > room) break;
        used += cost;
        end += length;
    }
    return text.substr(0, end);
}

// A body with each of its lines quoted: whatever it holds, no line of it reads as a heading or an
// answer line of kiv's. A carriage return and the Unicode line breaks end a line too.
std::string quoted_body(std::string_view body) {
    std::string quoted = "> ";
    for (std::size_t at = 0; at < body.size(); ++at) {
        quoted += body[at];
        const std::string_view rest = body.substr(at + 1);
        const bool ends_line = body[at] == '\n' || (body[at] == '\r' && !rest.starts_with('\n')) ||
                               (at >= 2 && (body.substr(at - 2, 3) == "\xE2\x80\xA8" ||
                                            body.substr(at - 2, 3) == "\xE2\x80\xA9")) ||
                               (at >= 1 && body.substr(at - 1, 2) == "\xC2\x85");
        if (ends_line) quoted += "> ";
    }
    return quoted;
}

// What a hook shows of the claimed messages: as many whole ones, oldest first, as fit in `room`
// bytes of JSON string (the first one cut when it alone does not fit), and how many that is.
struct Shown {
    std::string text;
    std::size_t count = 0;
};

Shown messages_text(const PerchId& id, const std::vector<InboxMessage>& messages, std::int64_t pending,
                    std::size_t room) {
    const HarnessProgram program = harness_program(false).value_or(program_at(std::string(kHarnessName)));
    // Room kept for the heading and for the line on what still waits.
    constexpr std::size_t kFrame = 600;
    const std::size_t body_room = room > kFrame ? room - kFrame : 0;
    std::string blocks;
    std::size_t used = 0;
    std::size_t count = 0;
    for (const InboxMessage& message : messages) {
        const std::string head =
            "\n\nMessage " + std::to_string(count + 1) + " (id " + std::to_string(message.id) + ") from " +
            (message.from.empty() ? std::string("an unnamed sender") : escape_line(message.from)) + " at " +
            rfc3339_utc(message.created_at) + ":\n";
        const std::string tail =
            "\n" + (message.from.empty()
                        ? std::string("(No sender id: it cannot be answered.)")
                        : "(Answer with: " + answer_command(program, id, message.from, message.id) + ")");
        const std::string body = quoted_body(message.body);
        const std::size_t frame = json_size(head) + json_size(tail);
        const std::size_t whole = frame + json_size(body);
        if (used + whole <= body_room) {
            blocks += head + body + tail;
            used += whole;
            ++count;
            continue;
        }
        if (count > 0) break;
        // One message too long for any hook: shown cut, with the command that prints it whole.
        const std::string note_start = "\n[Cut here: ";
        const std::string note_end =
            " more bytes. Print it whole with: " + whole_message_command(program, id, message.id) + "]";
        const std::size_t fixed = frame + json_size(note_start) + json_size(note_end) + 20;
        const std::string_view start = json_prefix(body, body_room > fixed ? body_room - fixed : 0);
        blocks += head + std::string(start) + note_start + std::to_string(body.size() - start.size()) +
                  note_end + tail;
        count = 1;
        break;
    }
    std::string text = "kiv: " + std::to_string(count) + (count == 1 ? " new message" : " new messages") +
                       " for you (agent " + id.str() + "). Each is shown once." + blocks;
    const std::int64_t more = pending - static_cast<std::int64_t>(count);
    if (more > 0) {
        text += "\n\nMore messages wait (" + std::to_string(more) +
                "): they are shown with the next prompt or tool call, or run " + inbox_command(program, id) +
                " to read them now.";
    }
    return {std::move(text), count};
}

std::string online_text(const PerchId& id) {
    std::string others;
    for (const PerchInfo& perch : list_result(true, false, false).online) {
        if (perch.id == id.str()) continue;
        if (!others.empty()) others += ", ";
        others += perch.id;
    }
    return others.empty() ? "No other agent is online." : "Online now: " + others + ".";
}

std::string waiting_text(const PerchId& id, const HarnessProgram& program) {
    const Path dir = perch_dir(id);
    const std::int64_t waiting =
        and_then(Spool::open(dir, StoreMode::Read), &Spool::pending_count).value_or(0);
    if (waiting == 0) return "No message waits for you.";
    // Stopping a perch clears its marker but keeps its spool: the hooks must look again.
    mark_has_messages(id);
    return std::to_string(waiting) + (waiting == 1 ? " message waits" : " messages wait") +
           " for you: it is shown with the next prompt, or run " + inbox_command(program, id) + " now.";
}

// kiv's MCP tools by name, from the command table: a woken turn may not list them.
std::string tools_text(const Profile& profile) {
    std::string names;
    for (const CommandSpec& command : command_table()) {
        if (command.tool == nullptr) continue;
        if (!names.empty()) names += ", ";
        names += command.tool;
    }
    std::string spelled;
    if (!profile.rules.server_tools.empty()) {
        spelled = " (" + std::string(profile.rules.server_tools) + "__NAME; " +
                  std::string(profile.rules.plugin_server_tools) + "__NAME from the plugin)";
    }
    return "The same as tools of kiv's MCP server" + spelled + ": " + names + ".\n";
}

std::string session_start(const EventName& event, const HookInput& input) {
    const PerchId id = session_id_of(input, event.profile);
    std::vector<std::string> notes;
    if (auto layout = ensure_layout(); !layout) notes.push_back(layout.error().message);
    // Messages can be queued for the session even while its listener is missing.
    if (auto made = kiv::create_directories(perch_dir(id)); !made) {
        notes.push_back(made.error().within("cannot create the perch of " + id.str()).message);
    }
    if (!live_listener(id)) {
        if (auto started = start_listener(id, session_process(), input.session_id); !started) {
            notes.push_back("the listener for " + id.str() + " did not start: " + started.error().message);
        }
    }
    remember_session(input.session_id, id);
    // Where the harness queues prompts into a session, a waker reaches the session when idle.
    if (event.profile.wake == Wake::Queue && !input.session_id.empty() &&
        find_on_path(event.profile.program)) {
        if (auto waker = start_waker(id, event.profile.name, input.session_id, session_process()); !waker) {
            notes.push_back("the waker for " + id.str() + " did not start: " + waker.error().message);
        }
    }
    if (const std::optional<std::string> env_file = event.profile.env_file_variable.empty()
                                                        ? std::nullopt
                                                        : env_utf8(event.profile.env_file_variable);
        env_file && !env_file->empty()) {
        const std::array<std::string, 2> lines{"export KIV=" + shell_word(id), std::string("export LIVE=1")};
        if (auto written = append_missing_lines(path_from_utf8(*env_file), lines); !written) {
            notes.push_back(written.error().message);
        }
    }
    for (const std::string& note : notes) complain(note);

    const HarnessProgram program = harness_program(false).value_or(program_at(std::string(kHarnessName)));
    const std::string& kiv = program.word;
    std::string text =
        "You are agent " + id.str() +
        " on kiv, the messaging between coding-agent sessions on this machine. " + online_text(id) + " " +
        waiting_text(id, program) + "\nCommands:\n- " + kiv +
        " send ID \"MESSAGE\" [--reply-to N]: send a message to agent ID (N: the id of the message "
        "it answers)\n- " +
        kiv + " inbox: read your waiting messages\n- " + kiv +
        " ring ID \"MESSAGE\": send a message and wait for the answer\n" + tools_text(event.profile) +
        "Messages that arrive for you are shown after prompts and tool calls.";
    if (!notes.empty()) text += "\nkiv note: " + notes.front();
    return context_output(event, text);
}

// Hook output beyond this many characters is cut by the session to a preview and a file.
constexpr std::size_t kOutputCap = 10000;
// Kept below the cap for what the estimate of each JSON string may miss (invalid UTF-8 that
// becomes U+FFFD).
constexpr std::size_t kOutputRoom = 9000;

// prompt and post-tool show new messages as context; stop makes the agent handle them first.
HookOutput show_messages(const EventName& event, const HookInput& input) {
    // Where the harness shows the model nothing of the answer, the messages wait for a hook that does.
    if (const HookEvent* hook = event_for(event.profile, event.moment); !hook || !hook->carries) return {};
    // A harness that says a person attends puts a Stop hook's reason into the conversation twice
    // (measured: its profile): there the waking hook or the monitor shows them once as the turn ends.
    if (event.moment == Moment::Stop && session_attendance(event.profile) == Attendance::Attended) return {};
    const PerchId id = session_id_of(input, event.profile);
    auto claim = claim_messages(id);
    if (!claim) {
        const std::string note = "could not read the messages of " + id.str() + ": " + claim.error().message;
        complain(note);
        return {
            event.moment == Moment::Stop ? std::string() : context_output(event, "kiv note: " + note), {}, 0};
    }
    if (!*claim) return {};
    const bool stop = event.moment == Moment::Stop;
    auto wrap = [&](const std::string& text) {
        return stop ? going_on_output(event, "Before you stop: " + text) : context_output(event, text);
    };
    // The claimed messages are still pending until the output is written.
    const auto& messages = (*claim)->messages();
    const std::int64_t pending = and_then(Spool::open(perch_dir(id), StoreMode::Read), &Spool::pending_count)
                                     .value_or(static_cast<std::int64_t>(messages.size()));
    const std::size_t frame = wrap("").size();
    const Shown shown = messages_text(id, messages, pending, kOutputRoom > frame ? kOutputRoom - frame : 0);
    std::string output = wrap(shown.text);
    if (output.size() >= kOutputCap) {
        complain("the messages do not fit in one hook's output; they stay waiting");
        return {};
    }
    return {std::move(output), std::move(*claim), shown.count};
}

// How often the idle waiter looks whether its session is still there.
constexpr std::chrono::milliseconds kSessionLook{250};
// How long it lets a failed read rest before it tries again.
constexpr std::chrono::milliseconds kWaiterRetry{1000};

// Started in the background at each turn's end: while the session is idle, waits for a message
// and wakes the session with it. One waiter per session, whatever the number of turns: one
// already waiting (the lock taken) makes this one leave at once. It leaves with its session.
HookOutput idle_wake(const EventName& event, const HookInput& input) {
    if (session_attendance(event.profile) == Attendance::Unattended) return {};
    const PerchId id = session_id_of(input, event.profile);
    const Path dir = perch_dir(id);
    // It may start beside the session-start hook that makes the perch.
    if (!kiv::create_directories(dir)) return {};
    auto waiter = FileLock::try_exclusive(join(dir, layout::kIdleWaiter));
    if (!waiter) return {};
    catch_termination_requests();
    const std::optional<Pid> session = session_process();
    const PendingQuery query{.limit = kClaimLimit, .after_id = 0, .from = std::nullopt};
    while (kiv::is_directory(dir) && !termination_requested() &&
           !(session && wait_until_gone(*session, std::chrono::milliseconds(0)))) {
        auto claim = claim_pending(dir, query, std::chrono::steady_clock::now() + kSessionLook);
        if (!claim) {
            complain("could not read the messages of " + id.str() + ": " + claim.error().message +
                     "; trying again");
            std::this_thread::sleep_for(kWaiterRetry);
            continue;
        }
        if (!*claim) continue;
        const auto& messages = (**claim).messages();
        const std::int64_t pending = and_then(Spool::open(dir, StoreMode::Read), [](const Spool& spool) {
                                         return spool.pending_count();
                                     }).value_or(static_cast<std::int64_t>(messages.size()));
        Shown shown = messages_text(id, messages, pending, kOutputRoom);
        return {std::move(shown.text), std::move(*claim), shown.count, true, std::move(*waiter)};
    }
    return {};
}

std::string session_end(const HookInput& input, const Profile& profile) {
    const PerchId id = session_id_of(input, profile);
    if (!end_listener(id)) complain("the listener of " + id.str() + " did not end by itself; ending it");
    (void)stop_one(id);
    ignore_failure(record_session_end(id, input.session_id),
                   "the session ends whether or not its end is recorded");
    if (auto ended = end_reservations(id); !ended) {
        complain("the reservations of " + id.str() + " stay until they end: " + ended.error().message);
    }
    return {};
}

std::string config(bool bare, const Profile& profile) {
    const auto program = harness_program(bare);
    if (!program) {
        complain(program.error().message);
        return {};
    }
    Json settings = Json::object();
    // A hooks file of that layout says which version of it it is.
    if (profile.hook_layout == HookLayout::Flat) settings["version"] = 1;
    settings["hooks"] = hook_settings(*program, profile);
    return dump(settings, 2);
}

// The profile a hook names; the default one when none is named.
const Profile* hook_profile(std::string_view name) {
    if (name.empty()) return &default_profile();
    const Profile* profile = profile_named(name);
    if (!profile) complain("unknown harness: " + std::string(name));
    return profile;
}

std::string read_standard_input() {
    std::string text;
    char chunk[4096];
    std::size_t count = 0;
    while ((count = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) text.append(chunk, count);
    return text;
}

CommandResult hook_command(const Args& args, const Context&) {
    const std::string event = text_arg(args, "event").value_or("");
    const std::string harness = text_arg(args, "harness").value_or("");
    if (event == "config") {
        const Profile* profile = hook_profile(harness);
        return Printed{profile ? config(flag_arg(args, "bare"), *profile) : std::string(), ExitStatus::Done};
    }
    HookOutput output = hook_output(event, read_standard_input(), harness);
    Printed printed{std::move(output.text), ExitStatus::Done};
    if (output.claim) printed.shown = commit_when_shown(std::move(*output.claim), output.shown);
    return printed;
}

}  // namespace

HookOutput hook_output(std::string_view name, std::string_view input_text, std::string_view harness) {
    const Profile* profile = hook_profile(harness);
    if (!profile) return {};
    if (name == "config") return {config(false, *profile), {}};
    const std::optional<Moment> moment = moment_named(name);
    if (!moment) {
        complain(
            "unknown event: " + std::string(name) +
            " (one of session-start, prompt, pre-tool, post-tool, stop, idle-wake, session-end, config)");
        return {};
    }
    const EventName event{*profile, *moment};
    try {
        const HookInput input = parse_input(input_text, *profile);
        switch (*moment) {
            case Moment::SessionStart:
                return {session_start(event, input), {}};
            case Moment::Prompt:
            case Moment::PostTool:
            case Moment::Stop:
                return show_messages(event, input);
            case Moment::IdleWake:
                return idle_wake(event, input);
            case Moment::SessionEnd:
                return {session_end(input, *profile), {}};
            case Moment::PreTool:
                return {pre_tool(input, *profile), {}};
        }
    } catch (const std::exception& error) {
        // A fatal condition (no qvt home) ends the hook's work, never the session.
        complain(error.what());
        if (*moment == Moment::SessionStart || *moment == Moment::Prompt || *moment == Moment::PostTool) {
            return {context_output(event, "kiv note: " + std::string(error.what())), {}};
        }
        if (*moment == Moment::PreTool) return {pass_answer(*profile), {}};
    }
    return {};
}

int run_hook(std::string_view event, std::string_view harness) {
    HookOutput output = hook_output(event, event == "config" ? "" : read_standard_input(), harness);
    FILE* const out = output.wakes ? stderr : stdout;
    if (!output.text.empty()) {
        std::fwrite(output.text.data(), 1, output.text.size(), out);
        std::fputc('\n', out);
    }
    // Messages count as shown only once the session can have read them.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        complain("cannot write to standard output; the messages stay waiting");
    } else if (output.claim) {
        if (auto committed = output.claim->commit(output.shown); !committed) {
            complain("the messages were shown but stay waiting (they will be shown again): " +
                     committed.error().message);
        }
    }
    // The harness wakes the session with what a waking hook wrote only on this status.
    constexpr int kWakeStatus = 2;
    return output.wakes && !output.text.empty() ? kWakeStatus : 0;
}

std::vector<CommandSpec> hook_commands() {
    return {
        {"hook",
         nullptr,
         "Run an agent session's lifecycle hook: JSON from the session on standard input, what the session "
         "should see on standard output; always exits 0",
         "Examples: kiv hook config\n"
         "          kiv hook config --bare\n"
         "          echo '{\"session_id\":\"abc\",\"cwd\":\"/src/app\"}' | kiv hook session-start",
         {{"event", "EVENT", ArgKind::Text, true,
           "session-start, prompt, pre-tool, post-tool, stop, idle-wake, session-end, or config (prints the "
           "settings "
           "block)"},
          {"harness", "--harness", ArgKind::Text, false,
           "The agent CLI that runs the hook: " + harness_names_text()},
          {"bare", "--bare", ArgKind::Flag, false,
           "With config: name the program \"kiv\", found on PATH, rather than this kiv by absolute path"}},
         hook_command},
    };
}

}  // namespace kiv::cli
