// Whoami: the perch's id, and whether a live listener serves it now.

#include <gtest/gtest.h>

#include <utility>

#include "agent/listener.hpp"
#include "kiv/whoami.hpp"
#include "support/listen_support.hpp"
#include "support/perch_support.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using test::id;
using test::ScratchHome;

// Live means a listener serving the perch runs now: an info file that says live, left behind by
// a listener that is gone (pid 1 stands for any other process), is not enough.
TEST(Whoami, LiveOnlyWhileALiveListenerRuns) {
    ScratchHome home;
    test::write_text(home.make_perch("left") / "info.json", test::info_json("live", 1));
    test::write_text(home.make_perch("broken") / "info.json", "{");
    test::ThreadListener live(agent::ListenRequest{
        .id = id("live"), .state = PerchState::Live, .port = 0, .watch_pid = std::nullopt, .limits = {}});
    test::ThreadListener listener(agent::ListenRequest{.id = id("listener"),
                                                       .state = PerchState::Listener,
                                                       .port = 0,
                                                       .watch_pid = std::nullopt,
                                                       .limits = {}});
    ASSERT_TRUE(live.ready()) << live.error();
    ASSERT_TRUE(listener.ready()) << listener.error();
    const std::pair<const char*, bool> cases[] = {
        {"live", true}, {"listener", false}, {"left", false}, {"broken", false}, {"nobody", false}};
    for (const auto& [name, is_live] : cases) {
        const WhoamiOutcome outcome = whoami_result(id(name));
        EXPECT_EQ(outcome.kiv_id, name);
        EXPECT_EQ(outcome.is_live, is_live) << name;
    }
    EXPECT_FALSE(path_exists(home.kivery() / "nobody"));
}

}  // namespace
}  // namespace kiv
