#include <benchmark/benchmark.h>

#include "kiv/list.hpp"
#include "perch_field.hpp"

namespace kiv {
namespace {

void BM_List(benchmark::State& state) {
    const bench::PerchField field(state.range(0));
    std::size_t listed = 0;
    for (auto _ : state) {
        ListOutcome outcome = list_result(false, false, false);
        listed = outcome.online.size() + outcome.offline.size();
        benchmark::DoNotOptimize(outcome);
    }
    if (listed != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not every perch was listed");
    bench::count_perches(state, state.range(0));
}

BENCHMARK(BM_List)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv
