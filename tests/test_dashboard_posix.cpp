// The dashboard of another account, reached for real: the kernel names this process's socket
// as root's, so the page of the ordinary user who serves it answers nothing, token or not.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "dashboard/dashboard.hpp"
#include "support/program_run.hpp"
#include "support/reachable_scratch_posix.hpp"
#include "support/test_support.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

TEST(DashboardPeers, AnotherAccountsPageAnswersNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    const ReachableScratch scratch(kNobody);
    RunningProgram dashboard(
        "/usr/bin/env",
        {"QVT_HOME=" + scratch.home().string(), "HOME=" + scratch.home().string(), "/usr/bin/setpriv",
         "--reuid=65534", "--regid=65534", "--clear-groups", scratch.kiv().string(), "dashboard"});
    ASSERT_TRUE(dashboard.wait_for_line(30s)) << dashboard.out_so_far();
    const std::string url = nlohmann::json::parse(dashboard.out_so_far()).at("url").get<std::string>();
    const int port = std::stoi(url.substr(url.find(':', 7) + 1));
    const std::string token = url.substr(url.find("token=") + 6);
    httplib::Client client("127.0.0.1", port);
    const httplib::Headers own_page{{"Host", "127.0.0.1:" + std::to_string(port)},
                                    {"Cookie", "kiv_dashboard=" + token}};
    for (const std::string& path : {"/?token=" + token, std::string("/api/state")}) {
        SCOPED_TRACE(path);
        const auto result = client.Get(path, own_page);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 403);
        EXPECT_EQ(result->body, "");
        EXPECT_FALSE(result->has_header("Set-Cookie"));
    }
    dashboard.kill();
}

// The browser is started through xdg-open, found on PATH; a failure says which step failed.
TEST(DashboardBrowser, OpeningSaysWhyNoBrowserStarted) {
    const ScratchHome scratch;
    const Path bin = scratch.root() / "bin";
    ASSERT_TRUE(kiv::create_directories(bin));
    const Path opened = scratch.root() / "opened";
    const auto install = [&](const std::string& script) {
        ASSERT_TRUE(write_file(bin / "xdg-open", "#!/bin/sh\n" + script + "\n"));
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    };
    const EnvOverride path("PATH", bin.string());
    const std::string url = "http://127.0.0.1:1/?token=t";

    install("printf %s \"$1\" > '" + opened.string() + "'");
    ASSERT_TRUE(dashboard::open_in_browser(url));
    EXPECT_EQ(read_text(opened), url);

    install("exit 3");
    auto refused = dashboard::open_in_browser(url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Failed);
    EXPECT_EQ(refused.error().message, "xdg-open exited with status 3");

    install("kill -TERM $$");
    auto killed = dashboard::open_in_browser(url);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().message, "xdg-open ended by signal 15");

    // The command goes on serving and says why, so that the user can open the page by hand.
    {
        RunningProgram served(KIV_CLI_PATH, {"dashboard", "--open"});
        ASSERT_TRUE(served.wait_for_lines(2, 30s)) << served.out_so_far();
        const std::string out = served.out_so_far();
        const nlohmann::json warning = nlohmann::json::parse(out.substr(out.find('\n') + 1));
        EXPECT_EQ(warning.at("warning"), "no browser could be started: open the url yourself");
        EXPECT_EQ(warning.at("reason"), "xdg-open ended by signal 15");
        served.kill();
    }

    ASSERT_TRUE(remove_file(bin / "xdg-open"));
    auto missing = dashboard::open_in_browser(url);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Os);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace kiv::test
