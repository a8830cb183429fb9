#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/spool.hpp"
#include "kiv/inbox.hpp"
#include "support/test_support.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;

// From a committed insert to a waiting reader holding the message: the reader waits on the
// perch's change notification; the time counted runs from the insert's return.
void BM_WaitWakeLatency(benchmark::State& state) {
    const test::ScratchHome home;
    const Path perch = home.make_perch("reader");
    for (auto _ : state) {
        std::promise<Clock::time_point> woke;
        std::thread reader([&] {
            const PendingQuery query{.limit = 1, .after_id = 0, .from = std::nullopt};
            auto got = claim_when_pending(perch, query, Clock::now() + std::chrono::seconds(10));
            woke.set_value(got && !got->empty() ? Clock::now() : Clock::time_point{});
        });
        // Let the reader find the spool empty and go to sleep on the notification.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!Spool::insert("reader", "writer", "wake up", home.kivery())) state.SkipWithError("insert failed");
        const auto inserted = Clock::now();
        const auto woken = woke.get_future().get();
        reader.join();
        if (woken == Clock::time_point{}) {
            state.SkipWithError("the reader never got the message");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(woken - inserted).count());
    }
}

BENCHMARK(BM_WaitWakeLatency)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// Claiming a thousand pending messages in one statement.
void BM_ClaimThousand(benchmark::State& state) {
    const test::ScratchHome home;
    const Path perch = home.make_perch("busy");
    std::vector<NewMessage> batch(1000, NewMessage{"sender", "a message of ordinary length, one line", 0});
    const PendingQuery all{.limit = 1000, .after_id = 0, .from = std::nullopt};
    for (auto _ : state) {
        state.PauseTiming();
        if (!Spool::insert_many_dir(perch, batch)) state.SkipWithError("cannot fill the spool");
        state.ResumeTiming();
        auto claimed = Spool::claim_dir(perch, all);
        if (!claimed || claimed->size() != 1000) {
            state.SkipWithError("did not claim a thousand");
            break;
        }
    }
}

BENCHMARK(BM_ClaimThousand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv
