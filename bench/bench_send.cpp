#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "kiv/send.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

constexpr std::string_view kBody =
    "Build finished; 3 tests failed in tests/test_spool.cpp, see the log for details.";

// A perch without a ready marker: every send is queued into its spool.
void BM_SendQueued(benchmark::State& state) {
    const test::ScratchHome home;
    home.make_perch("offline");
    for (auto _ : state) {
        const auto outcome = send_result("offline", "sender", kBody);
        if (!outcome || outcome->status != SendStatus::Queued) {
            state.SkipWithError("a send was not queued");
            break;
        }
    }
}

BENCHMARK(BM_SendQueued)->Unit(benchmark::kMicrosecond);

// An online perch registered at a loopback receiver that reads every frame: every send is one
// frame over TCP, the sender waiting for the receiver to close as it always does.
void BM_SendOverTcp(benchmark::State& state) {
    const test::ScratchHome home;
    const std::optional<test::FrameReceiver> receiver = test::FrameReceiver::open();
    if (!receiver) {
        state.SkipWithError("no IPv4 loopback");
        return;
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) (void)receiver->receive();
    });
    const test::ChildProcess agent = test::ChildProcess::spawn_sleeper();
    const Path dir = home.make_perch("listening");
    test::write_text(dir / "info.json", test::info_json("listener", agent.pid()));
    test::write_text(dir / "ready", "");
    test::register_agent(kivery_dir(), "listening", receiver->address(), agent.pid());

    for (auto _ : state) {
        const auto outcome = send_result("listening", "sender", kBody);
        if (!outcome || outcome->status != SendStatus::Sent) {
            state.SkipWithError("a send was not reported sent");
            break;
        }
    }
    done = true;
    reader.join();
    // The spool leaves this marker behind; without it every message went over TCP.
    if (path_exists(dir / ".has-messages")) state.SkipWithError("a send fell back to the spool");
}

BENCHMARK(BM_SendOverTcp)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv
