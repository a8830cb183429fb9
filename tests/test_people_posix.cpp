// What a person sees at a terminal: kiv run on a pseudo-terminal prints aligned forms with local
// times and states in words, --json still gives the JSON line, and plain `kiv` lists commands
// (on standard error, which the terminal shows too).

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "store/reservations.hpp"
#include "store/spool.hpp"
#include "support/perch_support.hpp"
#include "support/program_run.hpp"
#include "support/spool_support.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

struct TerminalRun {
    int exit_code;
    std::string out;  // as the terminal got it, "\r\n" made "\n"
};

// Runs kiv with its standard output (and error) on a fresh pseudo-terminal.
TerminalRun run_on_terminal(const std::vector<std::string>& arguments) {
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) return {-1, "forkpty failed"};
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(KIV_CLI_PATH)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(KIV_CLI_PATH, argv.data());
        ::_exit(127);
    }
    std::string out;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) out.append(buffer, got);
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (std::size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos;) out.erase(at, 1);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(PeopleForms, ATerminalGetsFormsForPeopleAndJsonOnRequest) {
    ScratchHome home;
    const Path bob = home.make_perch("bob");
    write_text(bob / "ready", "");
    ASSERT_TRUE(test::insert_dir(bob, NewMessage{"alice", "first line\nsecond line", 0}));
    const EnvOverride kiv_id("KIV", std::nullopt);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* pattern;  // the whole output
    };
    const std::string when = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";
    const Case cases[] = {
        {"list", {"list"}, "ID   ONLINE  STATE    WAITING\nbob  online  unknown  1\n"},
        {"whoami", {"whoami", "--id", "bob"}, "bob \\(not live\\)\n"},
        {"log", {"log"}, "__WHEN__  alice → bob  \\[waiting\\]  first line ⏎ second line\n"},
        {"send", {"send", "carol", "hello", "--from", "alice"}, "not sent: no agent carol\n"},
        {"doctor", {"doctor"}, "((pass|warn|fail)  \\S.*\n)+\\d+ pass, \\d+ warn, \\d+ fail\n"},
        {"inbox", {"inbox", "--id", "bob", "--peek"}, "__WHEN__  alice  first line ⏎ second line\n"},
        {"list as JSON",
         {"list", "--json"},
         R"(\{"online":\[\{"id":"bob","pending":1,"state":"unknown","online":true,"is_live":false\}\],"offline":\[\]\}
)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pattern = c.pattern;
        if (const auto at = pattern.find("__WHEN__"); at != std::string::npos) pattern.replace(at, 8, when);
        const TerminalRun run = run_on_terminal(c.arguments);
        EXPECT_TRUE(std::regex_match(run.out, std::regex(pattern))) << run.out;
    }
    // A pipe still gets the JSON line, the same as with --json.
    const ProgramRun piped = run_program(KIV_CLI_PATH, {"list"}, "");
    EXPECT_EQ(
        piped.out,
        R"({"online":[{"id":"bob","pending":1,"state":"unknown","online":true,"is_live":false}],"offline":[]})"
        "\n");
    EXPECT_EQ(test::pending_count_dir(bob).value_or(-1), 1) << "peeking at a terminal claims nothing";
}

// A new home fails the layout check by design; at a terminal the row says that this is usual
// and what makes the names. The JSON keeps the check's own words, and a whole home no note.
TEST(PeopleForms, TheDoctorSaysAFreshHomesMissingLayoutIsUsual) {
    ScratchHome home;
    const std::string note = " (usual on a new home: kiv listen or an agent session's start makes them)";
    const TerminalRun fresh = run_on_terminal({"doctor"});
    EXPECT_EQ(fresh.exit_code, 1);
    EXPECT_NE(fresh.out.find("fail  qvt layout      missing: kivery, zandels/tracked, pulses, status, "
                             "logs_latest" +
                             note + "\n"),
              std::string::npos)
        << fresh.out;
    const TerminalRun json = run_on_terminal({"doctor", "--json"});
    EXPECT_NE(json.out.find(R"("detail":"missing: zandels/tracked, pulses, logs_latest"})"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.find("usual on a new home"), std::string::npos);
    for (const char* dir : {"zandels/tracked", "pulses", "logs_latest"})
        std::filesystem::create_directories(home.home() / dir);
    const TerminalRun whole = run_on_terminal({"doctor"});
    EXPECT_NE(whole.out.find("pass  qvt layout"), std::string::npos) << whole.out;
    EXPECT_EQ(whole.out.find("usual on a new home"), std::string::npos) << whole.out;
}

// A reply says at a terminal which message it answers; other lines stay as they were.
TEST(PeopleForms, TheLogTellsWhichMessageAReplyAnswers) {
    ScratchHome home;
    const Path bob = home.make_perch("bob");
    ASSERT_TRUE(test::insert_dir(bob, NewMessage{.from = "alice", .body = "which port?"}));
    ASSERT_TRUE(test::insert_dir(bob, NewMessage{.from = "alice", .body = "5173", .reply_to = 7}));
    const TerminalRun run = run_on_terminal({"log"});
    const std::string when = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)";
    EXPECT_TRUE(
        std::regex_match(run.out, std::regex(when + "  alice → bob  \\[waiting\\]  which port\\?\n" + when +
                                             "  alice → bob  \\[waiting\\]  \\(answers 7\\) 5173\n")))
        << run.out;
}

// What senders wrote reaches a person's terminal as text, never as the terminal's own controls:
// no title, no cleared screen, no return to the line's start, no reversed text.
TEST(PeopleForms, ControlsInBodiesAndSenderIdsAreShownEscaped) {
    ScratchHome home;
    const Path bob = home.make_perch("bob");
    write_text(bob / "ready", "");
    const std::string body = "a\x1b]0;title\x07 b\x1b[2J c\rd \xE2\x80\xAE e\xC2\x9B";
    ASSERT_TRUE(test::insert_dir(bob, NewMessage{"m\x1b[31mx", "x\r\n" + body, 0}));
    const EnvOverride kiv_id("KIV", std::nullopt);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"log"}, std::vector<std::string>{"inbox", "--id", "bob", "--peek"}}) {
        SCOPED_TRACE(arguments[0]);
        const TerminalRun run = run_on_terminal(arguments);
        EXPECT_EQ(run.out.find_first_of("\x1b\x07\r"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\xE2\x80\xAE"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("\xC2\x9B"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("m\\u{001b}[31mx"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("x ⏎ a\\u{001b}]0;title\\u{0007} b\\u{001b}[2J c\\rd \\u{202e} e"),
                  std::string::npos)
            << run.out;
    }
}

// At a terminal an ended session is told from an agent that is merely offline; the JSON does not
// tell them apart.
TEST(PeopleForms, TheListTellsEndedSessionsFromOfflineAgents) {
    ScratchHome home;
    test::ended_perch(home, "carol", now_unix_seconds() - 60);
    write_text(home.make_perch("dave") / "info.json", test::info_json("listener", test::dead_pid()));
    const TerminalRun run = run_on_terminal({"list"});
    EXPECT_EQ(run.out,
              "ID     ONLINE   STATE     WAITING\n"
              "carol  ended    listener  0\n"
              "dave   offline  listener  0\n");
    const ProgramRun piped = run_program(KIV_CLI_PATH, {"list"}, "");
    EXPECT_EQ(
        piped.out,
        R"({"online":[],"offline":[{"id":"carol","pending":0,"state":"listener","online":false,)"
        R"("is_live":false},{"id":"dave","pending":0,"state":"listener","online":false,"is_live":false}]})"
        "\n");
}

TEST(PeopleForms, PlainKivListsTheCommandsAndWhereTheirHelpIs) {
    const TerminalRun run = run_on_terminal({});
    EXPECT_NE(run.out.find("  dashboard "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  log "), std::string::npos);
    EXPECT_NE(run.out.find("kiv COMMAND --help"), std::string::npos);
    EXPECT_EQ(run.exit_code, 2);
}

// Each agent's count of reservations is a column at a terminal, shown once anyone holds one.
TEST(PeopleForms, TheListCountsEachAgentsReservations) {
    ScratchHome home;
    for (const char* id : {"alice", "bob"}) write_text(home.make_perch(id) / "ready", "");
    const EnvOverride kiv_id("KIV", std::nullopt);
    EXPECT_EQ(run_on_terminal({"list"}).out.find("RESERVED"), std::string::npos);
    auto store = ReservationStore::open_writer(home.home());
    ASSERT_TRUE(store);
    const ReservationRequest request{"bob", "/checkout", {"src/a.cpp", "src/b.cpp"}, false, "", 60};
    ASSERT_TRUE(store->reserve(request, now_unix_seconds(), [](std::string_view) { return true; }));
    const TerminalRun listed = run_on_terminal({"list"});
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(ID +ONLINE +STATE +WAITING +RESERVED\n)")))
        << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(\nalice +online +unknown +0 +0\n)")))
        << listed.out;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(\nbob +online +unknown +0 +2\n?)")))
        << listed.out;
}

}  // namespace
}  // namespace kiv::test
