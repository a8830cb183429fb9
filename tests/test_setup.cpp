// `kiv setup` and `kiv setup --plugin` on a scratch home: what they write into the agent CLI's
// settings, that they keep everything else, and that they take out exactly what they added.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kiv/harness.hpp"
#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using Json = nlohmann::ordered_json;

ProgramRun kiv(const std::vector<std::string>& args) {
    return run_program(KIV_CLI_PATH, args, "");
}

// Settings another tool left: its hooks (one on an event kiv also uses), its MCP servers, and
// keys kiv knows nothing of, in a layout kiv would not write.
const char* const kOtherSettings = R"json({"model": "opus", "hooks": {"PostToolUse": [{"matcher": "Edit",
  "hooks": [{"type": "command", "command": "fmt --all"}]}], "Notification": [{"hooks": [{"type":
  "command", "command": "notify-send hi"}]}]}, "permissions": {"allow": ["Bash(ls)"]}})json";
const char* const kOtherServers = R"({"numStartups": 12, "mcpServers": {"search": {"command": "search-mcp",
  "args": []}}, "projects": {"/src/app": {"mcpServers": {"local": {"command": "x"}}}}})";

class SetupTest : public ::testing::Test {
protected:
    ScratchHome scratch;
    EnvOverride home{"HOME", path_to_utf8(scratch.root())};
    EnvOverride profile{"USERPROFILE", path_to_utf8(scratch.root())};
    EnvOverride config_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
    Path settings = scratch.root() / ".claude" / "settings.json";
    Path servers = scratch.root() / ".claude.json";

    Json run_setup(const std::vector<std::string>& extra = {}, const std::string& program = KIV_CLI_PATH) {
        std::vector<std::string> args{"setup"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProgramRun run = run_program(program, args, "");
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(std::ranges::count(run.out, '\n'), 1) << "one JSON line: " << run.out;
        return Json::parse(run.out, nullptr, false);
    }
};

std::vector<std::string> changes(const Json& outcome) {
    std::vector<std::string> all;
    for (const Json& file : outcome["files"]) all.push_back(file["change"].get<std::string>());
    return all;
}

// The program kiv names, checked to be this kiv, and its hook commands in the same quoting.
std::string checked_program(const Json& server) {
    const std::string program = server["command"].get<std::string>();
    EXPECT_TRUE(path_from_utf8(program).is_absolute()) << program;
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(program), Path(KIV_CLI_PATH), error)) << program;
    EXPECT_EQ(server["args"], Json::array({"mcp"}));
    return program;
}

// `waking`: with the hooks that wake an idle session (the plugin's monitor does that instead).
void expect_kiv_hooks(const Json& hooks, const std::string& word, bool waking = true) {
    for (const HookEvent& hook : default_profile().events) {
        const std::string command = word + " hook " + std::string(moment_command(hook.moment));
        if (hook.wakes && !waking) {
            EXPECT_EQ(hooks.dump().find(" hook " + std::string(moment_command(hook.moment))),
                      std::string::npos)
                << hooks;
            continue;
        }
        const Json& groups = hooks[std::string(hook.event)];
        ASSERT_FALSE(groups.empty()) << hook.event;
        const auto group = std::ranges::find_if(
            groups, [&](const Json& entry) { return entry["hooks"][0]["command"] == command; });
        ASSERT_NE(group, groups.end()) << hook.event << ": " << command;
        EXPECT_EQ((*group)["hooks"][0].value("asyncRewake", false), hook.wakes) << command;
    }
    EXPECT_EQ(hooks["PostToolUse"].back()["matcher"], "*");
}

TEST_F(SetupTest, KeepsOtherEntriesIsANoOpTheSecondTimeAndRemovesToTheByte) {
    write_text(settings, kOtherSettings);
    write_text(servers, kOtherServers);

    const Json first = run_setup();
    EXPECT_EQ(first["action"], "setup");
    EXPECT_EQ(changes(first), (std::vector<std::string>{"updated", "updated"}));
    EXPECT_EQ(read_text(path_from_utf8(first["files"][0]["backup"].get<std::string>())), kOtherSettings);

    const Json wrote_settings = Json::parse(read_text(settings));
    const Json wrote_servers = Json::parse(read_text(servers));
    // Everything of the other tool is still there, as it was.
    const Json other_settings = Json::parse(kOtherSettings);
    EXPECT_EQ(wrote_settings["model"], "opus");
    EXPECT_EQ(wrote_settings["permissions"], other_settings["permissions"]);
    EXPECT_EQ(wrote_settings["hooks"]["Notification"], other_settings["hooks"]["Notification"]);
    EXPECT_EQ(wrote_settings["hooks"]["PostToolUse"][0], other_settings["hooks"]["PostToolUse"][0]);
    const Json other_servers = Json::parse(kOtherServers);
    EXPECT_EQ(wrote_servers["numStartups"], 12);
    EXPECT_EQ(wrote_servers["projects"], other_servers["projects"]);
    EXPECT_EQ(wrote_servers["mcpServers"]["search"], other_servers["mcpServers"]["search"]);
    // kiv's own, naming this kiv by absolute path.
    const std::string program = checked_program(wrote_servers["mcpServers"]["kiv"]);
    expect_kiv_hooks(wrote_settings["hooks"], command_word(program));
    // Its tools in every request, not deferred behind the session's tool search.
    EXPECT_EQ(wrote_servers["mcpServers"]["kiv"].value("alwaysLoad", false), true);

    const std::string settings_after = read_text(settings);
    const std::string servers_after = read_text(servers);
    EXPECT_EQ(changes(run_setup()), (std::vector<std::string>{"unchanged", "unchanged"}));
    EXPECT_EQ(read_text(settings), settings_after);
    EXPECT_EQ(read_text(servers), servers_after);

    const Json removed = run_setup({"--remove"});
    EXPECT_EQ(removed["action"], "remove");
    EXPECT_EQ(changes(removed), (std::vector<std::string>{"restored", "restored"}));
    EXPECT_EQ(read_text(settings), kOtherSettings);
    EXPECT_EQ(read_text(servers), kOtherServers);
    EXPECT_FALSE(path_exists(scratch.root() / ".claude" / "settings.json.kiv-backup"));
    EXPECT_EQ(changes(run_setup({"--remove"})), (std::vector<std::string>{"unchanged", "unchanged"}));
}

TEST_F(SetupTest, RemovingAfterOtherChangesTakesOutOnlyKivsEntries) {
    write_text(servers, kOtherServers);
    EXPECT_EQ(changes(run_setup()), (std::vector<std::string>{"created", "updated"}));
    // The user (or the CLI) changes the files after setup.
    Json edited = Json::parse(read_text(settings));
    edited["hooks"]["Stop"].push_back(Json::parse(R"({"hooks":[{"type":"command","command":"say done"}]})"));
    edited["theme"] = "dark";
    write_text(settings, edited.dump(2));
    Json more = Json::parse(read_text(servers));
    more["numStartups"] = 13;
    write_text(servers, more.dump(2));

    EXPECT_EQ(changes(run_setup({"--remove"})), (std::vector<std::string>{"updated", "updated"}));
    EXPECT_EQ(
        Json::parse(read_text(settings)),
        Json::parse(
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"say done"}]}]},"theme":"dark"})"));
    Json expected = Json::parse(kOtherServers);
    expected["numStartups"] = 13;
    EXPECT_EQ(Json::parse(read_text(servers)), expected);
}

TEST_F(SetupTest, AKivAtAnotherPathReplacesTheFirstOnesEntriesAndRemovesBoth) {
    // Near misses of kiv's groups (another program, kiv's hook beside another, another event's
    // hook, a matcher kiv does not write): the user's, kept through everything below.
    Json user = Json::parse(kOtherSettings);
    user["hooks"]["UserPromptSubmit"] = Json::parse(R"([
      {"hooks": [{"type": "command", "command": "/opt/kiv/kiv-wrapper hook prompt"}]},
      {"hooks": [{"type": "command", "command": "/opt/kiv hook prompt"}, {"type": "command", "command": "say"}]},
      {"hooks": [{"type": "command", "command": "/opt/kiv hook stop"}]},
      {"matcher": "Edit", "hooks": [{"type": "command", "command": "/opt/kiv hook prompt"}]}])");
    write_text(settings, user.dump(2));
    write_text(servers, kOtherServers);
    EXPECT_EQ(changes(run_setup()), (std::vector<std::string>{"updated", "updated"}));

    // The same kiv at another path, one that needs quoting.
    const Path other = scratch.root() / "other place" / Path(KIV_CLI_PATH).filename();
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(KIV_CLI_PATH, other);
    const HarnessProgram first = program_at(KIV_CLI_PATH);
    EXPECT_EQ(changes(run_setup({}, path_to_utf8(other))), (std::vector<std::string>{"updated", "updated"}));
    // The path as that kiv knows itself (under Wine: another spelling of the same file).
    const Json server = Json::parse(read_text(servers))["mcpServers"]["kiv"];
    const std::string second_path = server.value("command", "");
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(second_path), other, error)) << second_path;
    const HarnessProgram second = program_at(second_path);
    EXPECT_EQ(server, mcp_server_entry(second, default_profile()));
    Json expected = user;
    for (const HookEvent& hook : default_profile().events) {
        expected["hooks"][std::string(hook.event)].push_back(hook_entry(second, default_profile(), hook));
    }
    EXPECT_EQ(Json::parse(read_text(settings)), expected);
    EXPECT_EQ(changes(run_setup({}, path_to_utf8(other))),
              (std::vector<std::string>{"unchanged", "unchanged"}));

    // Both sets, as an earlier kiv left them, and a Windows path it left unquoted: one --remove
    // takes out all three.
    const HarnessProgram bare_windows{.path = R"(C:\Users\me\kiv.exe)", .word = R"(C:\Users\me\kiv.exe)"};
    for (const HookEvent& hook : default_profile().events) {
        expected["hooks"][std::string(hook.event)].push_back(hook_entry(first, default_profile(), hook));
        expected["hooks"][std::string(hook.event)].push_back(
            hook_entry(bare_windows, default_profile(), hook));
    }
    write_text(settings, expected.dump(2));
    EXPECT_EQ(changes(run_setup({"--remove"}, path_to_utf8(other))),
              (std::vector<std::string>{"updated", "restored"}));
    EXPECT_EQ(Json::parse(read_text(settings)), user);
    EXPECT_EQ(read_text(servers), kOtherServers);

    // A server of kiv's shape for a program not named kiv is not setup's: still refused.
    const std::string renamed =
        R"({"mcpServers": {"kiv": {"type": "stdio", "command": "/opt/kiv-dev", "args": ["mcp"], "env": {}}}})";
    write_text(servers, renamed);
    const ProgramRun run = kiv({"setup"});
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_NE(run.err.find("that kiv setup did not write here"), std::string::npos) << run.err;
    EXPECT_EQ(read_text(servers), renamed);
}

// The entry an older kiv wrote, without the switch that loads its tools at once, is kiv's own:
// replaced, not refused.
TEST_F(SetupTest, AnOlderKivsServerEntryIsReplaced) {
    const std::string older = Json{{"mcpServers",
                                    {{"kiv",
                                      {{"type", "stdio"},
                                       {"command", std::string(KIV_CLI_PATH)},
                                       {"args", {"mcp"}},
                                       {"env", Json::object()}}}}}}
                                  .dump();
    write_text(servers, older);
    EXPECT_EQ(changes(run_setup()), (std::vector<std::string>{"created", "updated"}));
    const Json entry = Json::parse(read_text(servers))["mcpServers"]["kiv"];
    EXPECT_EQ(entry.value("alwaysLoad", false), true) << entry;
    checked_program(entry);
}

// The first kiv created the files; the second's backup holds the first one's entries, which a
// --remove must not bring back.
TEST_F(SetupTest, RemovingNeverBringsBackAnotherKivsEntriesFromItsBackup) {
    EXPECT_EQ(changes(run_setup()), (std::vector<std::string>{"created", "created"}));
    const Path other = scratch.root() / "second" / Path(KIV_CLI_PATH).filename();
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(KIV_CLI_PATH, other);
    EXPECT_EQ(changes(run_setup({}, path_to_utf8(other))), (std::vector<std::string>{"updated", "updated"}));
    run_setup({"--remove"}, path_to_utf8(other));
    const std::string left = read_text(settings) + read_text(servers);
    EXPECT_EQ(left.find(" hook "), std::string::npos) << left;
    EXPECT_FALSE(Json::parse(read_text(servers))["mcpServers"].contains("kiv")) << left;
}

// --allow-tools adds kiv's rules after the user's own, on both routes, and a removal takes out
// only them, putting the file back to the byte.
TEST_F(SetupTest, AllowToolsAddsKivsRulesAndRemoveTakesOutOnlyThem) {
    write_text(settings, kOtherSettings);
    const Json first = run_setup({"--allow-tools"});
    const std::string word =
        command_word(checked_program(Json::parse(read_text(servers))["mcpServers"]["kiv"]));
    EXPECT_EQ(
        Json::parse(read_text(settings))["permissions"]["allow"],
        Json::array({"Bash(ls)", "mcp__kiv", "Bash(" + word + " send:*)", "Bash(" + word + " inbox:*)"}));
    EXPECT_EQ(changes(run_setup({"--allow-tools"})), (std::vector<std::string>{"unchanged", "unchanged"}));
    run_setup({"--remove"});
    EXPECT_EQ(read_text(settings), kOtherSettings);

    const Path market = scratch.root() / "market";
    const Json plugin = run_setup({"--plugin", path_to_utf8(market), "--allow-tools"});
    const Json allow = Json::parse(read_text(settings))["permissions"]["allow"];
    EXPECT_EQ(allow.front(), "Bash(ls)");
    EXPECT_EQ(allow[1], "mcp__plugin_kiv_kiv") << allow;
    EXPECT_FALSE(Json::parse(read_text(settings)).contains("hooks") &&
                 Json::parse(read_text(settings))["hooks"].dump().find("kiv hook") != std::string::npos)
        << "the plugin brings the hooks";
    run_setup({"--plugin", path_to_utf8(market), "--remove"});
    EXPECT_EQ(read_text(settings), kOtherSettings);
}

// Hooks that name a kiv in a build tree or the temporary folder break when it goes away.
TEST(SetupPlace, AKivInABuildTreeOrTheTemporaryFolderIsNamedTransient) {
    const std::optional<std::string> built = transient_place(Path(KIV_CLI_PATH));
    ASSERT_TRUE(built);
    EXPECT_NE(built->find("build tree"), std::string::npos) << *built;

    const Path temp =
        std::filesystem::temp_directory_path() /
        ("kiv-place-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(temp / "bin");
    write_text(temp / "bin" / "kiv", "");
    const std::optional<std::string> temporary = transient_place(temp / "bin" / "kiv");
    ASSERT_TRUE(temporary);
    EXPECT_NE(temporary->find("temporary folder"), std::string::npos) << *temporary;
    write_text(temp / "CMakeCache.txt", "");
    EXPECT_NE(transient_place(temp / "bin" / "kiv").value_or("").find("build tree"), std::string::npos);
    std::filesystem::remove_all(temp);
}

TEST_F(SetupTest, FilesItCreatedAreRemovedAgain) {
    const Path project = scratch.root() / "proj";
    const Json made = run_setup({"--project", path_to_utf8(project), "--bare"});
    EXPECT_EQ(changes(made), (std::vector<std::string>{"created", "created"}));
    const Json hooks = Json::parse(read_text(project / ".claude" / "settings.json"))["hooks"];
    expect_kiv_hooks(hooks, "kiv");
    EXPECT_EQ(Json::parse(read_text(project / ".mcp.json"))["mcpServers"]["kiv"]["command"], "kiv");
    EXPECT_FALSE(path_exists(settings)) << "the user's own settings are not touched";

    EXPECT_EQ(changes(run_setup({"--project", path_to_utf8(project), "--bare", "--remove"})),
              (std::vector<std::string>{"removed", "removed"}));
    EXPECT_FALSE(path_exists(project / ".mcp.json"));
    EXPECT_FALSE(path_exists(project / ".claude" / "settings.json"));
}

TEST_F(SetupTest, RefusesFilesItCannotReadAsSettingsAndChangesNothing) {
    struct Case {
        std::string settings;
        std::string servers;
        std::string said;
    };
    const std::vector<Case> cases{
        {"{\"hooks\": {", kOtherServers, "not valid JSON"},
        // Claude Code reads its settings as plain JSON: no comments, no trailing comma.
        {"// mine\n{}", kOtherServers, "not valid JSON"},
        {kOtherSettings, R"({"mcpServers": {},})", "not valid JSON"},
        {kOtherSettings, "[1, 2]", "does not hold a JSON object"},
        {R"({"hooks": []})", kOtherServers, "\"hooks\" is not an object"},
        {R"({"hooks": {"Stop": {}}})", kOtherServers, "\"hooks\".\"Stop\" is not an array"},
        {kOtherSettings, R"({"mcpServers": "none"})", "\"mcpServers\" is not an object"},
        {"{\"d\":" + std::string(200000, '[') + std::string(200000, ']') + "}", kOtherServers,
         "nests deeper than 512 levels"},
    };
    for (const Case& c : cases) {
        write_text(settings, c.settings);
        write_text(servers, c.servers);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"setup"}, {"setup", "--remove"}}) {
            const ProgramRun run = kiv(args);
            EXPECT_EQ(run.exit_code, 2) << run.out;
            EXPECT_EQ(run.out, "");
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
            EXPECT_EQ(read_text(settings), c.settings);
            EXPECT_EQ(read_text(servers), c.servers);
        }
    }
}

// A folder setup cannot create is named with the system's own text, as any failure that is not
// fatal shows it.
TEST_F(SetupTest, AFolderItCannotCreateIsNamedWithTheSystemsText) {
    const Path project = scratch.root() / "proj";
    write_text(project, "a file where the project should be");
    const ProgramRun run = kiv({"setup", "--project", path_to_utf8(project), "--bare"});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    const auto refused = kiv::create_directories(project / ".claude");
    ASSERT_FALSE(refused);
    const std::string said =
        "cannot create " + path_to_utf8(project / ".claude") + ": " + refused.error().message;
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Os {"), std::string::npos) << run.err;
    EXPECT_EQ(read_text(project), "a file where the project should be");
}

TEST_F(SetupTest, PluginHoldsTheHooksTheServerAndTheMonitorAndIsRemovedWhole) {
    const Path market = scratch.root() / "market";
    const Json made = run_setup({"--plugin", path_to_utf8(market)});
    EXPECT_EQ(made["action"], "plugin");
    // Printed in the system's own form: under Wine a Z:\ path for the scratch folder's POSIX name.
    std::error_code error;
    EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(made.value("marketplace", "")), market, error))
        << made;
    EXPECT_TRUE(std::filesystem::equivalent(path_from_utf8(made.value("plugin", "")), market / "kiv", error))
        << made;
    EXPECT_EQ(made["install"],
              Json::array({"claude plugin marketplace add " + command_word(made.value("marketplace", "")),
                           "claude plugin install kiv@kiv"}));
    EXPECT_EQ(made["installed"], false);
    EXPECT_EQ(made["files"].size(), 5U);
    for (const Json& file : made["files"]) EXPECT_EQ(file["change"], "created") << file;

    const Json marketplace = Json::parse(read_text(market / ".claude-plugin" / "marketplace.json"));
    EXPECT_EQ(marketplace["name"], "kiv");
    EXPECT_EQ(marketplace["plugins"][0]["source"], "./kiv");
    const Json manifest = Json::parse(read_text(market / "kiv" / ".claude-plugin" / "plugin.json"));
    EXPECT_EQ(manifest["name"], "kiv");
    EXPECT_EQ(manifest["version"], KIV_VERSION);
    const std::string program =
        checked_program(Json::parse(read_text(market / "kiv" / ".mcp.json"))["mcpServers"]["kiv"]);
    const Json hooks = Json::parse(read_text(market / "kiv" / "hooks" / "hooks.json"))["hooks"];
    expect_kiv_hooks(hooks, command_word(program), false);
    // The hooks `kiv hook config` prints, but for the waking ones.
    Json config = Json::parse(kiv({"hook", "config"}).out)["hooks"];
    for (auto& [event, groups] : config.items()) {
        Json kept = Json::array();
        for (const Json& group : groups) {
            if (!group["hooks"][0].contains("asyncRewake")) kept.push_back(group);
        }
        groups = kept;
    }
    EXPECT_EQ(hooks, config);
    const Json monitors = Json::parse(read_text(market / "kiv" / "monitors" / "monitors.json"));
    ASSERT_EQ(monitors.size(), 1U);
    EXPECT_EQ(monitors[0]["command"], command_word(program) + " inbox --follow --notify");
    EXPECT_FALSE(monitors[0].value("description", "").empty());

    // Held in a variable: a range over a part of a temporary would outlive it.
    const Json again = run_setup({"--plugin", path_to_utf8(market)});
    for (const Json& file : again["files"]) {
        EXPECT_EQ(file["change"], "unchanged") << file;
    }
    // Something of the user's in the marketplace folder stays, and so does the folder.
    write_text(market / "notes.txt", "mine");
    const Json removed = run_setup({"--plugin", path_to_utf8(market), "--remove"});
    for (const Json& file : removed["files"]) {
        EXPECT_EQ(file["change"], "removed") << file;
    }
    EXPECT_FALSE(path_exists(market / "kiv"));
    EXPECT_FALSE(path_exists(market / ".claude-plugin"));
    EXPECT_EQ(read_text(market / "notes.txt"), "mine");
}

// Without claude on the PATH the plugin is still written, and the message says what to run once
// Claude Code is there rather than passing the plugin's commands off as its installation.
TEST_F(SetupTest, PluginInstallWithoutClaudeSaysWhatToRunOnceItIsThere) {
    const Path market = scratch.root() / "market";
    const Path empty = scratch.root() / "no-programs";
    ASSERT_TRUE(kiv::create_directories(empty));
    EnvOverride path{"PATH", path_to_utf8(empty)};
    const ProgramRun run = kiv({"setup", "--plugin", path_to_utf8(market), "--install"});
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_TRUE(path_exists(market / "kiv" / ".claude-plugin" / "plugin.json"));
    EXPECT_NE(run.err.find("claude is not on PATH; the plugin is written in "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("once Claude Code is installed, run:\n  claude plugin marketplace add "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("\n  claude plugin install kiv@kiv"), std::string::npos) << run.err;
}

TEST_F(SetupTest, KeepsTheUsersOwnLinksServerAndOldestBackup) {
    // A kiv server the user wrote by hand, with settings of its own, is not replaced.
    const std::string own_server =
        R"({"mcpServers": {"kiv": {"command": "kiv", "args": ["mcp"], "env": {"KIV": "webapp"}}}})";
    write_text(servers, own_server);
    write_text(settings, kOtherSettings);
    ProgramRun run = kiv({"setup"});
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_NE(run.err.find("that kiv setup did not write here"), std::string::npos) << run.err;
    EXPECT_EQ(read_text(servers), own_server);
    EXPECT_EQ(read_text(settings), kOtherSettings);
    std::filesystem::remove(servers);

    // The backup holds the user's file as it was before setup first changed it, whatever follows.
    EXPECT_EQ(changes(run_setup()), (std::vector<std::string>{"updated", "created"}));
    write_text(settings, R"({"theme": "dark"})");
    EXPECT_EQ(changes(run_setup()), (std::vector<std::string>{"updated", "unchanged"}));
    EXPECT_EQ(read_text(scratch.root() / ".claude" / "settings.json.kiv-backup"), kOtherSettings);
    run_setup({"--remove"});
    EXPECT_EQ(read_text(scratch.root() / ".claude" / "settings.json.kiv-backup"), kOtherSettings);

    // A settings file that is a link is neither cut nor written through.
    const Path elsewhere = scratch.root() / "dotfiles" / "settings.json";
    write_text(elsewhere, kOtherSettings);
    std::filesystem::remove(settings);
    std::error_code error;
    std::filesystem::create_symlink(elsewhere, settings, error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    run = kiv({"setup"});
    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_NE(run.err.find("is a link"), std::string::npos) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(settings));
    EXPECT_EQ(read_text(elsewhere), kOtherSettings);
    EXPECT_FALSE(path_exists(servers));
}

TEST_F(SetupTest, PluginLeavesAFolderThatIsNotItsOwnAlone) {
    // A project that happens to be called kiv, with its own MCP settings.
    const Path project = scratch.root() / "src" / "kiv";
    const std::string mine = R"({"mcpServers": {"mine": {"command": "x"}}})";
    write_text(project / ".mcp.json", mine);
    const Path linked = scratch.root() / "linked";
    std::filesystem::create_directories(linked);
    std::error_code error;
    std::filesystem::create_directory_symlink(project, linked / "kiv", error);
    struct Case {
        Path market;
        std::string said;
    };
    std::vector<Case> cases{{scratch.root() / "src", "that kiv did not write"}};
    if (!error) cases.push_back({linked, "is a link"});
    for (const Case& c : cases) {
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, std::vector<std::string>{"--remove"}}) {
            std::vector<std::string> args{"setup", "--plugin", path_to_utf8(c.market)};
            args.insert(args.end(), extra.begin(), extra.end());
            const ProgramRun run = kiv(args);
            EXPECT_EQ(run.exit_code, 2) << run.out;
            EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("nothing was changed"), std::string::npos) << run.err;
            EXPECT_EQ(read_text(project / ".mcp.json"), mine);
            EXPECT_FALSE(path_exists(project / "hooks"));
            EXPECT_FALSE(path_exists(c.market / ".claude-plugin"));
        }
    }
}

}  // namespace
}  // namespace kiv::test
