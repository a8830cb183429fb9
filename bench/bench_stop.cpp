#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "kiv/stop.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

// Stopping one running listener: its process is ended, its markers and inbox messages go,
// and its line leaves a session cache of twenty. The perch and a fresh agent are set up
// again, untimed, before each stop.
void BM_StopOne(benchmark::State& state) {
    const test::ScratchHome home;
    const Path dir = home.make_perch("stopping");
    std::string cache;
    for (int i = 0; i < 19; ++i)
        cache += "session-" + std::to_string(i) + "\tother" + std::to_string(i) + "\n";
    cache += "session-own\tstopping\n";
    std::optional<test::ChildProcess> agent;

    for (auto _ : state) {
        state.PauseTiming();
        agent.reset();
        agent.emplace(test::ChildProcess::spawn_sleeper());
        test::write_text(dir / "info.json", test::info_json("listener", agent->pid()));
        for (const char* marker : {"ready", ".idle-ready", ".has-messages", "inbox/1.msg", "inbox/2.msg"}) {
            test::write_text(dir / marker, "");
        }
        test::write_text(home.kivery() / ".session-cache", cache);
        state.ResumeTiming();

        const auto outcome = stop_result("stopping", false);
        if (!outcome || outcome->stopped.size() != 1) {
            state.SkipWithError("the stop failed");
            break;
        }
    }
    if (!path_exists(dir / "info.json") || path_exists(dir / "ready"))
        state.SkipWithError("the perch was not reset");
}

BENCHMARK(BM_StopOne)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kiv
