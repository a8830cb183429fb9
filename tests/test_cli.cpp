// Drives the built kiv binary as a user would, each run on a scratch home.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using Args = std::vector<std::string>;

ProgramRun kiv(const Args& args, std::string_view input = {}) {
    return run_program(KIV_CLI_PATH, args, input);
}

std::string describe(const Args& args) {
    std::string text = "kiv";
    for (const std::string& arg : args) text += " '" + arg + "'";
    return text;
}

// The one message row of a perch's spool: its sender and body.
std::pair<std::string, std::string> only_message(const ScratchHome& home, const std::string& id) {
    sqlite3* raw = nullptr;
    const std::string file = path_to_utf8(home.kivery() / id / "spool.db");
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
    if (opened != SQLITE_OK) throw std::runtime_error("cannot open " + file);
    sqlite3_stmt* raw_statement = nullptr;
    sqlite3_prepare_v2(db.get(), "SELECT from_id, body FROM messages", -1, &raw_statement, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw_statement, &sqlite3_finalize);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) throw std::runtime_error("no message row");
    auto column = [&](int i) {
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), i)));
    };
    std::pair<std::string, std::string> row{column(0), column(1)};
    if (sqlite3_step(statement.get()) != SQLITE_DONE) throw std::runtime_error("more than one message row");
    return row;
}

enum class Perch { None, Empty, OfflineListener };

void prepare(const ScratchHome& home, Perch perch) {
    if (perch == Perch::None) return;
    const Path dir = home.make_perch("p");
    if (perch == Perch::OfflineListener) write_text(dir / "info.json", info_json("listener", std::nullopt));
}

TEST(KivCli, PrintsOneJsonLineAndExitsByOutcome) {
    struct Case {
        Args args;
        Perch perch;
        int exit_code;
        std::string out;
    };
    const std::string offline_p =
        R"({"id":"p","pending":0,"state":"listener","online":false,"is_live":false})";
    const std::vector<Case> cases = {
        {{"list"}, Perch::None, 0, R"({"online":[],"offline":[]})"},
        {{"list"}, Perch::OfflineListener, 0, R"({"online":[],"offline":[)" + offline_p + "]}"},
        {{"list", "--online-only"}, Perch::OfflineListener, 0, R"({"online":[],"offline":[]})"},
        {{"list", "--live-only", "--include-zandel"},
         Perch::OfflineListener,
         0,
         R"({"online":[],"offline":[]})"},
        {{"send", "p", "hi"}, Perch::Empty, 0, R"({"target":"p","status":"queued","queued":true})"},
        {{"send", "nobody", "hi"},
         Perch::None,
         1,
         R"({"target":"nobody","status":"no_perch","queued":false})"},
        {{"send", "", "hi"}, Perch::None, 1, R"({"target":"","status":"no_perch","queued":false})"},
        {{"send", "p", " \t\n"},
         Perch::Empty,
         1,
         R"({"target":"p","status":"empty_message","queued":false})"},
        {{"stop", "p"}, Perch::Empty, 0, R"({"stopped":["p"],"mode":"single"})"},
        {{"stop", ""}, Perch::None, 0, R"({"stopped":[""],"mode":"single"})"},
        {{"stop", "x", "--all"}, Perch::Empty, 0, R"({"stopped":["p"],"mode":"all"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ScratchHome home;
        prepare(home, c.perch);
        const ProgramRun run = kiv(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out, c.out + "\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(KivCli, DoctorExitsOneExactlyWhenACheckFailed) {
    ScratchHome home;
    const ProgramRun fresh = kiv({"doctor"});
    EXPECT_EQ(fresh.exit_code, 1);
    EXPECT_TRUE(fresh.out.starts_with(R"({"checks":[{"name":"qvt layout","status":"fail",)")) << fresh.out;
    EXPECT_EQ(std::ranges::count(fresh.out, '\n'), 1);
    EXPECT_TRUE(fresh.out.ends_with("}\n"));

    for (const char* dir : {"kivery", "zandels/tracked", "pulses", "status", "logs_latest"}) {
        std::filesystem::create_directories(home.home() / dir);
    }
    const ProgramRun healthy = kiv({"doctor", "--fix"});
    EXPECT_EQ(healthy.exit_code, 0);
    EXPECT_TRUE(healthy.out.ends_with(R"("fail_count":0})"
                                      "\n"))
        << healthy.out;
    EXPECT_EQ(healthy.err, "");
}

TEST(KivCli, SendTakesTheBodyFromStdinAndTheSenderFromKiv) {
    struct Case {
        Args args;
        std::optional<std::string> kiv_env;
        std::string input;
        std::string from;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"send", "p", "-"}, "agent3", "  first line\nsecond\n", "agent3", "first line\nsecond"},
        {{"send", "p", "hello", "--from", "agent9"}, "agent3", "", "agent9", "hello"},
        {{"send", "p", "hello"}, std::nullopt, "", "", "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ScratchHome home;
        EnvOverride kiv_env("KIV", c.kiv_env);
        home.make_perch("p");
        const ProgramRun run = kiv(c.args, c.input);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(only_message(home, "p"), std::make_pair(c.from, c.body));
    }
}

TEST(KivCli, UsageAndOperationErrorsExitTwoWithNothingOnStdout) {
    struct Case {
        Args args;
        std::string input;
        std::string err;  // empty: any "kiv: " message
    };
    const std::vector<Case> cases = {
        {{}, "", ""},
        {{"fly"}, "", ""},
        {{"list", "--bogus"}, "", ""},
        {{"send", "p"}, "", ""},
        {{"stop", "a", "b"}, "", ""},
        {{"doctor", "extra"}, "", ""},
        // A lone surrogate: invalid UTF-8, and no Unicode once widened on Windows.
        {{"send", "p\xed\xa0\x80", "hi"}, "", "kiv: argument 2 is not valid UTF-8\n"},
        {{"send", "p", "-"}, "ok\xff", "kiv: the message on standard input is not valid UTF-8\n"},
        {{"stop"}, "", "kiv: stop requires an ID or --all\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ScratchHome home;
        home.make_perch("p");
        const ProgramRun run = kiv(c.args, c.input);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        if (c.err.empty()) {
            EXPECT_TRUE(run.err.starts_with("kiv: ")) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
    }
}

// The commands `kiv --help` lists, by name.
std::vector<std::string> listed_commands() {
    const std::string help = kiv({"--help"}).out;
    std::vector<std::string> names;
    std::size_t at = help.find("Subcommands:\n");
    if (at == std::string::npos) return names;
    at = help.find('\n', at) + 1;
    for (std::size_t end = 0; at < help.size() && help[at] == ' '; at = end + 1) {
        end = help.find('\n', at);
        const std::size_t start = help.find_first_not_of(' ', at);
        names.push_back(help.substr(start, help.find(' ', start) - start));
    }
    return names;
}

// CLI11's own words say what is wrong; the next line says where to read what is right.
TEST(KivCli, AUsageErrorPointsToTheHelpOfItsCommand) {
    ScratchHome home;
    EnvOverride kiv_env("KIV", std::nullopt);
    struct Case {
        Args args;
        std::string pointer;
    };
    std::vector<Case> cases = {
        {{"send"}, "Run 'kiv send --help' for usage."},
        {{"send", "p"}, "Run 'kiv send --help' for usage."},
        {{"inbox", "--id"}, "Run 'kiv inbox --help' for usage."},
        {{"list", "extra"}, "Run 'kiv list --help' for usage."},
        {{"sned", "p", "hi"}, "Run 'kiv --help' for the commands."},
        {{"--bogus", "list"}, "Run 'kiv --help' for the commands."},
    };
    const std::vector<std::string> names = listed_commands();
    EXPECT_GE(names.size(), 20u);
    for (const std::string& name : names) {
        cases.push_back({{name, "--no-such-option"}, "Run 'kiv " + name + " --help' for usage."});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const ProgramRun run = kiv(c.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("kiv: ")) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n" + c.pointer + "\n")) << run.err;
    }
    EXPECT_EQ(kiv({"--bogus"}).err, "kiv: unknown option: --bogus\nRun 'kiv --help' for the commands.\n");
    // What the command's own rules refuse already says how to mend it.
    const ProgramRun refused = kiv({"stop"});
    EXPECT_EQ(refused.err, "kiv: stop requires an ID or --all\n");
}

// Slash commands and absolute paths are common in messages; "/" never starts an option.
TEST(KivCli, ArgumentsStartingWithASlashAreText) {
    struct Case {
        Args args;
        int exit_code;
        std::string out;  // empty: a usage error
        std::optional<std::pair<std::string, std::string>> stored;
    };
    const std::vector<Case> cases = {
        {{"send", "p", "/compact"},
         0,
         R"({"target":"p","status":"queued","queued":true})",
         {{"", "/compact"}}},
        {{"send", "p", "/compact now"},
         0,
         R"({"target":"p","status":"queued","queued":true})",
         {{"", "/compact now"}}},
        {{"send", "p", "/x:y", "--from", "from"},
         0,
         R"({"target":"p","status":"queued","queued":true})",
         {{"from", "/x:y"}}},
        // Taken as the sender's text, which no perch id can be.
        {{"send", "p", "/x:y", "--from", "/from:x"}, 2, "", std::nullopt},
        {{"send", "p", "hi", "/from:x"}, 2, "", std::nullopt},
        {{"send", "/abs", "hello"},
         1,
         R"({"target":"/abs","status":"no_perch","queued":false})",
         std::nullopt},
        {{"stop", "/abs"}, 0, R"({"stopped":["/abs"],"mode":"single"})", std::nullopt},
        {{"list", "/x"}, 2, "", std::nullopt},
        {{"inbox", "--id", "/x:y"}, 2, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ScratchHome home;
        EnvOverride kiv_env("KIV", std::nullopt);
        home.make_perch("p");
        const ProgramRun run = kiv(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        if (c.out.empty()) {
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(run.err.starts_with("kiv: ")) << run.err;
        } else {
            EXPECT_EQ(run.out, c.out + "\n");
        }
        if (c.stored) {
            EXPECT_EQ(only_message(home, "p"), *c.stored);
        }
    }
}

TEST(KivCli, FatalConditionExitsTwo) {
    ScratchHome home;
    write_text(home.root() / "file", "");
    EnvOverride blocked("QVT_HOME", path_to_utf8(home.root() / "file" / "qvt"));
    const ProgramRun run = kiv({"list"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("kiv: ")) << run.err;
}

TEST(KivCli, AMessageStartingWithADashGoesAfterTwoDashesOrOnStandardInput) {
    for (const char* command : {"send", "ring", "broadcast"}) {
        const ProgramRun help = kiv({command, "--help"});
        EXPECT_NE(help.out.find("after \"--\""), std::string::npos) << command;
        EXPECT_NE(help.out.find("standard input"), std::string::npos) << command;
    }
    struct Case {
        Args args;
        std::string input;
        std::string body;
    };
    const std::vector<Case> cases = {
        {{"send", "p", "--", "--from"}, "", "--from"},
        {{"send", "p", "--", "-v fails"}, "", "-v fails"},
        {{"send", "p", "-"}, "--from x", "--from x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        ScratchHome home;
        EnvOverride kiv_env("KIV", std::nullopt);
        home.make_perch("p");
        const ProgramRun run = kiv(c.args, c.input);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(only_message(home, "p"), std::make_pair(std::string(), c.body));
    }
}

TEST(KivCli, HelpAndVersionGoToStdout) {
    ScratchHome home;
    const std::vector<std::pair<Args, std::vector<std::string>>> helps = {
        {{"--help"}, {"list", "send", "stop", "doctor", "kiv send agent7 -", "Exit status:"}},
        {{"stop", "--help"}, {"--all", "kiv stop agent7", "Exit status:"}},
        {{"inbox", "--help"}, {"--limit N ", "--wait N ", "--message-id N "}},
    };
    for (const auto& [args, mentions] : helps) {
        SCOPED_TRACE(describe(args));
        const ProgramRun run = kiv(args);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, "");
        for (const std::string& text : mentions) EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    // The commit is a hash, marked when the tree differed from it, or "unknown" outside git.
    const ProgramRun version = kiv({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    std::string expected = "kiv ";
    for (const char c : std::string_view(KIV_VERSION))
        expected += c == '.' ? std::string("\\.") : std::string(1, c);
    expected += R"( \(commit ([0-9a-f]{12}(-modified)?|unknown)\)\n)";
    EXPECT_TRUE(std::regex_match(version.out, std::regex(expected))) << version.out;
}

}  // namespace
}  // namespace kiv::test
