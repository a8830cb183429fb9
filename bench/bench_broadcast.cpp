#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kiv/broadcast.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

// Every perch offline: each gets the message in its spool.
void BM_BroadcastSpools(benchmark::State& state) {
    const test::ScratchHome home;
    for (int i = 0; i < state.range(0); ++i) home.make_perch("perch" + std::to_string(i));
    for (auto _ : state) {
        auto outcome = broadcast_result("sender", "main is green again", false);
        if (!outcome || outcome->queued.size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("not every perch got it");
            break;
        }
    }
}

BENCHMARK(BM_BroadcastSpools)->Arg(100)->Unit(benchmark::kMillisecond);

// 50 perches of which 10 are registered at listeners that never answer: all ten are waited on
// together, so a broadcast costs about one connect time-out.
void BM_BroadcastSilentListeners(benchmark::State& state) {
    const test::ScratchHome home;
    const test::ChildProcess agent = test::ChildProcess::spawn_sleeper();
    std::vector<test::LoopbackListener> silent;
    for (int i = 0; i < 50; ++i) {
        const std::string id = "perch" + std::to_string(i);
        const Path dir = home.make_perch(id);
        if (i % 5 != 0) continue;
        auto listener = test::LoopbackListener::silent();
        if (!listener) {
            state.SkipWithError("no silent loopback listener here");
            return;
        }
        test::write_text(dir / "info.json", test::info_json("listener", agent.pid()));
        test::write_text(dir / "ready", "");
        test::register_agent(kivery_dir(), id, listener->address(), agent.pid());
        silent.push_back(std::move(*listener));
    }
    for (auto _ : state) {
        auto outcome = broadcast_result("sender", "main is green again", false);
        if (!outcome || !outcome->failed.empty()) {
            state.SkipWithError("a recipient failed");
            break;
        }
    }
}

BENCHMARK(BM_BroadcastSilentListeners)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv
