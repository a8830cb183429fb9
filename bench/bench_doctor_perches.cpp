#include <benchmark/benchmark.h>

#include "kiv/doctor.hpp"
#include "perch_field.hpp"

namespace kiv {
namespace {

// The report over a kivery of perches with an empty registry: the perch and spool checks,
// without the socket waits that bench_doctor measures.
void BM_DoctorPerches(benchmark::State& state) {
    const bench::PerchField field(state.range(0));
    for (auto _ : state) {
        DoctorOutcome outcome = doctor_result(false);
        benchmark::DoNotOptimize(outcome);
    }
    bench::count_perches(state, state.range(0));
}

BENCHMARK(BM_DoctorPerches)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv
