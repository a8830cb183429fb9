// `kiv bridge` runs the kiv-bridge program found beside kiv, in its place: its arguments, its
// output and its exit status are the command's (on Windows, where there is no exec, through a
// child that kiv waits for).

#include <gtest/gtest.h>

#include <filesystem>

#include "support/program_run.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

TEST(LaunchBridge, KivBridgeRunsTheProgramBesideItAndEndsWithItsStatus) {
    ScratchHome home;
    const Path kiv_program(KIV_CLI_PATH);
    const Path dir = home.root() / "bin";
    std::filesystem::create_directories(dir);
    const Path kiv_copy = dir / kiv_program.filename();
    std::filesystem::copy_file(kiv_program, kiv_copy);

    const ProgramRun missing = run_program(kiv_copy, {"bridge", "--server", "nats://127.0.0.1:1"}, {});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("kiv-bridge"), std::string::npos) << missing.err;

    std::filesystem::copy_file(KIV_BRIDGE_STANDIN_PATH,
                               dir / ("kiv-bridge" + kiv_program.extension().string()));
    const ProgramRun run = run_program(
        kiv_copy, {"bridge", "--server", "nats://127.0.0.1:1,nats://127.0.0.1:2", "--host", "h-1"}, {});
    EXPECT_EQ(run.exit_code, 7) << run.err;
    // The stand-in writes in text mode: a line ends in CR LF on Windows.
    std::string out = run.out;
    std::erase(out, '\r');
    EXPECT_EQ(out, "bridge --server nats://127.0.0.1:1,nats://127.0.0.1:2 --host h-1\n");
}

}  // namespace
}  // namespace kiv::test
