// The pieces the hooks are made of: which perch a session gets, shell words, shells.

#include <gtest/gtest.h>

#include "home/types.hpp"
#include "kiv/session.hpp"
#include "kiv/stop.hpp"
#include "os/ancestry.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

TEST(HookSession, DerivedIdsAreValidAndReadable) {
    struct Case {
        std::string cwd;
        std::string session_id;
        std::string id;
    };
    const std::vector<Case> cases{
        {"/src/My App!", "abcdef123456", "My-App-abcdef12"},
        {"/src/app/", "0123", "app-0123"},
        {"C:\\Users\\me\\proj\\", "12345678-aaaa", "proj-12345678"},
        {"/", "", "agent"},
        {"/x/..", "abc", "agent-abc"},
        {"/x/.hidden", "a:b/c\\d", "hidden-a-b-c-d"},
        {"/x/日本語", "ü1234567890", "日本語-ü1234567"},
        {"/x/" + std::string(40, 'n'), "s", std::string(32, 'n') + "-s"},
        {"/x/" + std::string(31, 'n') + "é", "s", std::string(31, 'n') + "-s"},
        {"/x/a\xff"
         "b",
         "\t", "a-b"},
    };
    for (const Case& c : cases) {
        const PerchId id = derive_perch_id(c.cwd, c.session_id);
        EXPECT_EQ(id.str(), c.id) << c.cwd << " / " << c.session_id;
        EXPECT_TRUE(is_valid_perch_id(id.str()));
    }
}

TEST(HookSession, ThePerchComesFromKivThenTheSessionCacheThenTheSession) {
    ScratchHome home;
    EnvOverride kiv_id("KIV", std::nullopt);
    EXPECT_EQ(session_perch_id("/w/app", "s1234567890").str(), "app-s1234567");
    remember_session("s1234567890", "chosen");
    EXPECT_EQ(session_perch_id("/w/moved", "s1234567890").str(), "chosen");
    EXPECT_EQ(session_perch_id("/w/app", "other").str(), "app-other");
    {
        EnvOverride set("KIV", "named");
        EXPECT_EQ(session_perch_id("/w/app", "s1234567890").str(), "named");
    }
    {
        EnvOverride invalid("KIV", "a/b");
        EXPECT_EQ(session_perch_id("/w/app", "s1234567890").str(), "chosen");
    }
    // Stopping the perch forgets the session; other lines stay.
    write_text(home.kivery() / ".session-cache",
               "kept line\tpeer\n" + read_text(home.kivery() / ".session-cache"));
    forget_session("chosen");
    EXPECT_EQ(read_text(home.kivery() / ".session-cache"), "kept line\tpeer\n");
    EXPECT_EQ(session_perch_id("/w/app", "s1234567890").str(), "app-s1234567");
}

TEST(HookSession, AnEndIsRecordedOnlyForTheSessionThePerchServes) {
    ScratchHome home;
    // Whether the end was recorded; absent when recording it failed.
    const auto recorded = [](std::string_view id, std::string_view session) -> std::optional<bool> {
        const auto result = record_session_end(*PerchId::parse(id), session);
        if (!result) return std::nullopt;
        return *result;
    };
    const Path perch = home.make_perch("p");
    const InfoJson info{.kiv_id = "p",
                        .started = "2026-01-01T00:00:00Z",
                        .mode = "listen",
                        .pid = Pid{1},
                        .session_id = "s-now",
                        .state = PerchState::Live,
                        .parent_pid = std::nullopt,
                        .parent_id = std::nullopt,
                        .agent_id = std::nullopt,
                        .cwd = std::nullopt};
    write_text(perch / "info.json", render_info(info));
    // A session that used the perch before another took it over leaves the file alone.
    EXPECT_EQ(recorded("p", "s-before"), false);
    EXPECT_EQ(read_text(perch / "info.json"), render_info(info));
    EXPECT_EQ(recorded("absent", "s-now"), false);
    EXPECT_FALSE(path_exists(home.kivery() / "absent"));

    for (const std::string_view session : {"s-now", ""}) {
        write_text(perch / "info.json", render_info(info));
        EXPECT_EQ(recorded("p", session), true) << session;
        EXPECT_TRUE(read_info_ended(perch)) << session;
    }
}

TEST(HookSession, ShellWordsSurviveTheShell) {
    EXPECT_EQ(shell_word("agent-7_x.y"), "agent-7_x.y");
    EXPECT_EQ(shell_word("two words"), "'two words'");
    EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_word("$(rm -rf ~)"), "'$(rm -rf ~)'");
    EXPECT_EQ(shell_word(""), "''");
}

TEST(HookSession, ShellsAreToldFromOtherPrograms) {
    for (const char* shell : {"sh", "bash", "-bash", "/usr/bin/zsh", "dash", "fish", "cmd.exe",
                              "PowerShell.EXE", "C:\\Program Files\\PowerShell\\7\\pwsh.exe"}) {
        EXPECT_TRUE(is_shell_name(shell)) << shell;
    }
    for (const char* other : {"node", "claude", "claude.exe", "bashful", "", "unit_tests", "shell"}) {
        EXPECT_FALSE(is_shell_name(other)) << other;
    }
}

}  // namespace
}  // namespace kiv::test
