// The dashboard of another account, reached for real: the kernel names this process's socket
// as root's, so the page of the ordinary user who serves it answers nothing, token or not.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/program_run.hpp"
#include "support/reachable_scratch_posix.hpp"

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

}  // namespace
}  // namespace kiv::test
