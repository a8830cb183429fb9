// Which commands make a perch's spool: kiv's own readers never do, while list and doctor leave
// the empty spool that their counts and measures open.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

struct Case {
    std::vector<std::string> args;
    std::string input;  // on standard input (a hook's event)
    bool makes_spool;
};

TEST(StoreModes, ReadersMakeNoSpoolWhileListAndDoctorLeaveAnEmptyOne) {
    const std::vector<Case> cases{
        {{"inbox", "--id", "p", "--peek"}, "", false},
        {{"whoami", "--id", "p"}, "", false},
        {{"inbox", "--id", "p", "--message-id", "1"}, "", false},
        {{"hook", "prompt"}, "{}", false},
        {{"hook", "post-tool"}, "{}", false},
        {{"hook", "stop"}, "{}", false},
        {{"list"}, "", true},
        {{"doctor"}, "", true},
    };
    for (const Case& c : cases) {
        ScratchHome home;
        const EnvOverride kiv_id("KIV", "p");
        const Path perch = home.make_perch("p");
        write_text(perch / "ready", "");
        const ProgramRun run = run_program(KIV_CLI_PATH, c.args, c.input);
        const std::string what = "kiv " + c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_NE(run.exit_code, 2) << what << ": " << run.err;
        EXPECT_EQ(std::filesystem::exists(perch / "spool.db"), c.makes_spool) << what;
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(perch)) {
            left.push_back(path_to_utf8(entry.path().filename()));
        }
        if (!c.makes_spool) {
            EXPECT_EQ(left, std::vector<std::string>{"ready"}) << what << " changed the perch";
            if (c.args.front() == "whoami") {
                EXPECT_FALSE(std::filesystem::exists(home.kivery() / ".registry"))
                    << "whoami made a registry";
            }
        }
    }
}

}  // namespace
}  // namespace kiv::test
